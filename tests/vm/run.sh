#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs the real module in a VM: Debian's own kernel under qemu (software emulation), a busybox initramfs
# with the bridge modules, our three modules and the static test programs, and the scenarios of
# scenarios.sh. Prints one "PASS: name" / "FAIL: name" line per test and a closing "N passed, N failed";
# exits non-zero on any failure. Any BUG, WARNING, Oops, soft lockup or panic in the kernel log fails the
# run, and so does a line of the module that no test expected.
#
#   tests/vm/run.sh [-o BUILD_DIR] [-s CPUS] [-t TEST,TEST...] [-k KERNEL_DIR | -d SERIES-FLAVOUR] [-T SECONDS]
#                   [-e VAR=VALUE...] [-l LBDCTL_BUILD_DIR | -L LBDCTL_STATIC] [-a PARAMETER...] [-m MEGABYTES]
#   -t: only these guest tests, in order; -k: boot our own kernel build (tests/vm/debug-kernel/build.sh) instead
#   of Debian's installed one; -d: boot another of Debian's kernels, e.g. 6.12-amd64 or 6.12-rt-amd64 (its
#   packages downloaded into BUILD_DIR/kernel, not installed); -T: the time the guest may take (540 s); -e: a
#   variable for the scenarios (the kernel command line passes it to /init), e.g. -e CYCLES=100; -l: lbdctl's
#   static build in this directory (BUILD_DIR/lbdctl by default), shared with another run: it builds only what
#   changed, one run at a time; -L: that program already built (make lbdctl's); -a: a kernel parameter, after the usual ones (so it wins over them), e.g.
#   -a kmemleak=off; -m: the guest's memory (768 MB).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/vm
cpus=4
only=
own=
debian=
secs=540
vars=
lbdctl_build=
lbdctl_static=
params=
mem=768
while getopts "o:s:t:k:d:T:e:l:L:a:m:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	s) cpus=$OPTARG ;;
	t) only=" lbdtests=$OPTARG" ;;
	k) own=$OPTARG ;;
	d) debian=$OPTARG ;;
	T) secs=$OPTARG ;;
	e) vars="$vars lbdenv.$OPTARG" ;;
	l) lbdctl_build=$OPTARG ;;
	L) lbdctl_static=$OPTARG ;;
	a) params="$params $OPTARG" ;;
	m) mem=$OPTARG ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-s CPUS] [-t TEST,...] [-k KERNEL_DIR | -d SERIES-FLAVOUR] [-T SECONDS] [-e VAR=VALUE] [-l DIR | -L FILE] [-a PARAMETER] [-m MEGABYTES]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"

# ---- what the run needs, from Debian's packages ---------------------------------------------------------------
. "$top/scripts/vm.sh"
vm_phase test-vm "packages: Debian's kernel and headers, qemu, busybox, the compilers and libraries"
vm_need_packages test-vm linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils \
	g++ make cmake libnl-3-dev libnl-genl-3-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev pkg-config python3-jsonschema
# Headers that carry vmlinux (6.12's) make BTF for every module: pahole, from dwarves.
[ -z "$debian" ] || vm_need_packages test-vm dwarves

# shellcheck disable=SC2034  # vm_own is read by scripts/vm.sh's functions
if [ -n "$debian" ]; then
	vm_phase test-vm "packages: Debian's $debian kernel, image and headers (downloaded once into $out/kernel)"
	vm_debian_kernel test-vm "$debian" "$out/kernel" > /dev/null || exit 1
	own=$out/kernel
fi
if [ -n "$own" ]; then vm_own=$(cd "$own" && pwd); kver=$(vm_own_release); else kver=$(vm_kernel) || { echo "test-vm: no kernel with image, headers and bridge module under /lib/modules" >&2; exit 1; }; fi
echo "test-vm: kernel $kver, $cpus CPUs ($vm_accel), build in $out"

