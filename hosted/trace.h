// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: an observer of everything that happens to a frame in the hosted kernel, in the order it happens.
 *
 * The simulator draws its timeline and its captures from this: every frame put on a wire, every frame
 * taken off one, every bridge hook call with its verdict, the module's report decisions, and every frame
 * the model drops on its own (a blocked port, a VLAN-aware switch that does not carry the frame's VLAN, a
 * full receive backlog, a device that is down). Tests have the coarser records of hosted.h (tx_frames, hook_trace) and do not need
 * this.
 *
 * The observer is called synchronously, on the thread that moves the frame, with the model's network lock
 * held: it may read the event and call hk's read-only functions (log(), nl_recv()), and must not build or
 * change the topology. One observer at a time; nullptr stops observing. hk::reset() leaves it in place.
 */
#ifndef LBD_HOSTED_TRACE_H
#define LBD_HOSTED_TRACE_H

#include <cstddef>
#include <cstdint>

#include "network.h"

namespace hk {

struct TraceEvent {
    enum Kind {
        Hook,    /* a bridge hook point ran on a frame: hooknum, in, out, verdict */
        WireTx,  /* `peer` put the frame on its wire */
        Deliver, /* the frame came off the wire at `peer` (before the device or endpoint handles it) */
        Drop,    /* the model dropped the frame: `reason`; `peer` is where it was headed (or, for a
                     switch, the sender) */
        Send,    /* a packet socket send to device `peer` is about to be carried out (its hooks and wire
                     crossings follow; the result is in packet_sends()) */
        Report,  /* the hook call whose Hook event comes next took the module's report decision: `held`, it
                     held the report back (the pair was reported less than the interval ago); else it
                     stamped `pair` (lower slot first) at `stamp` seconds and sends the report, which may
                     still fail to reach the daemon */
    } kind;
    enum Reason { NoReason, PortBlocked, SwitchFiltered, BacklogFull, DeviceDown } reason = NoReason;

    Peer peer{Peer::Device, 0};
    int wire = 0; /* the wire's id (a cable, a switch or a reflector); 0 = none */

    int hooknum = -1;     /* Hook: LBDK_NF_BR_* (2 is the forward point) */
    int in = 0, out = 0;  /* Hook: ifindexes, 0 = NULL */
    unsigned verdict = 0; /* Hook: LBDK_NF_ACCEPT or LBDK_NF_DROP */

    bool held = false; /* Report */
    unsigned pair[2] = {0, 0};
    unsigned long stamp = 0;

    /* The frame as it stands at this point: on a wire, tags inline; at a hook, as the hook sees it (a
     * received frame's outer tag is then in vlanPresent/vlanTci, not in the bytes). */
    const std::uint8_t *frame = nullptr;
    std::size_t size = 0;
    bool vlanPresent = false;
    std::uint16_t vlanTci = 0;
};

using TraceObserver = void (*)(const TraceEvent &event, void *context);
void set_trace_observer(TraceObserver observer, void *context);

namespace detail {
bool tracing();
void trace(const TraceEvent &event);
/* Shorthands for the model's call sites. */
void trace_frame(TraceEvent::Kind kind, Peer peer, int wire, const Bytes &frame,
                 TraceEvent::Reason reason = TraceEvent::NoReason);
}  // namespace detail

}  // namespace hk

#endif /* LBD_HOSTED_TRACE_H */
