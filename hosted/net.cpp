// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: devices, packet sockets, the bridge and the wires outside the device.
 *
 * The bridge runs the hook points where Linux 4.4's bridge runs them (STP off, vlan_filtering 0, and no
 * forwarding database: every frame is flooded, as a broadcast or an unknown destination is):
 *
 *   sent on the bridge device (br_dev_xmit -> br_flood_deliver), for each forwarding port in port-list
 *   order:   LOCAL_OUT(in NULL, out port) -> POST_ROUTING(in NULL, out port) -> the port's wire.
 *            This happens inside the send, on the sending thread, as in Linux.
 *   received on a port (__netif_receive_skb -> br_handle_frame): an outer 802.1Q/802.1ad tag is moved into
 *   the buffer's metadata first (skb_vlan_untag), so the hooks see the frame 4 bytes shorter with the
 *   inner EtherType at offset 12; a frame with an all-zero or multicast source, and a port that is neither
 *   forwarding nor learning, drop it here;
 *            PRE_ROUTING(in port, out NULL); a learning port drops it then; else for each other forwarding
 *            port in port-list order:
 *            FORWARD(in port, out other) -> POST_ROUTING(in NULL, out other) -> the other port's wire,
 *            where the tag is put back in the frame.
 *
 * A forwarded frame keeps its tag in metadata through POST_ROUTING (br_handle_vlan leaves it alone when
 * the frame was not VLAN-filtered on input), so its egress hooks see it untagged; a frame the device sends
 * itself carries its tag in the header at LOCAL_OUT and POST_ROUTING. `skb->len` counts the bytes after the
 * 14-byte header at every hook.
 *
 * The port list is newest first: br_add_if() adds a port at the list's head.
 *
 * What crosses a wire is queued (a veth or a NIC hands it to the receive backlog) and processed by
 * hk::run(); the backlog is bounded like netdev_max_backlog, and a storm stays inside it.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>

#include <linux/if_packet.h>

#include "hk_kernel.h"
#include "trace.h"

