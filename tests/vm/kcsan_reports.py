#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""The data-race reports of a KCSAN kernel's console log, split into the module's and the kernel's own.

    tests/vm/kcsan_reports.py CONSOLE_LOG REST_LOG

A report runs from its "BUG: KCSAN: ..." line to the closing line of '=' that follows "Reported by Kernel
Concurrency Sanitizer on:". It is ours when any of its stack frames lies in one of our modules (the kernel
prints such a frame as "function+0x1c/0x40 [lbd]"): lbd, its stand-ins lanmux and adminnet, and the test
fixture lbdtest_hold. Prints one line per report ("ours: ..." or "kernel: ..." with its headline and the
functions of our modules in it), then "kcsan reports=N ours=M". Writes the log less the kernel's own
reports to REST_LOG, for the usual check of the log (a report of ours stays in it). A report cut short
(the log ends inside it) is kept whole in REST_LOG and counted as ours: it cannot be told apart.
"""
import re
import sys

OURS = re.compile(r"\b([A-Za-z_][A-Za-z0-9_.]*)\+0x[0-9a-f]+/0x[0-9a-f]+ \[(lbd|lanmux|adminnet|lbdtest_hold)\]")
START = re.compile(r"BUG: KCSAN: ")
REPORTED = re.compile(r"Reported by Kernel Concurrency Sanitizer on:")
RULE = re.compile(r"={20,}\s*$")


def split(lines):
    """(reports, rest): each report is (headline, [our functions], complete); rest the other lines."""
    reports, rest, i = [], [], 0
    while i < len(lines):
        if not START.search(lines[i]):
            rest.append(lines[i])
            i += 1
            continue
        # The rule printed just before the headline belongs to the report too.
        lead = [rest.pop()] if rest and RULE.search(rest[-1]) else []
        j, seen_reported = i, False
        while j < len(lines):
            seen_reported = seen_reported or bool(REPORTED.search(lines[j]))
            if j > i and START.search(lines[j]):
                break  # a new report before this one closed: this one ends here
            if seen_reported and RULE.search(lines[j]):
                j += 1
                break
            j += 1
        block = lines[i:j]
        ours = sorted({m.group(1) + " [" + m.group(2) + "]" for line in block for m in OURS.finditer(line)})
        headline = START.split(lines[i], 1)[1].strip()
        complete = seen_reported
        reports.append((headline, ours, complete))
        if ours or not complete:
            rest.extend(lead + block)
        i = j
    return reports, rest


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    with open(sys.argv[1], errors="replace") as f:
        lines = f.read().splitlines(keepends=True)
    reports, rest = split(lines)
    with open(sys.argv[2], "w") as f:
        f.writelines(rest)
    ours = 0
    for headline, funcs, complete in reports:
        mine = bool(funcs) or not complete
        ours += mine
        what = ", ".join(funcs) if funcs else ("cut short" if not complete else "")
        print("%s: %s%s" % ("ours" if mine else "kernel", headline, " (" + what + ")" if what else ""))
    print("kcsan reports=%d ours=%d" % (len(reports), ours))


if __name__ == "__main__":
    main()
