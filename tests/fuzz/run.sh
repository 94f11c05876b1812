#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs the libFuzzer targets side by side, each for a set time, and prints one line of figures per fuzzer
# and a closing "fuzz: N passed, N failed" line.
#
#   tests/fuzz/run.sh -b BUILD_DIR -t SECONDS [-w WORK_DIR] [-f] [-j PROCESSES]
#
# -j: the fuzzing processes of all the fuzzers together (1 by default: one process each); with more, each
# fuzzer gets an equal share and runs in libFuzzer's fork mode (-fork=N: that many child processes fuzzing
# the shared corpus, merged as they go; the first fault stops the fuzzer).
# Each fuzzer first replays its committed seeds (tests/fuzz/corpus/NAME), then fuzzes from them and from
# its working corpus WORK_DIR/corpus-NAME, which keeps growing from run to run (make fuzz). With -f the
# working corpus starts empty (make test-fuzz: the same short run on every machine). A failing input is
# kept as WORK_DIR/artifacts/NAME-crash-...; replay it with BUILD_DIR/tests/fuzz/lbd_fuzz_NAME FILE.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=""
seconds=30
work=""
fresh=0
procs=1
while getopts "b:t:w:fj:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	t) seconds=$OPTARG ;;
	w) work=$OPTARG ;;
	f) fresh=1 ;;
	j) procs=$OPTARG ;;
	*) echo "usage: $0 -b BUILD_DIR -t SECONDS [-w WORK_DIR] [-f] [-j PROCESSES]" >&2; exit 2 ;;
	esac
done
[ -n "$build" ] || { echo "$0: -b BUILD_DIR is needed" >&2; exit 2; }
work=${work:-$build/fuzz-work}
fuzzers="control hooks"
nfuzzers=$(echo $fuzzers | wc -w)
forks=$((procs / nfuzzers))
[ "$forks" -ge 1 ] || forks=1
fork_opt=
[ "$procs" -gt 1 ] && fork_opt=-fork=$forks

mkdir -p "$work/artifacts"

run_one() {
	local name=$1 bin=$build/tests/fuzz/lbd_fuzz_$1 seeds=$here/corpus/$1
	local corpus=$work/corpus-$1 log=$work/$1.log
	[ "$fresh" = 1 ] && rm -rf "$corpus"
	mkdir -p "$corpus"
	if [ ! -x "$bin" ]; then
		echo "missing $bin" >"$log"
		return 1
	fi
	# The seeds alone, each once: every committed input must pass as it stands.
	if ! "$bin" -runs=0 -artifact_prefix="$work/artifacts/$name-seed-" "$seeds" >"$log" 2>&1; then
		return 1
	fi
	"$bin" $fork_opt -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
		-artifact_prefix="$work/artifacts/$name-" "$corpus" "$seeds" >>"$log" 2>&1
}

declare -A pid
start=$(date +%s)
for f in $fuzzers; do
	run_one "$f" &
	pid[$f]=$!
done

passed=0
failed=0
for f in $fuzzers; do
	log=$work/$f.log
	if wait "${pid[$f]}"; then
		if [ -z "$fork_opt" ]; then
			# The last status line: "#RUNS DONE cov: EDGES ft: FEATURES corp: INPUTS/SIZE ..."
			done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
			runs=$(awk '/stat::number_of_executed_units:/ {n = $2} END {print n}' "$log")
			corp=$(echo "$done_line" | sed -n 's/.* corp: \([0-9]*\/[^ ]*\).*/\1/p')
			rss=$(awk '/stat::peak_rss_mb:/ {n = $2} END {print n}' "$log")
			rss=", peak rss ${rss:-?} MB"
		else
			# Fork mode: the parent's last line, "#RUNS: cov: EDGES ft: FEATURES corp: INPUTS exec/s ...",
			# counts the executions of every child; the corpus is the merged one in the working directory.
			done_line=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1)
			runs=$(echo "$done_line" | sed -n 's/^#\([0-9]*\):.*/\1/p')
			corp="$(find "$work/corpus-$f" -type f | wc -l)/$(du -sb "$work/corpus-$f" | cut -f1)b"
			rss=
		fi
		cov=$(echo "$done_line" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
		ft=$(echo "$done_line" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
		n=1; [ -n "$fork_opt" ] && n=$forks
		echo "fuzz: $f passed: ${runs:-?} runs in ${seconds} s, $n process$([ $n -gt 1 ] && echo es)," \
			"cov ${cov:-?} edges, ft ${ft:-?} features, corpus ${corp:-?} (inputs/bytes)$rss"
		passed=$((passed + 1))
	else
		echo "fuzz: $f FAILED (log: $log)"
		grep -E 'invariant violated|ERROR: |runtime error|SUMMARY|Test unit written|missing' "$log" | head -8 | sed 's/^/  /'
		failed=$((failed + 1))
	fi
done
echo "fuzz: $((passed + failed)) fuzzers in $(( $(date +%s) - start )) s"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
