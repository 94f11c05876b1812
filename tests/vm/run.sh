#!/usr/bin/env bash
# Runs the real module in a VM: Debian's own kernel under qemu (software emulation), a busybox initramfs
# with the bridge modules, our three modules and the static test programs, and the scenarios of
# scenarios.sh. Prints one "PASS: name" / "FAIL: name" line per test and a closing "N passed, N failed";
# exits non-zero on any failure. Any BUG, WARNING, Oops, soft lockup or panic in the kernel log fails the
# run, and so does a line of the module that no test expected.
#
#   tests/vm/run.sh [-o BUILD_DIR] [-s CPUS] [-t TEST,TEST...]   (-t: only these guest tests, in order)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/vm
cpus=4
only=
while getopts "o:s:t:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	s) cpus=$OPTARG ;;
	t) only=" lbdtests=$OPTARG" ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-s CPUS]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"

# ---- what the run needs, from Debian's packages ---------------------------------------------------------------
. "$here/lib.sh"
vm_need_packages test-vm linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils \
	g++ make cmake libnl-3-dev libnl-genl-3-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev pkg-config

kver=$(vm_kernel) || { echo "test-vm: no kernel with image, headers and bridge module under /lib/modules" >&2; exit 1; }
echo "test-vm: kernel $kver, $cpus CPUs, build in $out"

# ---- build ---------------------------------------------------------------------------------------------------------
: > "$out/module.log"
vm_logged "$out/module.log" "test-vm: module build failed" vm_make_module "$kver" "$out/module" 31
cp "$top/kernel_modules/lbd_core/lbd_core.cpp" "$out/lbd_core.built.cpp"   # the source the log lines refer to

# The same module for unit 48, which a mainline kernel does not have: its load must fail cleanly. Built
# alone, as on the device: the siblings' symbols come from their Module.symvers.
vm_logged "$out/module.log" "test-vm: module build failed" vm_make_module "$kver" "$out/module48" 48 \
	LBD_STANDINS= KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers"
if grep -i 'warning' "$out/module.log" | grep -v 'Skipping BTF' >&2; then
	echo "test-vm: the module build warns" >&2; exit 1
fi
vm_static_cxx "$out/lbdvm" "$here/lbdvm.cpp"

# The daemon side: lbdctl's static build (tools/lbdctl).
: > "$out/lbdctl.log"
vm_logged "$out/lbdctl.log" "test-vm: lbdctl's static build failed" \
	cmake -S "$top/tools/lbdctl" -B "$out/lbdctl" -DCMAKE_BUILD_TYPE=Release
vm_logged "$out/lbdctl.log" "test-vm: lbdctl's static build failed" \
	cmake --build "$out/lbdctl" --target lbdctl-static -j "$(nproc)"

vmlinux=$(vm_vmlinux "$kver" "$out")

# ---- initramfs -----------------------------------------------------------------------------------------------------
root=$out/initramfs
vm_initramfs_base "$root" "$kver"
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$root/mod/"
cp "$out/module48/lbd.ko" "$root/mod/lbd48.ko"
cp "$out/lbdvm" "$root/bin/"
cp "$out/lbdctl/lbdctl-static" "$root/bin/lbdctl"
cp "$here/init" "$here/scenarios.sh" "$root/"
chmod +x "$root/init"
vm_initramfs_pack "$root" "$out/initramfs.gz"

# ---- boot ---------------------------------------------------------------------------------------------------------------
qemu_rc=0
vm_boot 540 "$vmlinux" "$out/initramfs.gz" "$out" \
	"console=ttyS0 panic=-1 panic_on_warn=1 softlockup_panic=1 oops=panic$only" -m 768 -smp "$cpus" || qemu_rc=$?

# ---- results ------------------------------------------------------------------------------------------------------------
passed=0 failed=0
vm_results "$out"
while IFS= read -r line; do
	case $line in
	"PASS: "*) passed=$((passed + 1)); echo "$line" ;;
	"FAIL: "*) failed=$((failed + 1)); echo "$line" ;;
	*) echo "$line" ;;
	esac
done < "$out/results.txt"

host_test() { # name, condition already evaluated as $2 (0 = pass), diagnostics in $3
	if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASS: $1"; else failed=$((failed + 1)); echo "FAIL: $1"; [ -n "${3:-}" ] && echo "$3" | sed 's/^/# /'; fi
}

deps=$(modinfo -F depends "$out/module/lbd.ko")
lic=$(modinfo -F license "$out/module/lbd.ko")
name=$(modinfo -F name "$out/module/lbd.ko")
r=1; [[ ",$deps," == *",adminnet,"* && ",$deps," == *",lanmux,"* && $lic == GPL && $name == lbd ]] && r=0
host_test module_metadata $r "name=$name license=$lic depends=$deps"

r=1; [ $qemu_rc -eq 0 ] && grep -q '^guest: done' "$out/results.txt" && r=0
host_test vm_ran_to_the_end $r "qemu exit status $qemu_rc; console tail:
$(tail -5 "$out/console.log")"

trouble=$(vm_kernel_trouble "$out/console.log")
r=1; [ -z "$trouble" ] && r=0
host_test kernel_log_clean $r "$trouble"

# Every line of the module in the whole console log was expected by a test.
ours=$(grep -c '<lbd_core>' "$out/console.log" || true)
expected=$(sed -n 's/^ourlines: //p' "$out/results.txt")
r=1; [ -n "$expected" ] && [ "$ours" -eq "$expected" ] && r=0
host_test no_unexpected_module_lines $r "module lines in the console log: $ours, expected by the tests: ${expected:-none}"

# Each of the module's lines names the function and the source line of the call that logged it, and its
# text is that call's format filled in.
src=$out/lbd_core.built.cpp
bad=
while IFS= read -r l; do
	n=$(printf '%s\n' "$l" | sed -E 's/^<lbd_core>\[error\][a-z_]+\(\): ([0-9]+)  -> .*$/\1/')
	text=${l#*  -> }
	fmt=
	case $n in '' | *[!0-9]*) ;; *) fmt=$(sed -n "${n}s/.*LBD_ERROR(\"\([^\"]*\)\".*/\1/p" "$src") ;; esac
	re=$(printf '%s' "$fmt" | sed -e 's/[][\.*^$(){}+?|]/\\&/g' -e 's/%d/-?[0-9]+/g')
	func=$(printf '%s\n' "$l" | sed -E 's/^<lbd_core>\[error\]([a-z_]+)\(.*$/\1/')
	# The function whose definition (at the start of a line) comes last before the call.
	def=$(awk -v n="${n:-0}" 'NR < n && /^[A-Za-z_].*\(/ && !/;[ \t]*$/ { d = $0 } NR == n { print d; exit }' "$src")
	if [ -z "$fmt" ] || ! printf '%s\n' "$text" | grep -Eqx -- "$re" ||
		! printf '%s\n' "$def" | grep -Eq "[ *]$func\("; then
		bad="$bad$l (source line $n: ${fmt:-no log call}, in: $def)"$'\n'
	fi
done < <(grep -o '<lbd_core>.*' "$out/console.log" | tr -d '\r' | sort -u)
r=1; [ -z "$bad" ] && [ "$ours" -gt 0 ] && r=0
host_test module_lines_name_their_source_line $r "$bad"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