# ---- build ---------------------------------------------------------------------------------------------------------
vm_phase test-vm "build: the module for units 31 and 48, lbdvm, lbdctl-static (logs: $out/module.log, $out/lbdctl.log)"
: > "$out/module.log"
vm_logged "$out/module.log" "test-vm: module build failed" vm_make_module "$kver" "$out/module" 31
cp "$top/kernel_modules/lbd_core/lbd_core.cpp" "$out/lbd_core.built.cpp"   # the source the log lines refer to
built_version=$("$top/scripts/version")

# The same module for unit 48, which a mainline kernel does not have: its load must fail cleanly. Built
# alone, as on the device: the siblings' symbols come from their Module.symvers.
vm_logged "$out/module.log" "test-vm: module build failed" vm_make_module "$kver" "$out/module48" 48 \
	LBD_STANDINS= KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers"
# The test fixture that holds lbd's first report (tests/vm/hold/), built out of the source tree.
rm -rf "$out/hold" && mkdir -p "$out/hold" && cp "$here/hold/lbdtest_hold.c" "$here/hold/Kbuild" "$out/hold/"
vm_logged "$out/module.log" "test-vm: module build failed" make -s -C "$(vm_kdir "$kver")" M="$out/hold" modules
if grep -i 'warning' "$out/module.log" | grep -v 'Skipping BTF' >&2; then
	echo "test-vm: the module build warns" >&2; exit 1
fi
vm_static_cxx "$out/lbdvm" "$here/lbdvm.cpp"

# The daemon side: lbdctl's static build (tools/lbdctl), under a lock when another run shares it, or the one
# given (its debug information left out of the guest).
: > "$out/lbdctl.log"
if [ -n "$lbdctl_static" ]; then
	vm_logged "$out/lbdctl.log" "test-vm: no lbdctl-static at $lbdctl_static" \
		strip --strip-debug -o "$out/lbdctl-static" "$lbdctl_static"
else
	lbdctl_build=${lbdctl_build:-$out/lbdctl}
	mkdir -p "$lbdctl_build"
	vm_logged "$out/lbdctl.log" "test-vm: lbdctl's static build failed" flock "$lbdctl_build/.lock" \
		sh -c 'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release && cmake --build "$2" --target lbdctl-static -j "$3" &&
			cp "$2/lbdctl-static" "$4"' sh "$top/tools/lbdctl" "$lbdctl_build" "$(nproc)" "$out/lbdctl-static"
fi

vmlinux=$(vm_vmlinux "$kver" "$out")

# ---- initramfs -----------------------------------------------------------------------------------------------------
root=$out/initramfs
vm_initramfs_base "$root" "$kver"
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$root/mod/"
cp "$out/module48/lbd.ko" "$root/mod/lbd48.ko"
cp "$out/hold/lbdtest_hold.ko" "$root/mod/"
cp "$out/lbdvm" "$root/bin/"
cp "$out/lbdctl-static" "$root/bin/lbdctl"
cp "$here/init" "$here/scenarios.sh" "$root/"
chmod +x "$root/init"
vm_initramfs_pack "$root" "$out/initramfs.gz"

# ---- boot ---------------------------------------------------------------------------------------------------------------
vm_phase test-vm "boot: qemu, software emulation ($vm_accel), at most $secs s (console: $out/console.log)"
qemu_rc=0
# KCSAN ends its every report with the panic_on_warn check: one data race anywhere in the kernel would end
# the VM, so on a KCSAN kernel warnings do not panic (every report and warning is still read from the log).
kconfig=$(vm_kdir "$kver")/.config
kcsan=; grep -q '^CONFIG_KCSAN=y' "$kconfig" 2>/dev/null && kcsan=y
[ -z "$kcsan" ] || params=" panic_on_warn=0$params"
vm_boot "$secs" "$vmlinux" "$out/initramfs.gz" "$out" \
	"console=ttyS0 panic=-1 panic_on_warn=1 softlockup_panic=1 oops=panic$params$only$vars" -m "$mem" -smp "$cpus" || qemu_rc=$?

