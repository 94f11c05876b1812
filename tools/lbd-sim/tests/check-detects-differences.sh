#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# lbd-sim --check on a scenario whose expectations are wrong: exit status 1, and every difference named.
set -uo pipefail
sim=$1 scenario=$2
out=$("$sim" --check --max-frames 0 "$scenario")
status=$?
fail=0
[ "$status" -eq 1 ] || { echo "FAIL exit status $status, expected 1"; fail=1; }
for want in "check: wrong-expectations: FAILED" \
            "reports: expected [{4, 2 vlan 30}], got [{2, 4 untagged}]" \
            "drops held_to_port: expected 3, got 4" \
            "probes at laptop: expected 0, got 1"; do
    grep -qF -- "$want" <<<"$out" || { echo "FAIL missing: $want"; fail=1; }
done
# in_flight matched (0): it must not be listed.
if grep -q "^  in flight:" <<<"$out"; then echo "FAIL in_flight listed although it matched"; fail=1; fi
[ "$fail" -eq 0 ] && echo "ok   --check names every difference and exits 1"
exit $fail
