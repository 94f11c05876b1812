/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: the module's event counters, defined once for the core (which counts), the Linux glue (which keeps
 * them per CPU and shows them in /proc/net/stat/lbd) and the hosted kernel (which models the same).
 *
 * Every counter moves only on a path that a frame of the probe's EtherType, a probe send or a control
 * message takes: the filter of lbd_frame.h accepts every other frame before the core, and counts nothing.
 *
 * LBD_COUNTERS(X) lists them in their order in the file, X(id, name): LBD_CNT_<id> is the counter's index,
 * "name" its column. Plain C, freestanding.
 */
#ifndef LBD_COUNTERS_H
#define LBD_COUNTERS_H

#define LBD_COUNTERS(X)                                                                                                \
    /* pre-routing, detection enabled: one of the module's own probes came in, by the slot it was sent for */          \
    X(PROBE_SEEN_0, "probe_seen0")                                                                                     \
    X(PROBE_SEEN_1, "probe_seen1")                                                                                     \
    X(PROBE_SEEN_2, "probe_seen2")                                                                                     \
    X(PROBE_SEEN_3, "probe_seen3")                                                                                     \
    X(PROBE_SEEN_4, "probe_seen4")                                                                                     \
    /* ... a frame of the probe's EtherType that is not one of them (another device's, a stale token, short) */        \
    X(FOREIGN, "foreign")                                                                                              \
    /* loop reports: handed to the daemon's socket; not made, the pair was reported less than 10 s ago */              \
    X(REPORT_SENT, "report_sent")                                                                                      \
    X(REPORT_HELD, "report_held")                                                                                      \
    /* lost: no daemon registered; its socket is gone; its queue is full; no buffer, or another error */               \
    X(REPORT_LOST_NO_DAEMON, "lost_no_daemon")                                                                         \
    X(REPORT_LOST_GONE, "lost_gone")                                                                                   \
    X(REPORT_LOST_FULL, "lost_full")                                                                                   \
    X(REPORT_LOST_OTHER, "lost_other")                                                                                 \
    /* egress, detection enabled: dropped at post-routing toward plain wireless; dropped at local-out, held to   */    \
    /* the port the probe was built for */                                                                             \
    X(DROP_WIRELESS, "drop_wireless")                                                                                  \
    X(HELD_TO_PORT, "held_to_port")                                                                                    \
    /* SEND_PKT: probe frames sent whole; sends that failed (or a packet socket that could not be made) */             \
    X(PROBE_SENT, "probe_sent")                                                                                        \
    X(PROBE_SEND_FAILED, "send_failed")                                                                                \
    /* control messages refused: sender without CAP_NET_ADMIN; a buffer or nlmsg_len shorter than a header or */       \
    /* longer than the buffer; a payload short for its type; an unknown type; SET_UP with another socket's id; */      \
    /* SEND_PKT of a slot beyond the table */                                                                          \
    X(CTL_NO_CAP, "ctl_no_cap")                                                                                        \
    X(CTL_BAD_LEN, "ctl_bad_len")                                                                                      \
    X(CTL_SHORT_PAYLOAD, "ctl_short_payload")                                                                          \
    X(CTL_BAD_TYPE, "ctl_bad_type")                                                                                    \
    X(CTL_BAD_PID, "ctl_bad_pid")                                                                                      \
    X(CTL_BAD_SLOT, "ctl_bad_slot")

enum lbd_counter {
#define LBD_COUNTER_ENUM(id, name) LBD_CNT_##id,
    LBD_COUNTERS(LBD_COUNTER_ENUM)
#undef LBD_COUNTER_ENUM
        LBD_CNT_NUM
};

#endif /* LBD_COUNTERS_H */