namespace hk::detail {
namespace {

constexpr unsigned kMtu = 1500;
constexpr std::uint16_t kEthP8021Q = 0x8100;
constexpr std::uint16_t kEthP8021AD = 0x88A8;

std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

struct Wire {
    enum Kind { Cable, Switch, Reflector } kind;
    std::vector<Peer> members;
    SwitchConfig config;
};

struct EndpointRec {
    std::string name;
    int wire = 0;
    std::vector<Bytes> frames;
};

struct Delivery {
    Peer to;
    Bytes frame;
    Layout layout;
};

std::recursive_mutex netLock;
std::shared_mutex devLock; /* the device map, for run_hook(), which does not take netLock */
std::map<int, std::unique_ptr<net_device>> devices;
std::map<int, std::vector<int>> bridgePorts; /* bridge ifindex -> ports, newest first */
int nextIfindex = 1;
std::map<int, Wire> wires;
int nextWire = 1;
std::map<int, EndpointRec> endpoints;
int nextEndpoint = 1;
std::deque<Delivery> backlog;
std::size_t backlogLimit = 1000;
std::size_t backlogDrops;
std::map<int, std::vector<Bytes>> txLog;

unsigned socketsCreated, socketsReleased;
int nextSocketId = 1;
std::vector<std::uint16_t> socketProtocols;
std::vector<PacketSend> sends;
int socketFailErr;
unsigned socketFailCount;
int sendFailResult;
unsigned sendFailCount;

net_device *find_dev(int ifindex)
{
    auto it = devices.find(ifindex);
    return it == devices.end() ? nullptr : it->second.get();
}

net_device *must_dev(int ifindex, const char *what)
{
    net_device *d = find_dev(ifindex);
    if (!d)
        bug("%s: no device with ifindex %d", what, ifindex);
    return d;
}

int &wire_of(Peer p)
{
    if (p.kind == Peer::Device) {
        net_device *d = must_dev(p.id, "wire");
        if (d->isBridge)
            bug("a bridge device has no wire; attach its ports");
        return d->wire;
    }
    auto it = endpoints.find(p.id);
    if (it == endpoints.end())
        bug("no endpoint %d", p.id);
    return it->second.wire;
}

bool same_peer(Peer a, Peer b) { return a.kind == b.kind && a.id == b.id; }

void enqueue(Peer to, Bytes frame, const Layout &layout = {})
{
    if (backlog.size() >= backlogLimit) {
        backlogDrops++;
        trace_frame(TraceEvent::Drop, to, 0, frame, TraceEvent::BacklogFull);
        return;
    }
    backlog.push_back(Delivery{to, std::move(frame), layout});
}

bool switch_carries(const SwitchConfig &c, const Bytes &frame)
{
    if (!c.vlanAware)
        return true;
    if (frame.size() >= 16 && be16(&frame[12]) == kEthP8021Q) {
        std::uint16_t vid = be16(&frame[14]) & 0x0FFF;
        return std::find(c.vlans.begin(), c.vlans.end(), vid) != c.vlans.end();
    }
    return c.untagged;
}

/* What `from` puts on its wire reaches the wire's other side(s). */
void wire_send(Peer from, const Bytes &frame)
{
    int w = wire_of(from);
    if (!w)
        return;
    Wire &wire = wires.at(w);
    switch (wire.kind) {
    case Wire::Cable:
    case Wire::Switch:
        if (wire.kind == Wire::Switch && !switch_carries(wire.config, frame)) {
            trace_frame(TraceEvent::Drop, from, w, frame, TraceEvent::SwitchFiltered);
            return;
        }
        for (const Peer &p : wire.members)
            if (!same_peer(p, from))
                enqueue(p, frame);
        break;
    case Wire::Reflector: enqueue(from, frame); break;
    }
}

void port_xmit(net_device *d, const Bytes &frame)
{
    if (!d->up)
        return;
    txLog[d->ifindex].push_back(frame);
    trace_frame(TraceEvent::WireTx, dev(d->ifindex), d->wire, frame);
    wire_send(dev(d->ifindex), frame);
}

constexpr int kBrDisabled = 0, kBrLearning = 2, kBrForwarding = 3, kBrBlocking = 4;

bool port_forwarding(const net_device *p) { return p->up && p->portState == kBrForwarding; }

/* br_port_state_selection with STP off: every port that is not disabled is designated, and
 * br_make_forwarding moves one in the blocking state on to forwarding (no forward delay modelled). */
void port_state_selection(int bridge)
{
    for (int idx : bridgePorts[bridge]) {
        net_device *p = find_dev(idx);
        if (p->portState == kBrBlocking)
            p->portState = kBrForwarding;
    }
}

/* A frame the device itself sends on the bridge. */
void bridge_xmit(net_device *br, const Bytes &frame)
{
    for (int idx : bridgePorts[br->ifindex]) {
        net_device *p = find_dev(idx);
        if (!port_forwarding(p))
            continue;
        sk_buff *skb = frame_skb(frame.data(), frame.size(), {frame.size()});
        bool out = nf_hook(LBDK_NF_BR_LOCAL_OUT, skb, nullptr, p) == LBDK_NF_ACCEPT &&
                   nf_hook(LBDK_NF_BR_POST_ROUTING, skb, nullptr, p) == LBDK_NF_ACCEPT;
        free_frame_skb(skb);
        if (out)
            port_xmit(p, frame);
    }
}

/* The parts of a tagged frame once the receive path took its outer tag: skb_vlan_untag pulls the tag into
 * the head (pskb_may_pull; later kernels 2 bytes more, the model keeps the least), then moves the header
 * over the tag, so the head holds at least the 14 bytes of the new header and every later boundary is 4
 * bytes earlier. */
std::vector<std::size_t> untag_parts(const std::vector<std::size_t> &parts)
{
    std::size_t end = 0, head = std::max<std::size_t>(parts[0], kEthHlen + kVlanHlen);
    std::vector<std::size_t> out{head - kVlanHlen};
    for (std::size_t p : parts) {
        std::size_t start = end;
        end += p;
        if (end <= head)
            continue;
        out.push_back(end - std::max(start, head));
    }
    return out;
}

/* A frame arriving on a bridge port from its wire. */
void bridge_rx(net_device *port, Bytes frame, const Layout &layout)
{
    net_device *br = find_dev(port->master);
    if (frame.size() < kEthHlen)
        return;
    /* br_handle_frame, in its order: a source that is not a valid unicast address (all zero, or
     * multicast) is dropped at once; a link-local destination (01:80:C2:00:00:0X) is forwarded only for
     * X = 0 with STP off, dropped for X = 1 (pause), and otherwise goes to the local stack alone (not
     * modelled); then the port's state decides. */
    static const std::uint8_t kZero[6] = {}, kLinkLocal[5] = {0x01, 0x80, 0xC2, 0x00, 0x00};
    if ((frame[6] & 1) || std::memcmp(&frame[6], kZero, 6) == 0) {
        trace_frame(TraceEvent::Drop, dev(port->ifindex), port->wire, frame,
                    TraceEvent::NoReason); /* no reason of its own yet */
        return;
    }
    if (std::memcmp(&frame[0], kLinkLocal, 5) == 0 && (frame[5] & 0xF0) == 0 && frame[5] != 0) {
        trace_frame(TraceEvent::Drop, dev(port->ifindex), port->wire, frame, TraceEvent::NoReason);
        return;
    }
    const bool admitted = port->portState == kBrForwarding || port->portState == kBrLearning;
    if (!admitted)
        trace_frame(TraceEvent::Drop, dev(port->ifindex), port->wire, frame, TraceEvent::PortBlocked);
    if (!br->up || !admitted)
        return;
    std::vector<std::size_t> parts = frame_parts(frame.size(), layout);

    bool tagged = false;
    std::uint16_t vlanProto = be16(&frame[12]), vlanTci = 0;
    if (vlanProto == kEthP8021Q || vlanProto == kEthP8021AD) {
        if (frame.size() < kEthHlen + kVlanHlen)
            return; /* skb_vlan_untag cannot pull the tag: dropped */
        tagged = true;
        vlanTci = be16(&frame[14]);
        frame.erase(frame.begin() + 12, frame.begin() + 16);
        parts = untag_parts(parts);
    }

    auto rx_skb = [&]() {
        sk_buff *skb = frame_skb(frame.data(), frame.size(), parts);
        skb->vlanPresent = tagged;
        skb->vlanProto = vlanProto;
        skb->vlanTci = vlanTci;
        return skb;
    };

    sk_buff *skb = rx_skb();
    bool pass = nf_hook(LBDK_NF_BR_PRE_ROUTING, skb, port, nullptr) == LBDK_NF_ACCEPT;
    free_frame_skb(skb);
    if (!pass || port->portState == kBrLearning)
        return;

    Bytes wireFrame = frame;
    if (tagged) {
        std::uint8_t tag[4] = {static_cast<std::uint8_t>(vlanProto >> 8), static_cast<std::uint8_t>(vlanProto),
                               static_cast<std::uint8_t>(vlanTci >> 8), static_cast<std::uint8_t>(vlanTci)};
        wireFrame.insert(wireFrame.begin() + 12, tag, tag + 4);
    }
    for (int idx : bridgePorts[br->ifindex]) {
        net_device *p = find_dev(idx);
        if (p == port || !port_forwarding(p))
            continue;
        sk_buff *copy = rx_skb();
        bool out = nf_hook(2 /* NF_BR_FORWARD */, copy, port, p) == LBDK_NF_ACCEPT &&
                   nf_hook(LBDK_NF_BR_POST_ROUTING, copy, nullptr, p) == LBDK_NF_ACCEPT;
        free_frame_skb(copy);
        if (out)
            port_xmit(p, wireFrame);
    }
}

void process(Delivery &d)
{
    trace_frame(TraceEvent::Deliver, d.to, 0, d.frame);
    if (d.to.kind == Peer::Endpoint) {
        endpoints.at(d.to.id).frames.push_back(std::move(d.frame));
        return;
    }
    net_device *dv = find_dev(d.to.id);
    if (!dv || !dv->up) {
        trace_frame(TraceEvent::Drop, d.to, dv ? dv->wire : 0, d.frame, TraceEvent::DeviceDown);
        return;
    }
    if (dv->master)
        bridge_rx(dv, std::move(d.frame), d.layout);
    /* A device outside the bridge hands the frame to a local stack that is not modelled. */
}

int add_dev(const std::string &name, int ifindex, bool isBridge, int master)
{
    if (name.empty() || name.size() >= kIfNamSiz)
        bug("device name \"%s\": 1 to 15 characters", name.c_str());
    for (auto &d : devices)
        if (name == d.second->name)
            bug("device name \"%s\" exists", name.c_str());
    if (ifindex == 0) {
        while (devices.count(nextIfindex))
            nextIfindex++;
        ifindex = nextIfindex++;
    } else if (devices.count(ifindex)) {
        bug("ifindex %d exists", ifindex);
    }
    auto d = std::make_unique<net_device>();
    std::memset(d->name, 0, sizeof d->name);
    std::memcpy(d->name, name.data(), name.size());
    d->ifindex = ifindex;
    d->isBridge = isBridge;
    d->master = master;
    std::unique_lock<std::shared_mutex> w(devLock);
    devices[ifindex] = std::move(d);
    return ifindex;
}

}  // namespace

std::vector<std::size_t> frame_parts(std::size_t size, const Layout &layout)
{
    if (size < kEthHlen)
        return {size};
    std::size_t linear = layout.linear == 0 || layout.linear > size ? size : layout.linear;
    linear = std::max<std::size_t>(linear, kEthHlen);
    std::vector<std::size_t> parts{linear};
    std::size_t left = size - linear;
    for (std::size_t f : layout.frags) {
        if (left == 0)
            break;
        if (f == 0)
            continue;
        parts.push_back(std::min(f, left));
        left -= parts.back();
    }
    if (left)
        parts.push_back(left);
    return parts;
}

namespace {

void fill_frame_skb(sk_buff *skb, const std::uint8_t *frame, std::size_t size, const std::vector<std::size_t> &parts,
                    unsigned char *head, unsigned char *const *frags)
{
    skb->hasMac = size >= kEthHlen;
    skb->len = static_cast<unsigned>(skb->hasMac ? size - kEthHlen : size);
    skb->linear = static_cast<unsigned>(parts[0]);
    skb->data = head;
    if (parts[0])
        std::memcpy(head, frame, parts[0]);
    skb->frags.clear();
    std::size_t at = parts[0];
    for (std::size_t i = 1; i < parts.size(); i++) {
        std::memcpy(frags[i - 1], frame + at, parts[i]);
        skb->frags.push_back(sk_buff::Frag{frags[i - 1], static_cast<unsigned>(parts[i])});
        at += parts[i];
    }
}

}  // namespace

sk_buff *frame_skb(const std::uint8_t *frame, std::size_t size, const std::vector<std::size_t> &parts)
{
    sk_buff *skb = new sk_buff{sk_buff::Frame};
    /* Exactly each part's size: a read past one is caught. */
    std::vector<unsigned char *> frags;
    for (std::size_t i = 1; i < parts.size(); i++)
        frags.push_back(new unsigned char[parts[i]]);
    fill_frame_skb(skb, frame, size, parts, new unsigned char[parts[0] ? parts[0] : 1], frags.data());
    return skb;
}

void free_frame_skb(sk_buff *skb)
{
    delete[] skb->data;
    for (const sk_buff::Frag &f : skb->frags)
        delete[] f.bytes;
    delete skb;
}

Bytes frame_bytes(const sk_buff *skb)
{
    Bytes b(skb->data, skb->data + skb->linear);
    for (const sk_buff::Frag &f : skb->frags)
        b.insert(b.end(), f.bytes, f.bytes + f.len);
    return b;
}

void reset_net()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    {
        std::unique_lock<std::shared_mutex> w(devLock);
        devices.clear();
    }
    bridgePorts.clear();
    nextIfindex = 1;
    wires.clear();
    nextWire = 1;
    endpoints.clear();
    nextEndpoint = 1;
    backlog.clear();
    backlogLimit = 1000;
    backlogDrops = 0;
    txLog.clear();
    socketsCreated = socketsReleased = 0;
    nextSocketId = 1;
    socketProtocols.clear();
    sends.clear();
    socketFailCount = sendFailCount = 0;
}

