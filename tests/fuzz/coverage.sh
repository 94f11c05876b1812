#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-only
# How much of the module core the fuzzers' corpora reach: builds both fuzzers with source-based coverage
# (clang's -fprofile-instr-generate) in BUILD_DIR, runs every input of the given corpus directories once, and
# prints llvm-cov's report for lbd_core.cpp (regions, functions, lines, branches).
#
#   tests/fuzz/coverage.sh -b BUILD_DIR CONTROL_CORPUS_DIR... -- HOOKS_CORPUS_DIR...
#
# libFuzzer's own "cov:" figure counts edges in everything instrumented (the hosted kernel and the fuzzer
# too); this report is the core's alone.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=""
while getopts "b:" opt; do
	case $opt in
	b) build=$OPTARG ;;
	*) exit 2 ;;
	esac
done
shift $((OPTIND - 1))
[ -n "$build" ] || { echo "usage: $0 -b BUILD_DIR CONTROL_DIR... -- HOOKS_DIR..." >&2; exit 2; }
control=()
hooks=()
side=control
for d in "$@"; do
	if [ "$d" = "--" ]; then side=hooks; continue; fi
	if [ $side = control ]; then control+=("$d"); else hooks+=("$d"); fi
done

cov="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLBD_FUZZ=ON -DLBD_SANITIZE=address \
	-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	-DCMAKE_CXX_FLAGS="$cov" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >"$build.configure.log"
cmake --build "$build" -j "$(nproc)" --target lbd_fuzz_control lbd_fuzz_hooks >"$build.build.log"

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
LLVM_PROFILE_FILE="$build/profiles/control.profraw" "$build/tests/fuzz/lbd_fuzz_control" -runs=0 \
	-artifact_prefix="$build/profiles/" "${control[@]}" >"$build/profiles/control.log" 2>&1
LLVM_PROFILE_FILE="$build/profiles/hooks.profraw" "$build/tests/fuzz/lbd_fuzz_hooks" -runs=0 \
	-artifact_prefix="$build/profiles/" "${hooks[@]}" >"$build/profiles/hooks.log" 2>&1
llvm-profdata-14 merge -o "$build/profiles/all.profdata" "$build/profiles/control.profraw" "$build/profiles/hooks.profraw"
core=$root/kernel_modules/lbd_core/lbd_core.cpp
for f in control hooks; do
	llvm-profdata-14 merge -o "$build/profiles/$f.profdata" "$build/profiles/$f.profraw"
	echo "--- lbd_core.cpp, $f corpus alone"
	llvm-cov-14 report "$build/tests/fuzz/lbd_fuzz_$f" -instr-profile="$build/profiles/$f.profdata" "$core" | tail -1
done
echo "--- lbd_core.cpp, both corpora (columns: regions, missed, cover; functions ...; lines ...; branches ...)"
llvm-cov-14 report "$build/tests/fuzz/lbd_fuzz_control" -object "$build/tests/fuzz/lbd_fuzz_hooks" \
	-instr-profile="$build/profiles/all.profdata" "$core" | tail -1
