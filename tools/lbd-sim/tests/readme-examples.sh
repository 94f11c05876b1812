#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The READMEs' examples of the simulator, run: the scenario of tools/lbd-sim/README.md passes --check as it
# stands, and the output that README.md shows for the demo is what the demo prints (the second scenario's
# lines, shortened there, among what it prints).
#   readme-examples.sh LBD_SIM TOP_DIR
set -uo pipefail
sim=$1 top=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# fenced FILE LANG [AFTER]: the first ```LANG block of FILE (after the first line that is AFTER, if given).
fenced() {
    awk -v lang="$2" -v after="${3:-}" '
        after != "" && !seen { if ($0 == after) seen = 1; next }
        inside && /^```/ { exit }
        inside { print }
        $0 == "```" lang { inside = 1 }' "$1"
}

fenced "$top/tools/lbd-sim/README.md" yaml > "$dir/example.yaml"
if [ ! -s "$dir/example.yaml" ]; then
    echo "FAIL tools/lbd-sim/README.md: no yaml example"; fail=1
elif out=$("$sim" --check --max-frames 0 "$dir/example.yaml" 2>&1); then
    echo "ok   tools/lbd-sim/README.md: the scenario example runs and meets its expectations"
else
    echo "FAIL tools/lbd-sim/README.md: the scenario example:"; printf '%s\n' "$out" | tail -8; fail=1
fi

fenced "$top/README.md" "" "asks for port 2's probe over the netlink channel. Its output:" > "$dir/shown"
(cd "$top" && "$sim" --max-frames 12 tools/lbd-sim/scenarios/cable-loop.yaml) > "$dir/printed" 2>&1
if [ ! -s "$dir/shown" ]; then
    echo "FAIL README.md: the demo's output is not shown after \"Its output:\""; fail=1
elif diff -u "$dir/shown" "$dir/printed" > "$dir/diff"; then
    echo "ok   README.md: the demo prints the output shown"
else
    echo "FAIL README.md: the demo prints something else than shown (- shown, + printed):"; cat "$dir/diff"; fail=1
fi
# The demo's second scenario, shortened in README.md: every line shown is one it prints, in that order.
fenced "$top/README.md" "" "on a loop, port 0 is a protected uplink; the first wait is 30 s and doubles while the loop stays. Shortened:" |
    grep -vx '  \.\.\.' | grep -v '^ *$' > "$dir/shown2"
(cd "$top" && "$sim" --max-frames 4 tools/lbd-sim/scenarios/storm-quenched.yaml) > "$dir/printed2" 2>&1
missing=$(awk 'NR == FNR { want[++n] = $0; next } i < n && $0 == want[i + 1] { i++ } END { for (j = i + 1; j <= n; j++) print want[j] }' \
    "$dir/shown2" "$dir/printed2")
if [ ! -s "$dir/shown2" ]; then
    echo "FAIL README.md: the storm-quenched excerpt is not shown"; fail=1
elif [ -z "$missing" ]; then
    echo "ok   README.md: the storm-quenched lines shown are printed, in order"
else
    echo "FAIL README.md: storm-quenched does not print, in this order:"; printf '%s\n' "$missing" | head -5; fail=1
fi
exit $fail
