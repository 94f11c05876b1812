#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# One version everywhere: `lbdctl --version`, `lbd-sim --version` and each module's `modinfo -F version`
# all show VERSION_WANTED, and lbdctl names the netlink unit it defaults to.
#
#   version_test.sh VERSION_WANTED|--tree DIR LBDCTL LBD_SIM [MODULE.ko...]
#
# --tree: DIR/scripts/version's, where ".dirty" does not count: files edited after the build do not make
# the binaries' version wrong.
set -uo pipefail
tree=0
if [ "$1" = --tree ]; then want=$("$2/scripts/version"); tree=1; shift; else want=$1; fi
lbdctl=$2 lbd_sim=$3
shift 3
passed=0 failed=0
undirty() { if [ $tree = 1 ]; then sed 's/\.dirty$//'; else cat; fi; }
check() { # NAME WANT GOT
	if [ "$(undirty <<< "$2")" = "$(undirty <<< "$3")" ]; then passed=$((passed + 1)); echo "PASS: $1"
	else failed=$((failed + 1)); echo "FAIL: $1: want \"$2\", got \"$3\""; fi
}
case $want in "" | *[!0-9A-Za-z.+~-]*) echo "FAIL: \"$want\" is no version"; exit 1 ;; esac
out=$("$lbdctl" --version 2>&1)
check "lbdctl --version" "lbdctl $want" "$(head -1 <<< "$out")"
check "lbdctl --version: the default netlink unit" 1 "$(sed -n 2p <<< "$out" | grep -cE '^netlink unit [0-9]+ ')"
check "lbd-sim --version" "lbd-sim $want" "$("$lbd_sim" --version 2>&1)"
for ko in "$@"; do
	check "modinfo version of $ko" "$want" "$(modinfo -F version "$ko")"
done
echo "versions: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
