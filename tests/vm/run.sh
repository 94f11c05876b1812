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
need=(linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils g++ make cmake
	libnl-3-dev libnl-genl-3-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev pkg-config)
missing=()
for p in "${need[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "test-vm: installing missing Debian packages: ${missing[*]}"
	SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
	export DEBIAN_FRONTEND=noninteractive
	$SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
	$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's kernel: the newest version with both an image and headers (never the running kernel's).
kver=
for d in /lib/modules/*; do
	v=${d##*/}
	[ -f "/boot/vmlinuz-$v" ] && [ -d "$d/build" ] && [ -f "$d/kernel/net/bridge/bridge.ko" ] && kver=$v
done
[ -n "$kver" ] || { echo "test-vm: no kernel with image, headers and bridge module under /lib/modules" >&2; exit 1; }
echo "test-vm: kernel $kver, $cpus CPUs, build in $out"

# ---- build ---------------------------------------------------------------------------------------------------------
make -s -C "$top/kernel_modules/lbd_core/linux" KDIR="/lib/modules/$kver/build" LBD_BUILD="$out/module" \
	LBD_NETLINK_UNIT=31 > "$out/module.log" 2>&1 || { cat "$out/module.log"; echo "test-vm: module build failed" >&2; exit 1; }
cp "$top/kernel_modules/lbd_core/lbd_core.cpp" "$out/lbd_core.built.cpp"   # the source the log lines refer to

# The same module for unit 48, which a mainline kernel does not have: its load must fail cleanly. Built
# alone, as on the device: the siblings' symbols come from their Module.symvers.
make -s -C "$top/kernel_modules/lbd_core/linux" KDIR="/lib/modules/$kver/build" LBD_BUILD="$out/module48" \
	LBD_NETLINK_UNIT=48 LBD_STANDINS= KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers" >> "$out/module.log" 2>&1 || { cat "$out/module.log"; echo "test-vm: module build failed" >&2; exit 1; }
if grep -i 'warning' "$out/module.log" | grep -v 'Skipping BTF' >&2; then
	echo "test-vm: the module build warns" >&2; exit 1
fi
g++ -std=gnu++17 -static -O2 -Wall -Wextra -Werror -Wshadow -I"$top/kernel_modules/lbd_core" -DNETLINK_LBD_CAP=31 \
	-o "$out/lbdvm" "$here/lbdvm.cpp"

# The daemon side: lbdctl's static build (tools/lbdctl).
cmake -S "$top/tools/lbdctl" -B "$out/lbdctl" -DCMAKE_BUILD_TYPE=Release > "$out/lbdctl.log" 2>&1 &&
	cmake --build "$out/lbdctl" --target lbdctl-static -j "$(nproc)" >> "$out/lbdctl.log" 2>&1 ||
	{ cat "$out/lbdctl.log"; echo "test-vm: lbdctl's static build failed" >&2; exit 1; }

# The ELF kernel inside the bzImage boots straight away (PVH) instead of decompressing itself first.
vmlinux=$out/vmlinux-$kver
if [ ! -s "$vmlinux" ]; then
	off=$(grep -obUaP '\xfd7zXZ\x00' "/boot/vmlinuz-$kver" | head -1 | cut -d: -f1 || true)
	if [ -n "$off" ]; then
		tail -c +$((off + 1)) "/boot/vmlinuz-$kver" | xz -dcq > "$vmlinux.tmp" 2>/dev/null || true
	fi
	if [ -s "$vmlinux.tmp" ] && [ "$(head -c 4 "$vmlinux.tmp" | od -An -c | tr -d ' ')" = '177ELF' ]; then
		mv "$vmlinux.tmp" "$vmlinux"
	else
		rm -f "$vmlinux.tmp"; vmlinux=/boot/vmlinuz-$kver
	fi
fi

# ---- initramfs -----------------------------------------------------------------------------------------------------
root=$out/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,mod,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/busybox"
for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth; do
	cp "/lib/modules/$kver/kernel/$m.ko" "$root/mod/"
done
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$root/mod/"
cp "$out/module48/lbd.ko" "$root/mod/lbd48.ko"
cp "$out/lbdvm" "$root/bin/"
cp "$out/lbdctl/lbdctl-static" "$root/bin/lbdctl"
cp "$here/init" "$here/scenarios.sh" "$root/"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

# ---- boot ---------------------------------------------------------------------------------------------------------------
rm -f "$out/console.log" "$out/results.log"
set +e
timeout 540 qemu-system-x86_64 -accel tcg -m 768 -smp "$cpus" -nodefaults -display none -no-reboot \
	-kernel "$vmlinux" -initrd "$out/initramfs.gz" \
	-append "console=ttyS0 panic=-1 panic_on_warn=1 softlockup_panic=1 oops=panic$only" \
	-serial "file:$out/console.log" -serial "file:$out/results.log"
qemu_rc=$?
set -e

# ---- results ------------------------------------------------------------------------------------------------------------
passed=0 failed=0
touch "$out/results.log" "$out/console.log"
tr -d '\r' < "$out/results.log" > "$out/results.txt"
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

trouble=$(grep -E 'BUG|WARNING|Oops|soft lockup|Kernel panic|Call Trace|general protection' "$out/console.log" | head -10 || true)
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
