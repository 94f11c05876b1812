// SPDX-License-Identifier: GPL-2.0-only
/*
 * The per-frame cases the hook benchmarks measure, shared by the timing benchmark (hooks_bench.cpp) and
 * the instruction-count driver (icount.cpp), so that both measure exactly the same thing.
 *
 * Every case runs one frame through hk::run_hook(), the hosted kernel's registered-hook call path (hook
 * list walk, the nf_hook_state, a socket buffer built around the frame). The floor is a hook that does
 * nothing, registered at the same point and run on the same kind of frame: what a case costs above the
 * floor is what the module adds to that path.
 */
#ifndef LBD_BENCH_CASES_H
#define LBD_BENCH_CASES_H

#include <cstddef>
#include <string>

#include "network.h"
#include "lbd_core.h"

namespace lbdbench {

enum class Hook { Floor, Pre, Out, Post };

enum class Frame {
    Ipv4,        /* a 64-byte IPv4 frame */
    Ipv4Tagged,  /* the same behind one 802.1Q tag (68 bytes) */
    Foreign,     /* EtherType 0x9900 from another device, valid slot and token (40 bytes) */
    Probe,       /* the device's own probe (40 bytes) */
    ProbeTagged, /* the device's own probe, tagged (44 bytes) */
};

/* Which device the frame is seen on (state->in at pre-routing, state->out at the egress hooks). */
enum class Dev { Eth0, Eth2, Eth4, Ra0 };

enum class Clock {
    Fixed,     /* the clock stands still: a pair reported once stays within its interval */
    Advancing, /* 10 s more before every frame: every matching probe is due for a report */
};

/* X(id, label, hook, frame, device, enabled, clock, expected verdict, reports expected per frame) */
#define LBD_BENCH_CASES(X)                                                                                             \
    X(floor, "floor: do-nothing hook", Hook::Floor, Frame::Ipv4, Dev::Eth4, true, Clock::Fixed, 1, 0)                  \
    X(pre_disabled, "pre-routing, detection disabled", Hook::Pre, Frame::Ipv4, Dev::Eth4, false, Clock::Fixed, 1, 0)   \
    X(pre_ipv4, "pre-routing, non-probe frame", Hook::Pre, Frame::Ipv4, Dev::Eth4, true, Clock::Fixed, 1, 0)           \
    X(pre_ipv4_tagged, "pre-routing, non-probe frame, tagged", Hook::Pre, Frame::Ipv4Tagged, Dev::Eth4, true,          \
      Clock::Fixed, 1, 0)                                                                                              \
    X(pre_foreign, "pre-routing, 0x9900 from another device", Hook::Pre, Frame::Foreign, Dev::Eth4, true,              \
      Clock::Fixed, 1, 0)                                                                                              \
    X(pre_probe_suppressed, "pre-routing, own probe, report within interval", Hook::Pre, Frame::Probe, Dev::Eth4,      \
      true, Clock::Fixed, 1, 0)                                                                                        \
    X(pre_probe_tagged_suppressed, "pre-routing, own tagged probe, within interval", Hook::Pre, Frame::ProbeTagged,    \
      Dev::Eth4, true, Clock::Fixed, 1, 0)                                                                             \
    X(pre_probe_reported, "pre-routing, own probe, reported", Hook::Pre, Frame::Probe, Dev::Eth4, true,                \
      Clock::Advancing, 1, 1)                                                                                          \
    X(out_disabled, "local-out, detection disabled", Hook::Out, Frame::Probe, Dev::Eth4, false, Clock::Fixed, 1, 0)    \
    X(out_ipv4, "local-out, non-probe frame", Hook::Out, Frame::Ipv4, Dev::Eth4, true, Clock::Fixed, 1, 0)             \
    X(out_ipv4_tagged, "local-out, non-probe frame, tagged", Hook::Out, Frame::Ipv4Tagged, Dev::Eth4, true,            \
      Clock::Fixed, 1, 0)                                                                                              \
    X(out_foreign, "local-out, 0x9900 from another device", Hook::Out, Frame::Foreign, Dev::Eth4, true, Clock::Fixed,  \
      1, 0)                                                                                                            \
    X(out_probe_own_port, "local-out, own probe, its own port", Hook::Out, Frame::Probe, Dev::Eth2, true,              \
      Clock::Fixed, 1, 0)                                                                                              \
    X(out_probe_other_port, "local-out, own probe, another port", Hook::Out, Frame::Probe, Dev::Eth4, true,            \
      Clock::Fixed, 0, 0)                                                                                              \
    X(post_disabled, "post-routing, detection disabled", Hook::Post, Frame::Probe, Dev::Ra0, false, Clock::Fixed, 1,   \
      0)                                                                                                               \
    X(post_ipv4, "post-routing, non-probe frame", Hook::Post, Frame::Ipv4, Dev::Ra0, true, Clock::Fixed, 1, 0)         \
    X(post_ipv4_tagged, "post-routing, non-probe frame, tagged", Hook::Post, Frame::Ipv4Tagged, Dev::Ra0, true,        \
      Clock::Fixed, 1, 0)                                                                                              \
    X(post_foreign_wired, "post-routing, 0x9900 from another device, wired", Hook::Post, Frame::Foreign, Dev::Eth4,    \
      true, Clock::Fixed, 1, 0)                                                                                        \
    X(post_probe_wired, "post-routing, own probe, wired port", Hook::Post, Frame::Probe, Dev::Eth4, true,              \
      Clock::Fixed, 1, 0)                                                                                              \
    X(post_probe_wireless, "post-routing, own probe, wireless port", Hook::Post, Frame::Probe, Dev::Ra0, true,         \
      Clock::Fixed, 0, 0)

struct Case {
    const char *id;
    const char *label;
    Hook hook;
    Frame frame;
    Dev dev;
    bool enabled;
    Clock clock;
    unsigned verdict;
    unsigned reports;
};

extern const Case kCases[];
extern const std::size_t kCaseCount;

/* A case made ready: a fresh hosted kernel with the module loaded and configured (or, for the floor, the
 * do-nothing hook registered), the frame, and the devices to run it with. */
struct Prepared {
    const Case *c = nullptr;
    int hooknum = 0;
    hk::Bytes frame;
    int in = 0;
    int out = 0;
    int daemon = 0; /* the daemon's netlink socket, which receives the reports */
    bool advance = false;
};

/* Builds the kernel for a case and checks, on two frames, that the case takes the path it names (verdict,
 * reports). False with *err set when it does not. */
bool prepare(const Case &c, Prepared *p, std::string *err);
/* Removes what prepare() registered and resets the kernel. */
void teardown(Prepared *p);
/* Drops the reports queued on the daemon's socket; returns how many there were. */
std::size_t drain(const Prepared &p);

/* One frame through the hook path: the verdict. */
inline unsigned run_frame(const Prepared &p)
{
    if (p.advance)
        hk::advance(LBD_REPORT_INTERVAL);
    return hk::run_hook(p.hooknum, p.frame.data(), p.frame.size(), p.in, p.out);
}

}  // namespace lbdbench

#endif /* LBD_BENCH_CASES_H */
