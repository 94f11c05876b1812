#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# lbd-sim on scenarios it must refuse, each with the file, the line and what is wrong (exit 2, nothing
# run), on a scenario with nothing to check, and the timeline's account of a report held back.
#   scenario-errors.sh LBD_SIM HELD_BACK_SCENARIO
set -uo pipefail
sim=$1 held=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# The smallest runnable scenario; each case appends to or replaces a part of it.
head='name: t
access_point:
  mac: 02:11:22:33:44:55
  ports: [eth0, eth1]
stations: [pc]
wiring:
  - cable: [eth0, pc]'

# refuses NAME MESSAGE: the scenario on stdin must be refused with MESSAGE (file:line: text) on stderr.
refuses() {
    local f=$dir/$1.yaml out status
    cat > "$f"
    out=$("$sim" --check "$f" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -eq 2 ] && grep -qF -- "$f:$2" <<<"$out"; then
        echo "ok   $1"
    else
        echo "FAIL $1: exit $status, want 2 and \"$f:$2\"; got: $out"
        fail=1
    fi
}

refuses duplicate-top-key '2: "name" is given twice (first on line 1)' <<EOF2
name: t
name: u
EOF2
refuses duplicate-nested-key '5: "mac" is given twice (first on line 3)' <<EOF2
name: t
access_point:
  mac: 02:11:22:33:44:55
  ports: [eth0]
  mac: 02:11:22:33:44:66
script: []
EOF2
refuses duplicate-expect-key '13: "in_flight" is given twice (first on line 12)' <<EOF2
$head
script:
  - at: 1
    wait:
expect:
  in_flight: 0
  in_flight: 1
EOF2
refuses step-back-in-time '11: script: at: 50 is before the previous step'"'"'s 100 s' <<EOF2
$head
script:
  - at: 100
    configure:
  - at: 50
    send: 0
expect:
  in_flight: 0
EOF2
refuses step-back-after-after '13: script: at: 101 is before the previous step'"'"'s 102 s' <<EOF2
$head
script:
  - at: 100
    configure:
  - after: 2
    send: 0
  - at: 101
    send: 1
expect:
  in_flight: 0
EOF2
refuses unknown-station '14: expect: probes_at: "laptop" is no station' <<EOF2
$head
script:
  - at: 1
    wait:
expect:
  probes_at:
    pc: 0
    laptop: 1
EOF2
refuses key-with-hyphens "1: scenario: unknown key \"access-point\" (names are written with '_': access_point)" <<EOF2
access-point:
  mac: 02:11:22:33:44:55
EOF2
refuses sent-key '12: sent: unknown key "vlan 30"' <<EOF2
$head
script:
  - at: 1
    wait:
expect:
  sent: {vlan 30: 1}
EOF2
refuses unknown-drop-kind '12: drops: unknown kind "held"' <<EOF2
$head
script:
  - at: 1
    wait:
expect:
  drops: {held: 1}
EOF2

# The command line: one line each, naming what is wrong.
while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    out=$("$sim" $args 2>&1 >/dev/null)
    status=$?
    if [ "$status" -eq 2 ] && [ "$out" = "$want" ]; then
        echo "ok   lbd-sim $args"
    else
        echo "FAIL lbd-sim $args: exit $status, want 2 and \"$want\"; got: $out"; fail=1
    fi
done <<EOF2
--bogus $held|lbd-sim: unknown option "--bogus" (see lbd-sim --help)
$held --max-frames|lbd-sim: --max-frames needs a value (see lbd-sim --help)
$held $held|lbd-sim: one scenario at a time: "$held" is a second one (see lbd-sim --help)
--json|lbd-sim: no scenario given (see lbd-sim --help)
$held --max-frames lots|lbd-sim: --max-frames: "lots" is not a count
EOF2

# Nothing to check: --check refuses instead of calling it "as expected"; without --check it runs.
for e in "" "expect:" "expect: {}"; do
    printf '%s\nscript:\n  - at: 1\n    wait:\n%s\n' "$head" "$e" > "$dir/none.yaml"
    out=$("$sim" --check "$dir/none.yaml" 2>&1)
    status=$?
    if [ "$status" -eq 2 ] && grep -qF "nothing to check" <<<"$out" && ! grep -q "as expected" <<<"$out"; then
        echo "ok   --check without expectations (\"$e\") is refused"
    else
        echo "FAIL --check without expectations (\"$e\"): exit $status: $out"
        fail=1
    fi
done
if "$sim" "$dir/none.yaml" > /dev/null; then echo "ok   without --check it runs"; else echo "FAIL it does not run"; fail=1; fi

# Held back: the report that holds back {4, 0} is {0, 4}.
out=$("$sim" --check "$held")
status=$?
if [ "$status" -eq 0 ] &&
    grep -qF "own probe slot 4, untagged, 40 bytes back in on eth0 (held back: {0, 4} was last reported at 100 s)" <<<"$out"; then
    echo "ok   held back names the pair that was reported"
else
    echo "FAIL held back: exit $status:"; grep "held back" <<<"$out"
    fail=1
fi
exit $fail
