#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# docs/performance.md is bench/report.sh's output for the run whose raw results bench/run.sh kept in
# docs/performance-results/: the generator, run again on those results (its charts aside), writes the
# document byte for byte; the charts it shows exist; its prose is bench/performance-notes.md as it stands,
# and its "Targets missed" section names exactly the targets its table marks missed. A hand edit of the
# document, or of the generator or the notes without a new run of bench/report.sh, fails here.
#   doc-in-step.sh TOP_DIR
set -uo pipefail
top=$1
doc=$top/docs/performance.md
results=$top/docs/performance-results
fail=0
if [ -s "$results/hooks.tsv" ] && [ -s "$results/machine.txt" ]; then
	tmp=$(mktemp -d)
	trap 'rm -rf "$tmp"' EXIT
	if ! LBD_REPORT_CHARTS=0 "$top/bench/report.sh" "$results" "$tmp" > "$tmp/report.log" 2>&1; then
		echo "FAIL bench/report.sh does not run on docs/performance-results/:"; sed 's/^/  /' "$tmp/report.log"; fail=1
	elif ! diff -u "$doc" "$tmp/performance.md" > "$tmp/diff"; then
		echo "FAIL docs/performance.md is not bench/report.sh's output for docs/performance-results/ (rerun it):"
		head -40 "$tmp/diff" | sed 's/^/  /'; fail=1
	else
		echo "ok   docs/performance.md is bench/report.sh's output for docs/performance-results/"
	fi
else
	echo "FAIL docs/performance-results/ holds no run's results (bench/run.sh keeps them there)"; fail=1
fi
python3 - "$doc" "$top/bench/performance-notes.md" <<'PY' || fail=1
import sys
doc, notes = (open(p).read() for p in sys.argv[1:3])
if notes.strip() not in doc:
    print("FAIL docs/performance.md does not hold bench/performance-notes.md as it stands: rerun bench/report.sh")
    sys.exit(1)
print("ok   the notes are bench/performance-notes.md")
PY
for img in $(grep -o '([a-z-]*\.png)' "$doc" | tr -d '()'); do
    if [ -s "$top/docs/$img" ]; then echo "ok   docs/$img exists"; else echo "FAIL docs/$img is missing"; fail=1; fi
done
missed_rows=$(awk -F'|' '/^\| .*\*\*missed\*\*/ { print $2 }' "$doc" | wc -l)
missed_bullets=$(sed -n '/^## Targets missed/,$p' "$doc" | grep -c '^- \*\*')
if [ "$missed_rows" -eq "$missed_bullets" ]; then
    echo "ok   $missed_rows target(s) marked missed, $missed_bullets explained"
else
    echo "FAIL $missed_rows target(s) marked missed in the table, $missed_bullets in \"Targets missed\""; fail=1
fi
exit $fail