# ---- results ------------------------------------------------------------------------------------------------------------
vm_phase test-vm "results (qemu exit status $qemu_rc)"
passed=0 failed=0
vm_results "$out"
vm_count_results "$out/results.txt"

# lbdctl's JSON from the real module, against its schema (tests/json/check.py, python3-jsonschema); typical_road
# prints it, and a run of chosen tests without it says so.
sed -n 's/^json: //p' "$out/results.txt" > "$out/lbdctl.jsonl"
if [ -n "$only" ] && [[ ,${only#*=}, != *,typical_road,* ]]; then
	echo "SKIP: lbdctl_json_matches_its_schema: typical_road, which prints lbdctl's JSON, is not among the tests (-t)"
else
	r=1; python3 "$top/tests/json/check.py" "$top/tools/lbdctl/lbdctl.schema.json" "$out/lbdctl.jsonl" > "$out/json.log" 2>&1 && r=0
	host_test lbdctl_json_matches_its_schema $r "$(cat "$out/json.log")"
fi


deps=$(modinfo -F depends "$out/module/lbd.ko")
lic=$(modinfo -F license "$out/module/lbd.ko")
name=$(modinfo -F name "$out/module/lbd.ko")
ver=$(modinfo -F version "$out/module/lbd.ko")
units="$(modinfo -F netlink_unit "$out/module/lbd.ko") $(modinfo -F netlink_unit "$out/module48/lbd.ko")"
parm=$(modinfo -F parm "$out/module/lbd.ko")
r=1; [[ ",$deps," == *",adminnet,"* && ",$deps," == *",lanmux,"* && $lic == GPL && $name == lbd &&
	$ver == "$built_version" && $units == "31 48" && $parm == "netlink_unit:"*"(default 31) (int)" ]] && r=0
host_test module_metadata $r "name=$name license=$lic depends=$deps version=$ver (built: $built_version) netlink units=$units parm=$parm"

# On a kernel with the compile-time checkers, the C++ core carries their calls as its C objects do.
if grep -qE '^CONFIG_(KASAN|UBSAN|KCOV|KCSAN)=y' "$kconfig" 2>/dev/null; then
	want='' missing=''
	grep -q '^CONFIG_KASAN=y' "$kconfig" && want="$want __asan_(report_)?load __asan_(report_)?store"
	grep -q '^CONFIG_UBSAN=y' "$kconfig" && want="$want __ubsan_handle_"
	grep -q '^CONFIG_KCOV_INSTRUMENT_ALL=y' "$kconfig" && want="$want __sanitizer_cov_trace_pc"
	grep -q '^CONFIG_KCSAN=y' "$kconfig" && want="$want __tsan_(unaligned_)?read __tsan_(unaligned_)?write __tsan_atomic"
	for w in $want; do nm -u "$out/module/lbd_core.o" | grep -Eq " $w" || missing="$missing $w"; done
	r=1; [ -z "$missing" ] && r=0
	host_test core_instrumented $r "lbd_core.o calls none of:$missing"
fi

# On a KCSAN kernel: no data race that involves our modules; the kernel's own races are listed, and taken
# out of the log that the usual checks read (tests/vm/kcsan_reports.py).
if [ -n "$kcsan" ]; then
	python3 "$here/kcsan_reports.py" "$out/console.log" "$out/console.rest.log" > "$out/kcsan.txt"
	sed 's/^/# /' "$out/kcsan.txt"
	r=1; grep -q '^kcsan reports=[0-9]* ours=0$' "$out/kcsan.txt" && r=0
	host_test kcsan_no_race_in_our_modules $r "$(grep '^ours: ' "$out/kcsan.txt")"
	grep -q 'kcsan: selftest: .* passed' "$out/console.log" && r=0 || r=1
	host_test kcsan_selftest_passed $r "$(grep -m3 'kcsan' "$out/console.log")"
fi

vm_host_checks "$out" "$qemu_rc" "$out/console.${kcsan:+rest.}log"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
