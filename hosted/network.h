// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: the hosted kernel's network model: the devices, a bridge and its ports, and what lies outside the
 * device (stations, cables, switches, reflectors), with frames moving through them and the module's hooks
 * on their way as Linux's bridge runs them. The platform itself (loading, netlink, clock, log, faults) is
 * hosted.h.
 *
 * Devices are named by their ifindex (0 = no device); wires, switches and endpoints by the id their
 * constructor returns. Everything is reset by hk::reset().
 *
 * What the model leaves out (each is something the module does not rely on): the bridge's forwarding
 * database (every frame is flooded), STP, the bridge's local delivery (LOCAL_IN and the stack above it),
 * MAC addresses of devices (so no "own address as source" warning in the log), qdiscs.
 */
#ifndef LBD_HOSTED_NETWORK_H
#define LBD_HOSTED_NETWORK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hosted.h"

namespace hk {

/* ---- devices -------------------------------------------------------------------------------------------- */

/* A device outside any bridge: its ifindex (auto: the next free one from 1, as dev_new_index does). */
int add_device(const std::string &name, int ifindex = 0);
/* Up by default. A device that is down takes no frame from its wire and sends none; a packet socket send
 * to it gives -ENETDOWN. A bridge port that is down is skipped by the bridge. As in Linux, the bridge
 * disables a port whose link goes down and makes it forwarding again when the link comes back (STP off),
 * whatever state it had been given. */
void set_up(int ifindex, bool up);
int ifindex_of(const std::string &name); /* 0 when there is none */

/* ---- the bridge and its wires -------------------------------------------------------------------------- */

/* A bridge device (STP off, no VLAN filtering, no learning: every frame is flooded, as broadcasts and
 * unknown destinations are). Returns its ifindex. */
int add_bridge(const std::string &name);
/* A device enslaved to `bridge`. The bridge floods over its ports newest first, as Linux keeps its port
 * list (br_add_if adds at the head). Returns the port's ifindex. */
int add_port(int bridge, const std::string &name);
/* A blocked port takes no frame in (dropped before pre-routing) and is not flooded to. This sets the
 * state directly (blocking, 4, or forwarding, 3), as a test's shortcut: see set_port_state for what
 * rtnetlink does. */
void set_blocked(int ifindex, bool blocked);
/* A port's state as rtnetlink changes it (RTM_SETLINK, IFLA_PROTINFO/IFLA_BRPORT_STATE; br_set_port_state):
 * 0 disabled, 1 listening, 2 learning, 3 forwarding, 4 blocking. Returns 0, -ENODEV (no device),
 * -EOPNOTSUPP (not a bridge port), -EINVAL (above 4), -EBUSY (the kernel's STP runs on the bridge),
 * -ENETDOWN (the port is down). With STP off the bridge then moves a blocking port on to forwarding at
 * once: disabled is the state that holds. Forwarding and learning ports take frames in (learning ones
 * drop them after pre-routing); only forwarding ones are flooded to. */
int set_port_state(int ifindex, int state);
/* The state of a bridge port (as /sys/class/net/IF/brport/state shows it); -1 for any other device. */
int port_state(int ifindex);
/* The kernel's STP on a bridge (off by default): rtnetlink may not change its ports' states then. */
void set_kernel_stp(int bridge, bool on);

/* Endpoints: stations outside the device (a wireless client, a mesh peer, a PC) that record what reaches
 * them and can send. */
int add_endpoint(const std::string &name);
/* What an endpoint received, in order, as on the wire. */
std::vector<Bytes> endpoint_frames(int endpoint);
/* The endpoint puts a frame on its wire. */
void endpoint_send(int endpoint, const Bytes &frame);

/* Something a wire joins: a device of this kernel, or an endpoint. */
struct Peer {
    enum Kind { Device, Endpoint } kind;
    int id;
};
inline Peer dev(int ifindex) { return Peer{Peer::Device, ifindex}; }
inline Peer endpoint(int id) { return Peer{Peer::Endpoint, id}; }

/* A cable between two peers (two ports of one bridge: a loop). Each peer joins at most one wire. */
void cable(Peer a, Peer b);
/* An outside switch: floods what one member sends to every other member. VLAN-aware, it carries tagged
 * frames only of the listed VLAN IDs, and untagged frames only when `untagged`. */
struct SwitchConfig {
    bool vlanAware = false;
    std::vector<std::uint16_t> vlans;
    bool untagged = true;
};
int add_switch(const SwitchConfig &config = {});
void switch_attach(int sw, Peer peer);
/* Takes a peer off its wire (a cable pulled out at that end): what it sends goes nowhere, and nothing
 * reaches it. Frames already queued for it are still delivered. */
void unplug(Peer peer);
/* A reflector on a device's wire: everything the device sends comes back to it. */
void reflector(int ifindex);

/* A frame arriving on a device from its wire, queued like any delivery, in a buffer laid out as `layout`
 * says. The receive path keeps Linux's changes to the layout: taking an outer tag into metadata pulls the
 * tag into the head first (skb_vlan_untag), so the head then holds at least the 14-byte header. */
void receive(int ifindex, const Bytes &frame, const Layout &layout = {});

/* Processes up to `budget` queued deliveries (a frame reaching one device or endpoint); returns how many
 * were processed. Frames sent on the bridge device meet their egress hooks at once, in the send; what they
 * put on wires, and everything received, waits here. */
std::size_t run(std::size_t budget = 1000);
std::size_t pending();
/* The receive backlog's bound (default 1000, netdev_max_backlog): a delivery beyond it is dropped. */
void set_backlog_limit(std::size_t deliveries);
std::size_t backlog_dropped();

/* Frames that left on a device's wire, in order, as on the wire (tags inline). */
std::vector<Bytes> tx_frames(int ifindex);
void clear_tx();

}  // namespace hk

#endif /* LBD_HOSTED_NETWORK_H */