void clear_net_faults()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    socketFailCount = sendFailCount = 0;
}

}  // namespace hk::detail

using namespace hk;
using namespace hk::detail;

/* ---- lbd_kernel.h: packet sockets -------------------------------------------------------------------------- */

extern "C" int lbdk_packet_socket_create(unsigned short protocol_be, struct socket **res)
{
    might_sleep("sock_create_kern");
    std::lock_guard<std::recursive_mutex> g(netLock);
    if (socketFailCount > 0) {
        socketFailCount--;
        return socketFailErr;
    }
    /* packet_create checks CAP_NET_RAW of the calling task, for kernel sockets too. */
    if (!current_cred()->capNetRaw)
        return -EPERM;
    const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(&protocol_be);
    socket *s = new socket{nextSocketId++, be16(p)};
    socketsCreated++;
    socketProtocols.push_back(s->protocol);
    *res = s;
    return 0;
}

extern "C" int lbdk_kernel_sendmsg(struct socket *sock, struct sockaddr_ll *addr, int addrlen, void *buf,
                                   lbdk_size_t len)
{
    might_sleep("kernel_sendmsg");
    std::lock_guard<std::recursive_mutex> g(netLock);
    PacketSend rec;
    rec.socket = sock->id;
    rec.addrlen = addrlen;
    if (addr && addrlen > 0)
        rec.addr.assign(reinterpret_cast<const std::uint8_t *>(addr),
                        reinterpret_cast<const std::uint8_t *>(addr) + addrlen);
    const std::uint8_t *frame = static_cast<const std::uint8_t *>(buf);
    rec.frame.assign(frame, frame + len);
    trace_frame(TraceEvent::Send,
                dev(addr && addrlen >= static_cast<int>(sizeof(struct sockaddr_ll)) ? addr->sll_ifindex : 0), 0,
                rec.frame);

    int result;
    net_device *d = nullptr;
    if (sendFailCount > 0) {
        sendFailCount--;
        result = sendFailResult;
    } else if (!addr || addrlen < static_cast<int>(sizeof(struct sockaddr_ll))) {
        result = -EINVAL; /* packet_snd: msg_namelen < sizeof(struct sockaddr_ll) */
    } else if (!(d = find_dev(addr->sll_ifindex))) {
        result = -ENXIO;
    } else if (!d->up) {
        result = -ENETDOWN;
    } else if (len < kEthHlen) {
        result = -EINVAL; /* a raw frame must hold the link-layer header (dev_validate_header) */
    } else if (len > kMtu + kEthHlen + kVlanHlen || (len > kMtu + kEthHlen && be16(&rec.frame[12]) != kEthP8021Q)) {
        result = -EMSGSIZE; /* the MTU, plus 4 for a tagged frame */
    } else {
        result = static_cast<int>(len);
        if (d->isBridge)
            bridge_xmit(d, rec.frame);
        else
            port_xmit(d, rec.frame); /* a port or a plain device: straight to its wire, no bridge hooks */
    }
    rec.result = result;
    sends.push_back(std::move(rec));
    return result;
}

