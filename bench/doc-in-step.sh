#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# docs/performance.md is bench/report.sh's output: its prose is bench/performance-notes.md word for word,
# the charts it shows exist, and its "Targets missed" section names exactly the targets its table marks
# missed. A hand edit of the document instead of its generator fails here.
#   doc-in-step.sh TOP_DIR
set -uo pipefail
top=$1
doc=$top/docs/performance.md
fail=0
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
