#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The manual pages as scdoc wrote them: no warning from groff (-ww) or man (--warnings), and true to the
# commands: every subcommand, option and exit code that `lbdctl --help` lists is in lbdctl(8), every option
# of `lbd-sim --help` is in lbd-sim(1), and lbd-sim(1)'s example scenario runs as it expects.
#
#   check.sh MAN_DIR LBDCTL LBD_SIM      (MAN_DIR holds lbdctl.8 and lbd-sim.1)
set -uo pipefail
man_dir=$1 lbdctl=$2 lbd_sim=$3
here=$(cd "$(dirname "$0")" && pwd)

passed=0 failed=0
result() { # NAME OK [DETAIL]
	if [ "$2" = 0 ]; then
		passed=$((passed + 1)); echo "PASS: $1"
	else
		failed=$((failed + 1)); echo "FAIL: $1${3:+: $3}"
	fi
}

for page in lbdctl.8 lbd-sim.1; do
	f=$man_dir/$page
	if [ ! -s "$f" ]; then result "$page exists" 1 "$f"; continue; fi
	w=$(groff -ww -z -man "$f" 2>&1)
	result "$page: groff -ww" "$([ -z "$w" ]; echo $?)" "$w"
	w=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 > /dev/null)
	result "$page: man --warnings" "$([ -z "$w" ]; echo $?)" "$w"
done

# The rendered text, as a reader sees it (so a word scdoc dropped or mangled counts as missing).
text() { LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$man_dir/$1" 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g'; }
lbdctl_text=$(text lbdctl.8) sim_text=$(text lbd-sim.1)

# missing TEXT WORD...: the words that do not stand in TEXT as words of their own.
missing() {
	local t=$1 w out=
	shift
	for w in "$@"; do
		grep -qE -- "(^|[^[:alnum:]_-])$(sed 's/[.[\*^$]/\\&/g' <<< "$w")([^[:alnum:]_-]|$)" <<< "$t" || out+=" $w"
	done
	echo "${out# }"
}
help_options() { grep -oE -- '(^|[ ,])--[a-z][a-z-]*' | tr -d ' ,' | sort -u; }

top=$("$lbdctl" --help)
subs=$(awk '/^[A-Z][a-z ]*:$/ {sec=$0; next} sec=="Subcommands:" && /^  [a-z]/ {print $1}' <<< "$top")
opts=$(help_options <<< "$top")
for s in $subs; do opts+=$'\n'$("$lbdctl" "$s" --help | awk '/^Exit codes:/ {exit} {print}' | help_options); done
codes=$(awk '/^Exit codes:/ {f=1; next} f && /^  [0-9]+ / {print $1}' <<< "$top")
mapfile -t optlist < <(sort -u <<< "$opts")
# shellcheck disable=SC2086  # the subcommands, one word each
m=$(missing "$lbdctl_text" $subs "${optlist[@]}")
result "lbdctl(8) names every subcommand and option of lbdctl --help" "$([ -z "$m" ]; echo $?)" "missing $m"
m=
for c in $codes; do
	awk '/^EXIT STATUS/ {f=1; next} /^[A-Z]/ {f=0} f' <<< "$lbdctl_text" | grep -qE "^ +$c\$" || m+=" $c"
done
result "lbdctl(8) explains every exit code of lbdctl --help" "$([ -n "$codes" ] && [ -z "$m" ]; echo $?)" \
	"missing${m:- all (no exit codes in --help)}"

mapfile -t optlist < <("$lbd_sim" --help | help_options)
m=$(missing "$sim_text" "${optlist[@]}")
result "lbd-sim(1) names every option of lbd-sim --help" "$([ -z "$m" ]; echo $?)" "missing $m"

# The example scenario: the first block after SCENARIO in the source.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^# SCENARIO/ {f=1} f && /^```$/ {n++; if (n == 2) exit; next} f && n == 1' "$here/lbd-sim.1.scd" > "$work/example.yaml"
out=$("$lbd_sim" --check "$work/example.yaml" 2>&1)
result "lbd-sim(1)'s example scenario runs as it expects" $? "$(tail -3 <<< "$out")"

echo "man pages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