extern "C" void lbdk_sock_release(struct socket *sock)
{
    might_sleep("sock_release");
    std::lock_guard<std::recursive_mutex> g(netLock);
    socketsReleased++;
    delete sock;
}

/* ---- the test-facing side ---------------------------------------------------------------------------------- */

namespace hk {

int add_device(const std::string &name, int ifindex)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return add_dev(name, ifindex, false, 0);
}

void set_up(int ifindex, bool up)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    net_device *d = must_dev(ifindex, "set_up");
    if (d->up == up)
        return;
    d->up = up;
    /* The bridge follows a port's link: br_stp_disable_port when it goes down, br_stp_enable_port (then
     * the state selection) when it comes up, whatever state the port had been given. */
    if (d->master) {
        d->portState = up ? kBrBlocking : kBrDisabled;
        port_state_selection(d->master);
    }
}

int ifindex_of(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    for (auto &d : devices)
        if (name == d.second->name)
            return d.first;
    return 0;
}

std::vector<PacketSend> packet_sends()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return sends;
}

void clear_packet_sends()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    sends.clear();
}

int sll_ifindex(const PacketSend &send)
{
    if (send.addr.size() < offsetof(sockaddr_ll, sll_ifindex) + sizeof(int))
        return 0;
    int v;
    std::memcpy(&v, send.addr.data() + offsetof(sockaddr_ll, sll_ifindex), sizeof v);
    return v;
}

