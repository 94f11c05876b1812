#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""compare.py on made-up guest logs: a table of cases, each the logs of one or two rounds and the checks that
must pass and fail.

    tests/vm/bridge-selftests/compare_test.py
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402

OK, FAIL = " OK ", "FAIL"


def log(*tests):
    return "".join("TEST: %-60s  [%s]\n\tdetail\n" % t for t in tests)


A = [("ping_ipv4", OK), ("learning", OK), ("flooding", FAIL)]


def changed(tests, name, result):
    return log(*[(n, result if n == name else r) for n, r in tests])


A_LEARNING_FAILS = changed(A, "learning", FAIL)
A_FLOODING_PASSES = changed(A, "flooding", OK)
A = log(*A)
LBD_CHECK = "lbd-check: round 1 ok\n"

# name, {file: text} (runs.txt is made from the logs: exit 0, unless "runs.txt" is given), timing list,
# {check: expected pass}
CASES = [
    ("the same results, a failing sub-test included",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A}, {},
     {"a.sh": True, "lbd_probed_throughout_round_1": True, "timing_list_names_sub_tests_that_ran": True}),
    ("a sub-test that passes only without lbd",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A_LEARNING_FAILS}, {},
     {"a.sh": False}),
    ("that difference, on the timing list",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A_LEARNING_FAILS},
     {("a.sh", "learning"): "ageing under emulation"},
     {"a.sh": True, "a.sh: timing-sensitive: learning": True}),
    ("a sub-test missing with lbd, even when listed",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": log(("ping_ipv4", OK), ("flooding", FAIL))},
     {("a.sh", "learning"): "ageing"},
     {"a.sh": False}),
    ("no sub-test in either pass",
     {"1-plain-a.sh.log": "SKIP: mausezahn not installed\n", "1-lbd-a.sh.log": "SKIP: mausezahn not installed\n"}, {},
     {"a.sh": False}),
    ("a script stopped by the timeout",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A,
      "runs.txt": "run: 1 plain a.sh 0 10\nrun: 1 lbd a.sh 124 900\n" + LBD_CHECK}, {},
     {"a.sh": False}),
    ("the same name twice: compared by occurrence",
     {"1-plain-a.sh.log": log(("ping", OK), ("ping", FAIL)), "1-lbd-a.sh.log": log(("ping", FAIL), ("ping", OK))}, {},
     {"a.sh": False}),
    ("a difference in the second round only, the order of the passes swapped",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A, "2-lbd-a.sh.log": A,
      "2-plain-a.sh.log": A_FLOODING_PASSES}, {},
     {"a.sh": False}),
    ("lbd's own check failed",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A, "runs.txt": "run: 1 plain a.sh 0 10\nrun: 1 lbd a.sh 0 11\nlbd-check: round 1 fail\n"}, {},
     {"a.sh": True, "lbd_probed_throughout_round_1": False}),
    ("a stale entry of the timing list",
     {"1-plain-a.sh.log": A, "1-lbd-a.sh.log": A}, {("a.sh", "gone"): "was there once"},
     {"a.sh": True, "timing_list_names_sub_tests_that_ran": False}),
    ("no script ran at all",
     {"runs.txt": ""}, {},
     {"selftests_ran": False}),
]


def runs_txt(files):
    lines, rounds = [], set()
    for f in sorted(files):
        m = compare.LOG_NAME.match(f)
        if m:
            lines.append(f"run: {m.group(1)} {m.group(2)} {m.group(3)} 0 10\n")
            rounds.add(m.group(1))
    return "".join(lines) + "".join(f"lbd-check: round {r} ok\n" for r in sorted(rounds))


def main():
    failed = 0
    for name, files, timing, want in CASES:
        with tempfile.TemporaryDirectory() as d:
            files = dict(files)
            files.setdefault("runs.txt", runs_txt(files))
            for f, text in files.items():
                with open(os.path.join(d, f), "w") as fh:
                    fh.write(text)
            results, _ = compare.compare(d, timing)
        got = {n: ok for n, ok, _ in results}
        bad = [f"{c}: {'missing' if c not in got else got[c]}, expected {ok}" for c, ok in want.items() if got.get(c) != ok]
        print(f"{'FAIL' if bad else 'PASS'}: {name}")
        for b in bad:
            print(f"# {b}")
        failed += bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
