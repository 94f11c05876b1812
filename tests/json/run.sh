#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The JSON the tools print, validated against their schemas (check.py, Debian's python3-jsonschema): lbd-sim
# --json and --json --check on every scenario of the tree, lbdctl's watch --json as its tests run it (the
# command against a recorder and against the module core in the hosted kernel), and the JSON examples of
# both READMEs.
#   run.sh TOP_DIR LBD_SIM LBDCTL_TEST LBDCTL_HOSTED_TEST
set -uo pipefail
top=$1 sim=$2 lbdctl_test=$3 lbdctl_hosted=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# The ```json blocks of a README.
json_blocks() { awk 'inside && /^```/ { inside = 0; next } inside { print } $0 == "```json" { inside = 1 }' "$1"; }

for f in "$top"/tools/lbd-sim/scenarios/*.yaml "$top"/tools/lbd-sim/tests/*.yaml; do
    "$sim" --json "$f" >> "$dir/lbd-sim.jsonl" 2>> "$dir/lbd-sim.err"
    # --check exits 1 on the scenario made to differ: its output counts all the same.
    "$sim" --json --check "$f" >> "$dir/lbd-sim.jsonl" 2>> "$dir/lbd-sim.err"
done
json_blocks "$top/tools/lbd-sim/README.md" > "$dir/lbd-sim-readme.jsonl"
python3 "$top/tests/json/check.py" "$top/tools/lbd-sim/lbd-sim.schema.json" "$dir/lbd-sim.jsonl" \
    "$dir/lbd-sim-readme.jsonl" || fail=1

LBDCTL_JSON_OUT=$dir/lbdctl.jsonl "$lbdctl_test" --gtest_brief=1 > "$dir/lbdctl.log" 2>&1 || { cat "$dir/lbdctl.log"; fail=1; }
LBDCTL_JSON_OUT=$dir/lbdctl.jsonl "$lbdctl_hosted" --gtest_brief=1 >> "$dir/lbdctl.log" 2>&1 || { cat "$dir/lbdctl.log"; fail=1; }
json_blocks "$top/tools/lbdctl/README.md" > "$dir/lbdctl-readme.jsonl"
python3 "$top/tests/json/check.py" "$top/tools/lbdctl/lbdctl.schema.json" "$dir/lbdctl.jsonl" \
    "$dir/lbdctl-readme.jsonl" || fail=1
exit $fail