std::uint16_t sll_protocol(const PacketSend &send)
{
    if (send.addr.size() < offsetof(sockaddr_ll, sll_protocol) + 2)
        return 0;
    return be16(send.addr.data() + offsetof(sockaddr_ll, sll_protocol));
}

std::uint16_t sll_family(const PacketSend &send)
{
    if (send.addr.size() < 2)
        return 0;
    std::uint16_t v;
    std::memcpy(&v, send.addr.data(), 2);
    return v;
}

unsigned packet_sockets_created()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return socketsCreated;
}

unsigned packet_sockets_released()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return socketsReleased;
}

std::vector<std::uint16_t> packet_socket_protocols()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return socketProtocols;
}

void fail_packet_socket(int err, unsigned count)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    socketFailErr = err;
    socketFailCount = count;
}

void fail_sendmsg(int result, unsigned count)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    sendFailResult = result;
    sendFailCount = count;
}

int add_bridge(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    int idx = add_dev(name, 0, true, 0);
    bridgePorts[idx];
    return idx;
}

int add_port(int bridge, const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    if (!must_dev(bridge, "add_port")->isBridge)
        bug("add_port: ifindex %d is not a bridge", bridge);
    int idx = add_dev(name, 0, false, bridge);
    auto &ports = bridgePorts[bridge];
    ports.insert(ports.begin(), idx);
    return idx;
}

