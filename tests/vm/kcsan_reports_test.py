#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""kcsan_reports.py on a console log with the kernel's report layout: a race in the kernel alone leaves the
log, one with a frame of ours (on either side) stays and is counted as ours, and so does one cut short."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kcsan_reports  # noqa: E402


def report(headline, frames_a, frames_b, closed=True):
    t = "[   42.000001] "
    lines = [t + "=" * 66 + "\r\n", t + "BUG: KCSAN: data-race in " + headline + "\r\n", t + "\r\n",
             t + "write to 0xffff888003a1c0 of 8 bytes by task 91 on cpu 2:\r\n"]
    lines += [t + " " + f + "\r\n" for f in frames_a]
    lines += [t + "\r\n", t + "read to 0xffff888003a1c0 of 8 bytes by interrupt on cpu 0:\r\n"]
    lines += [t + " " + f + "\r\n" for f in frames_b]
    if closed:
        lines += [t + "\r\n", t + "Reported by Kernel Concurrency Sanitizer on:\r\n",
                  t + "CPU: 0 UID: 0 PID: 0 Comm: swapper/0 Not tainted 6.12.122-lbd-kcsan #1\r\n", t + "=" * 66 + "\r\n"]
    return lines


kernel_only = report("br_fdb_update / br_fdb_update", ["br_fdb_update+0x1a/0x90 [bridge]"],
                     ["br_fdb_update+0x1a/0x90 [bridge]", "__netif_receive_skb+0x2/0x9"])
ours_a = report("lbd_cfg_write_word / lbd_prerouting", ["lbd_cap_nl_handle+0x10/0x200 [lbd]"],
                ["br_handle_frame+0x5/0x50 [bridge]"])
ours_b = report("skb_clone / consume_skb", ["consume_skb+0x1/0x2"], ["lbd_prerouting+0x31/0x120 [lbd]"])
cut = report("send_lbd / dev_queue_xmit", ["dev_queue_xmit+0x1/0x2"], [], closed=False)
other = ["[    1.0] lbd: <lbd_core> init ok\r\n", "[    2.0] WARNING: CPU: 1 PID: 3 at foo\r\n"]

failed = 0
cases = [  # name, log, reports, ours, lines that stay
    ("no report", other, 0, 0, other),
    ("the kernel's own report leaves the log", other[:1] + kernel_only + other[1:], 1, 0, other),
    ("a frame of ours on the first side", ours_a + other, 1, 1, ours_a + other),
    ("a frame of ours on the second side, after a kernel one", kernel_only + ours_b, 2, 1, ours_b),
    ("a report cut short by the end of the log", other + cut, 1, 1, other + cut),
]
for name, log, n, n_ours, rest_want in cases:
    reports, rest = kcsan_reports.split(log)
    got_ours = sum(1 for _, funcs, complete in reports if funcs or not complete)
    ok = len(reports) == n and got_ours == n_ours and rest == rest_want
    print("%s: kcsan_reports: %s" % ("PASS" if ok else "FAIL", name))
    if not ok:
        print("#   reports %s, rest %r" % (reports, rest))
    failed += not ok
sys.exit(1 if failed else 0)
