#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# make bench: every figure of docs/performance.md, from one run.
#   1. lbd_bench: ns per frame for each hook on each kind of frame and for the floor (a do-nothing hook
#      through the same hosted call path), repetitions interleaved at random, medians;
#   2. callgrind: instructions per frame for the same cases (lbd_bench_icount, one valgrind run per case);
#   3. the VM: frames per second across the bridge (untagged, QinQ, another device's 0x9900 frames) and sent
#      by the device (tagged) with no module, with do-nothing hooks, with the lower bound (one EtherType
#      compare per hook, through one tag), with lbd enabled, with lbd disabled and with the nft rule, and
#      the SEND_PKT-to-report latency (bench/vm/run.sh, guest clock counting instructions); the same on
#      Debian's mipsel kernel (6.1) in qemu-system-mipsel (bench/vm/run-mips.sh);
#   4. docs/performance.md, docs/performance.png and docs/performance-vm.png (gnuplot), and the run's raw
#      results in docs/performance-results/, from which bench/doc-in-step.sh regenerates the document.
#
#   With -k KIT (the Linux 4.4 kit, LBD_K44): the same VM figures on the device's kernel in
#   qemu-system-mipsel (bench/vm/run-mips.sh -k, the guest's clock counting instructions), in the same run.
#
#   bench/run.sh [-b BUILD_DIR] [--no-vm] [-k KIT]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$top/build/bench
vm=1
kit=
while [ $# -gt 0 ]; do
	case $1 in
	-k) kit=$2; shift 2 ;;
	-b) build=$2; shift 2 ;;
	--no-vm) vm=0; shift ;;
	*) echo "usage: $0 [-b BUILD_DIR] [--no-vm] [-k KIT]" >&2; exit 2 ;;
	esac
done
out=$build/results
rm -rf "$out"
mkdir -p "$out"
{
	echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
	echo "cores: $(nproc)"
	echo "kernel: $(uname -srm)"
	echo "compiler: $(g++ --version | head -1)"
	echo "when: $(date -u '+%Y-%m-%d %H:%M UTC')"
} > "$out/machine.txt"

# ---- what the benchmarks need (the lines of scripts/packages.txt marked bench) ------------------------------
"$top/scripts/install-deps" bench

# ---- 1. hook timings ----------------------------------------------------------------------------------------
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLBD_LOAD_POINTS=OFF > "$out/cmake.log"
cmake --build "$build" -j "$(nproc)" --target lbd_bench lbd_bench_icount > "$out/build.log"
bin=$build/bench
echo "bench: hook timings (lbd_bench)"
"$bin/lbd_bench" --benchmark_repetitions=10 --benchmark_min_time=0.1 \
	--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
	--table="$out/hooks.tsv" > "$out/lbd_bench.txt"
sed -n '/^case /,$p' "$out/lbd_bench.txt"

# ---- 2. instruction counts ------------------------------------------------------------------------------------
# Per case: the whole path per frame (icount_<case>), and the hook function alone (the module's own work).
echo "bench: instruction counts (callgrind)"
frames=20000
printf 'id\tpath_ir\thook_ir\n' > "$out/icount.tsv"
for id in $(tail -n +2 "$out/hooks.tsv" | cut -f1); do
	case $id in
	floor) fn=floor_hook ;;
	pre_*) fn=lbd_hook ;;
	out_*) fn=lbd_out_hook ;;
	post_*) fn=lbd_post_routing_hook ;;
	esac
	cg=$out/callgrind.$id
	valgrind --tool=callgrind --callgrind-out-file="$cg" --collect-atstart=no --toggle-collect='*icount_*' \
		"$bin/lbd_bench_icount" "$frames" "$id" > "$out/icount.$id.log" 2>&1 ||
		{ cat "$out/icount.$id.log"; echo "bench: callgrind run of $id failed" >&2; exit 1; }
	callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$cg" > "$cg.txt"
	awk -v id="$id" -v fn="$fn" -v frames="$frames" '
		# "N (P%)  file:function [object]": the largest inclusive count of each function
		/\[/ {
			n = $1; gsub(",", "", n)
			if (index($0, "icount_" id "(") && n + 0 > path) path = n + 0
			if ($0 ~ (":(lbdbench::\\(anonymous namespace\\)::)?" fn "[( ]") && n + 0 > hook) hook = n + 0
		}
		END { printf "%s\t%.1f\t%.1f\n", id, path / frames, hook / frames }' "$cg.txt" >> "$out/icount.tsv"
done
column -t "$out/icount.tsv"

# ---- 3. the VM ------------------------------------------------------------------------------------------------
if [ $vm -eq 1 ]; then
	# A VM that does not run to its end is left out of the document, which says so; the run goes on.
	vm_figures() { # RESULT_FILE BUILD_DIR COMMAND...
		local to=$1 dir=$2
		shift 2
		if "$@"; then
			cp "$dir/results.txt" "$to"
		else
			echo "bench: $(basename "$to" .txt): the VM did not run to its end; left out (console: $dir/console.log)" >&2
			echo "missing: the VM did not run to its end in this run (bench/vm/$(basename "$1") failed)" > "$to"
		fi
	}
	echo "bench: kernel figures in the VM (software emulation; takes a few minutes)"
	vm_figures "$out/vm.txt" "$build/vm" "$top/bench/vm/run.sh" -o "$build/vm" -s 1 -f 200000 -r 3 -l 20 -i
	echo "bench: kernel figures in the mipsel 6.1 VM (Debian's mipsel kernel; a few minutes)"
	vm_figures "$out/vmmips.txt" "$build/vm-mips" "$top/bench/vm/run-mips.sh" -o "$build/vm-mips" -f 100000 -r 3 -l 20
	if [ -n "$kit" ]; then
		echo "bench: kernel figures in the 4.4 MIPS VM (the kit's kernel; a few minutes)"
		vm_figures "$out/vm44.txt" "$build/vm-44" "$top/bench/vm/run-mips.sh" -k "$kit" -o "$build/vm-44" -f 100000 -r 3 -l 20
	else
		: > "$out/vm44.txt"
		echo "bench: no 4.4 MIPS VM figures: they need the 4.4 kit (make bench LBD_K44=<tree, its tarball, or a directory holding it>)"
	fi
else
	: > "$out/vm.txt"; : > "$out/vmmips.txt"; : > "$out/vm44.txt"
fi

# ---- 4. the report -----------------------------------------------------------------------------------------------
"$here/report.sh" "$out" "$top/docs"
rm -rf "$top/docs/performance-results"
mkdir -p "$top/docs/performance-results"
cp "$out"/{machine.txt,hooks.tsv,icount.tsv,vm.txt,vmmips.txt,vm44.txt} "$top/docs/performance-results/"
echo "bench: wrote docs/performance.md, docs/performance.png, docs/performance-vm.png and docs/performance-results/"