void set_blocked(int ifindex, bool blocked)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    net_device *d = must_dev(ifindex, "set_blocked");
    if (!d->master)
        bug("set_blocked: %s is not a bridge port", d->name);
    d->portState = blocked ? kBrBlocking : kBrForwarding;
}

int set_port_state(int ifindex, int state)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    net_device *d = find_dev(ifindex);
    if (!d)
        return -ENODEV;
    /* rtnl_bridge_setlink: a device with no bridge above it has no ndo_bridge_setlink. */
    if (!d->master)
        return -EOPNOTSUPP;
    /* br_set_port_state */
    if (state < 0 || state > kBrBlocking)
        return -EINVAL;
    if (find_dev(d->master)->kernelStp)
        return -EBUSY;
    if (!d->up)
        return -ENETDOWN;
    d->portState = state;
    port_state_selection(d->master);
    return 0;
}

int port_state(int ifindex)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    net_device *d = find_dev(ifindex);
    return d && d->master ? d->portState : -1;
}

void set_kernel_stp(int bridge, bool on)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    net_device *b = must_dev(bridge, "set_kernel_stp");
    if (!b->isBridge)
        bug("set_kernel_stp: %s is not a bridge", b->name);
    b->kernelStp = on;
}

int add_endpoint(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    int id = nextEndpoint++;
    endpoints[id].name = name;
    return id;
}

std::vector<Bytes> endpoint_frames(int ep)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    auto it = endpoints.find(ep);
    if (it == endpoints.end())
        bug("no endpoint %d", ep);
    return it->second.frames;
}

void endpoint_send(int ep, const Bytes &frame)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    trace_frame(TraceEvent::WireTx, endpoint(ep), wire_of(endpoint(ep)), frame);
    wire_send(endpoint(ep), frame);
}

