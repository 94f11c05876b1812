#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Compares the bridge selftests run without lbd ("plain") and with lbd ("lbd"), sub-test by sub-test.

    compare.py LOGS TIMING_LIST

LOGS holds guest.sh's output: ROUND-PASS-SCRIPT.log per script run, runs.txt ("run: ROUND PASS SCRIPT
EXIT SECONDS" per run, "lbd-check: ROUND ok|fail" per lbd pass). TIMING_LIST names the sub-tests whose
result may differ between the passes ("SCRIPT | SUB-TEST | why", "#" comments).

Prints "PASS: NAME" / "FAIL: NAME" per script (the same sub-tests with the same result in both passes of
every round, apart from the listed ones), per lbd pass (lbd ran throughout and probed), and for the list
(each entry names a sub-test that ran); "# ..." lines say why, and a table of the figures follows.
Exits 1 on any failure.
"""
import collections
import os
import re
import sys

TEST_LINE = re.compile(r"^TEST: (.*?)\s+\[( OK |FAIL|SKIP|XFAIL)\]\s*$")
LOG_NAME = re.compile(r"^(\d+)-(plain|lbd)-(.+\.sh)\.log$")
PASSES = ("plain", "lbd")


def subtests(path):
    """The sub-tests of one script's log in order, as [(name, result)]; a name seen again gets " #N"."""
    seen = collections.Counter()
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = TEST_LINE.match(line.rstrip("\n"))
            if not m:
                continue
            name = " ".join(m.group(1).split())
            seen[name] += 1
            if seen[name] > 1:
                name = f"{name} #{seen[name]}"
            out.append((name, m.group(2).strip()))
    return out


def read_timing_list(path):
    entries = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split("|")]
            if len(parts) != 3 or not all(parts):
                raise SystemExit(f"{path}:{n}: not \"SCRIPT | SUB-TEST | why\": {line}")
            entries[(parts[0], parts[1])] = parts[2]
    return entries


def read_runs(logs):
    runs, checks = {}, {}
    if not os.path.exists(os.path.join(logs, "runs.txt")):
        return runs, checks
    with open(os.path.join(logs, "runs.txt")) as f:
        for line in f:
            w = line.split()
            if w[:1] == ["run:"] and len(w) == 6:
                runs[(int(w[1]), w[2], w[3])] = (int(w[4]), int(w[5]))
            elif w[:1] == ["lbd-check:"] and len(w) == 4:
                checks[int(w[2])] = w[3]
    return runs, checks


def compare(logs, timing):
    """Returns (results: [(name, ok, [why])], table lines)."""
    runs, checks = read_runs(logs)
    got = {}  # (round, pass, script) -> [(name, result)]
    for f in os.listdir(logs):
        m = LOG_NAME.match(f)
        if m:
            got[(int(m.group(1)), m.group(2), m.group(3))] = subtests(os.path.join(logs, f))
    rounds = sorted({k[0] for k in runs})
    if not runs:
        return [("selftests_ran", False, [f"no runs.txt in {logs}: the guest ran no script"])], []
    scripts = sorted({k[2] for k in runs})
    results = []
    ran = set()  # (script, sub-test) seen in some run
    table = []
    for s in scripts:
        why = []
        figures = {p: collections.Counter() for p in PASSES}
        secs = {p: [] for p in PASSES}
        count = []  # sub-tests per run
        for r in rounds:
            res = {}
            for p in PASSES:
                if (r, p, s) not in runs:
                    why.append(f"round {r}: no {p} run")
                    continue
                rc, t = runs[(r, p, s)]
                secs[p].append(t)
                if rc in (124, 137):
                    why.append(f"round {r}, {p}: stopped after {t} s (timeout)")
                res[p] = dict(got.get((r, p, s), []))
                if not res[p]:
                    why.append(f"round {r}, {p}: no sub-test ran (exit {rc})")
                figures[p].update(res[p].values())
                count.append(len(res[p]))
                ran.update((s, n) for n in res[p])
            if len(res) < 2:
                continue
            for n in sorted(set(res["plain"]) | set(res["lbd"])):
                a, b = res["plain"].get(n, "missing"), res["lbd"].get(n, "missing")
                if a == b:
                    continue
                listed = (s, n) in timing
                text = f"round {r}: {n}: {a} without lbd, {b} with lbd"
                if listed and "missing" not in (a, b):
                    results.append((f"{s}: timing-sensitive: {n}", True, [text]))
                else:
                    why.append(text)
        results.append((s, not why, why))
        row = [s, str(max(count) if count else 0)]
        for p in PASSES:
            c = figures[p]
            row.append(f"{c['OK']}/{c['FAIL']}/{c['SKIP'] + c['XFAIL']}")
        for p in PASSES:
            row.append("/".join(str(t) for t in secs[p]))
        table.append(row)
    for r in rounds:
        ok = checks.get(r) == "ok"
        results.append((f"lbd_probed_throughout_round_{r}", ok, [] if ok else [f"lbd pass of round {r}: {checks.get(r, 'no check')} (see lbd.txt)"]))
    stale = [f"{s} | {n}" for (s, n) in timing if (s, n) not in ran and s in scripts]
    results.append(("timing_list_names_sub_tests_that_ran", not stale, [f"no such sub-test ran: {x}" for x in stale]))
    return results, table


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    logs, timing = sys.argv[1], read_timing_list(sys.argv[2])
    results, table = compare(logs, timing)
    failed = 0
    for name, ok, why in results:
        print(f"{'PASS' if ok else 'FAIL'}: {name}")
        failed += not ok
        for w in why[:20]:
            print(f"# {w}")
    head = ["script", "sub-tests", "plain ok/fail/skip", "lbd ok/fail/skip", "plain s", "lbd s"]
    print("# " + " | ".join(head))
    for row in table:
        print("# " + " | ".join(row))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
