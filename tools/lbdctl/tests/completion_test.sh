#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# lbdctl's bash completion against the command itself: the subcommands and every subcommand's options
# that it offers are exactly those `lbdctl --help` and `lbdctl SUB --help` list, and the values it
# completes (slots, interfaces, YAML files) are the right ones.
#
#   completion_test.sh LBDCTL COMPLETION_SCRIPT
set -uo pipefail
lbdctl=$1
# shellcheck source=../lbdctl.bash-completion
. "$2"

passed=0 failed=0
check() { # NAME EXPECTED ACTUAL
	if [ "$2" = "$3" ]; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
	fi
}
# complete WORD... : what the completion offers for the last word, sorted, one line.
complete_words() {
	COMP_WORDS=("$@")
	COMP_CWORD=$(($# - 1))
	COMPREPLY=()
	_lbdctl
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
sorted() { tr ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# Options from a CLI11 help text: the "Options:" section's entries (-h,--help counts as --help).
help_options() {
	awk '/^[A-Z][a-z ]*:$/ {sec=$0; next} sec=="Options:" && /^  -/ {print $1}' |
		tr ',' '\n' | grep -- '^--' | sorted
}
help_subcommands() {
	awk '/^[A-Z][a-z ]*:$/ {sec=$0; next} sec=="Subcommands:" && /^  [a-z]/ {print $1}' | sorted
}

top_help=$("$lbdctl" --help) || { echo "FAIL: lbdctl --help"; exit 1; }
subs=$(help_subcommands <<< "$top_help")
[ -n "$subs" ] || { echo "FAIL: no subcommand in lbdctl --help"; exit 1; }
check "subcommands" "$subs" "$(complete_words lbdctl '')"
check "global options" "$(help_options <<< "$top_help")" "$(complete_words lbdctl --)"
check "subcommand after --unit N" "$subs" "$(complete_words lbdctl --unit 31 '')"
for sub in $subs; do
	opts=$("$lbdctl" "$sub" --help | help_options)
	check "options of $sub" "$opts" "$(complete_words lbdctl "$sub" --)"
done

# Values. Interfaces are the machine's own (lo is always there).
ifs=$(ls /sys/class/net | sorted)
# shellcheck disable=SC2034  # expanded by the eval of the table's expectations
colon_ifs=$(for i in $ifs; do printf ':%s ' "$i"; done | sed 's/ $//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/conf.d"
touch "$work/lbd.yaml" "$work/other.yml" "$work/notes.txt"
while IFS='|' read -r name expected words; do
	[ -n "$name" ] || continue
	read -ra w <<< "$words"
	[[ $words == *' ' ]] && w+=("")   # a trailing blank: completing an empty word
	check "$name" "$(eval "echo $expected")" "$(cd "$work" && complete_words lbdctl "${w[@]}")"
done <<'EOF'
send: the five slots|0 1 2 3 4|send 
send: a second slot|0 1 2 3 4|send 1 
ports --port: a slot and its colon|0: 1: 2: 3: 4:|ports --port 
ports --port 0: the interfaces|$ifs|ports --port 0 : 
ports --port 0: the colon itself|$colon_ifs|ports --port 0 :
watch --port 3:l|lo|watch --port 3 : l
ports --send-on|$ifs|ports --send-on 
mesh --ap|$ifs|mesh --ap 
run CONFIG: YAML files and directories|conf.d lbd.yaml other.yml|run 
watch --config|conf.d lbd.yaml other.yml|watch --config 
--unit takes a number: nothing offered||--unit 
run --interval takes a number|| run x.yaml --interval 
an unknown subcommand: nothing||bogus --
EOF

echo "completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