void cable(Peer a, Peer b)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    if (wire_of(a) || wire_of(b))
        bug("cable: a peer is on a wire already");
    int w = nextWire++;
    wires[w] = Wire{Wire::Cable, {a, b}, {}};
    wire_of(a) = w;
    wire_of(b) = w;
}

void unplug(Peer p)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    int &w = wire_of(p);
    if (!w)
        return;
    auto &m = wires.at(w).members;
    m.erase(std::remove_if(m.begin(), m.end(), [&](const Peer &q) { return same_peer(q, p); }), m.end());
    w = 0;
}

int add_switch(const SwitchConfig &config)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    int w = nextWire++;
    wires[w] = Wire{Wire::Switch, {}, config};
    return w;
}

void switch_attach(int sw, Peer peer)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    auto it = wires.find(sw);
    if (it == wires.end() || it->second.kind != Wire::Switch)
        bug("switch_attach: %d is not a switch", sw);
    if (wire_of(peer))
        bug("switch_attach: the peer is on a wire already");
    it->second.members.push_back(peer);
    wire_of(peer) = sw;
}

void reflector(int ifindex)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    Peer p = dev(ifindex);
    if (wire_of(p))
        bug("reflector: the device is on a wire already");
    int w = nextWire++;
    wires[w] = Wire{Wire::Reflector, {p}, {}};
    wire_of(p) = w;
}

void receive(int ifindex, const Bytes &frame, const Layout &layout)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    must_dev(ifindex, "receive");
    enqueue(dev(ifindex), frame, layout);
}

std::size_t run(std::size_t budget)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    std::size_t n = 0;
    while (n < budget && !backlog.empty()) {
        Delivery d = std::move(backlog.front());
        backlog.pop_front();
        process(d);
        n++;
    }
    return n;
}

std::size_t pending()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return backlog.size();
}

void set_backlog_limit(std::size_t deliveries)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    backlogLimit = deliveries;
}

std::size_t backlog_dropped()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    return backlogDrops;
}

std::vector<Bytes> tx_frames(int ifindex)
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    auto it = txLog.find(ifindex);
    return it == txLog.end() ? std::vector<Bytes>{} : it->second;
}

void clear_tx()
{
    std::lock_guard<std::recursive_mutex> g(netLock);
    txLog.clear();
}

unsigned run_hook(int hooknum, const std::uint8_t *frame, std::size_t size, int in, int out, const Layout &layout)
{
    const net_device *inDev = nullptr, *outDev = nullptr;
    {
        /* Devices live until reset(); the hooks run without the model's lock, as on several CPUs. */
        std::shared_lock<std::shared_mutex> g(devLock);
        if (in)
            inDev = must_dev(in, "run_hook");
        if (out)
            outDev = must_dev(out, "run_hook");
    }
    /* This thread's blocks are kept while the sizes repeat (fuzzers and benchmarks call this in a loop);
     * each is still exactly as large as the part of the frame it holds. */
    thread_local std::vector<std::unique_ptr<unsigned char[]>> tlBlocks;
    thread_local std::vector<std::size_t> tlSizes;
    std::vector<std::size_t> parts = frame_parts(size, layout);
    if (tlSizes != parts) {
        tlBlocks.clear();
        for (std::size_t p : parts)
            tlBlocks.emplace_back(new unsigned char[p ? p : 1]);
        tlSizes = parts;
    }
    unsigned char *frags[64];
    if (parts.size() - 1 > sizeof frags / sizeof frags[0])
        bug("run_hook: %zu fragments; at most 64", parts.size() - 1);
    for (std::size_t i = 1; i < parts.size(); i++)
        frags[i - 1] = tlBlocks[i].get();
    sk_buff skb{sk_buff::Frame};
    fill_frame_skb(&skb, frame, size, parts, tlBlocks[0].get(), frags);
    return nf_hook(hooknum, &skb, inDev, outDev);
}

unsigned run_hook(int hooknum, const Bytes &frame, int in, int out, const Layout &layout)
{
    return run_hook(hooknum, frame.data(), frame.size(), in, out, layout);
}

}  // namespace hk
