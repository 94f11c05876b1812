#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs the real module on little-endian MIPS32r2: Debian's own mipsel kernel for the Malta board under
# qemu-system-mipsel (software emulation, one CPU), with lbd.ko and the stand-ins built through our Kbuild
# with ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- against Debian's mipsel headers. The guest runs the
# scenarios of tests/vm/scenarios.sh (the typical road through lbdvm's netlink client instead of lbdctl).
# Prints one "PASS: name" / "FAIL: name" line per test and a closing "N passed, N failed"; exits non-zero
# on any failure.
#
# The mipsel packages (kernel image, headers, kbuild, busybox-static) are downloaded with apt into the
# build directory and unpacked there, with a private apt state: nothing of the foreign architecture is
# installed on this machine and its apt configuration is not changed. The kbuild host tools in them
# (fixdep, modpost, genksyms, recordmcount) are mipsel programs; they run through qemu-user (qemu-mipsel).
#
#   tests/vm-mips/run.sh [-o BUILD_DIR] [-t TEST,TEST...]   (-t: only these guest tests, in order)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/vm-mips
only=
while getopts "o:t:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	t) only=" lbdtests=$OPTARG" ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-t TEST,...]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
. "$top/tests/vm/lib.sh"

# ---- what the run needs on this machine, from Debian's packages ------------------------------------------------
vm_phase test-vm-mips "packages: qemu for mipsel, the cross compiler"
vm_need_packages test-vm-mips qemu-system-mips qemu-user gcc-mipsel-linux-gnu g++-mipsel-linux-gnu \
	binutils-mipsel-linux-gnu kmod cpio make gzip

# ---- Debian's mipsel kernel, headers, kbuild and busybox, unpacked into the build directory ---------------------
vm_phase test-vm-mips "packages: Debian's mipsel kernel, headers, kbuild and busybox (downloaded once into $out)"
apt_dir=$out/apt
root=$out/root
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$out/debs"
apto=(-q -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Architecture=mipsel
	-o APT::Architectures::=mipsel -o APT::Sandbox::User=root)
kpkg=
[ -f "$root/.ready" ] && kpkg=$(cat "$root/.ready")
if [ -z "$kpkg" ]; then
	echo "test-vm-mips: downloading Debian's mipsel kernel packages"
	apt-get "${apto[@]}" update > "$out/apt.log" 2>&1 || { cat "$out/apt.log"; exit 1; }
	kpkg=$(apt-cache "${apto[@]}" depends linux-image-4kc-malta | sed -n 's/^ *Depends: \(linux-image-[0-9].*-4kc-malta\)$/\1/p' | head -1)
	[ -n "$kpkg" ] || { echo "test-vm-mips: no linux-image-*-4kc-malta for mipsel" >&2; exit 1; }
	hpkg=${kpkg/linux-image-/linux-headers-}
	deps=$(apt-cache "${apto[@]}" depends "$hpkg")
	common=$(printf '%s\n' "$deps" | sed -n 's/^ *Depends: \(linux-headers-.*-common\)$/\1/p' | head -1)
	kbuild=$(printf '%s\n' "$deps" | sed -n 's/^ *Depends: \(linux-kbuild-.*\)$/\1/p' | head -1)
	rm -rf "$out/debs" "$root"
	mkdir -p "$out/debs" "$root"
	(cd "$out/debs" && apt-get "${apto[@]}" download "$kpkg" "$hpkg" "$common" "$kbuild" busybox-static) \
		>> "$out/apt.log" 2>&1 || { cat "$out/apt.log"; exit 1; }
	for f in "$out"/debs/*.deb; do dpkg-deb -x "$f" "$root"; done
	# The kbuild tools are mipsel executables: each becomes a script that runs it under qemu-mipsel.
	while IFS= read -r f; do
		if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
			mv "$f" "$f.mipsel"
			printf '#!/bin/sh\nexec qemu-mipsel -L /usr/mipsel-linux-gnu "$0.mipsel" "$@"\n' > "$f"
			chmod +x "$f"
		fi
	done < <(find "$root/usr/lib/$kbuild" -type f ! -name '*.mipsel')
	# Debian's modpost picks modpost.real-<lsb|msb>-<32|64> from argv[0], which qemu-user changes; every
	# object here is 32-bit little-endian.
	printf '#!/bin/sh\nexec "$0.real-lsb-32" "$@"\n' > "$root/usr/lib/$kbuild/scripts/mod/modpost"
	# The headers' Makefile includes the common part by its installed path.
	sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/$hpkg/Makefile"
	echo "$kpkg" > "$root/.ready"
fi
kver=${kpkg#linux-image-}
kdir=$root/usr/src/linux-headers-$kver
kernel=$root/boot/vmlinuz-$kver
[ -d "$kdir" ] && [ -f "$kernel" ] || { echo "test-vm-mips: $kdir or $kernel missing (rm -rf $root)" >&2; exit 1; }
echo "test-vm-mips: kernel $kver (mipsel, Malta), build in $out"

# ---- build -----------------------------------------------------------------------------------------------------------
vm_phase test-vm-mips "build: the module for units 31 and 48, lbdvm (log: $out/module.log)"
mk=(make -s -C "$top/kernel_modules/lbd_core/linux" KDIR="$kdir" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
"${mk[@]}" LBD_BUILD="$out/module" LBD_NETLINK_UNIT=31 > "$out/module.log" 2>&1 ||
	{ cat "$out/module.log"; echo "test-vm-mips: module build failed" >&2; exit 1; }
cp "$top/kernel_modules/lbd_core/lbd_core.cpp" "$out/lbd_core.built.cpp"   # the source the log lines refer to
"${mk[@]}" LBD_BUILD="$out/module48" LBD_NETLINK_UNIT=48 LBD_STANDINS= \
	KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers" >> "$out/module.log" 2>&1 ||
	{ cat "$out/module.log"; echo "test-vm-mips: module build failed" >&2; exit 1; }
vm_static_cxx "$out/lbdvm" "$top/tests/vm/lbdvm.cpp" mipsel-linux-gnu-g++

# ---- initramfs -------------------------------------------------------------------------------------------------------
ird=$out/initramfs
rm -rf "$ird"
mkdir -p "$ird"/{bin,mod,proc,sys,dev,tmp}
cp "$root/bin/busybox" "$ird/bin/busybox"
for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth drivers/net/tun; do
	cp "$root/lib/modules/$kver/kernel/$m.ko" "$ird/mod/"
done
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$ird/mod/"
cp "$out/module48/lbd.ko" "$ird/mod/lbd48.ko"
cp "$out/lbdvm" "$ird/bin/"
cp "$top/tests/vm/init" "$ird/init"
cp "$top/tests/vm/scenarios.sh" "$ird/vm-scenarios.sh"
cp "$here/scenarios.sh" "$ird/scenarios.sh"
chmod +x "$ird/init"
vm_initramfs_pack "$ird" "$out/initramfs.gz"

# ---- boot --------------------------------------------------------------------------------------------------------------
vm_phase test-vm-mips "boot: qemu-system-mipsel, Malta, one CPU, at most 900 s (console: $out/console.log)"
rm -f "$out/console.log" "$out/results.log"
vm_watch_guest "$out" &
watch=$!
set +e
timeout 900 qemu-system-mipsel -M malta -m 256 -nodefaults -display none -no-reboot \
	-kernel "$kernel" -initrd "$out/initramfs.gz" \
	-append "console=ttyS0 panic=-1 panic_on_warn=1 softlockup_panic=1 oops=panic FLOOD_SECS=10 CYCLES=10$only" \
	-serial "file:$out/console.log" -serial "file:$out/results.log"
qemu_rc=$?
set -e
kill "$watch" 2>/dev/null || true
wait "$watch" 2>/dev/null || true

# ---- results -----------------------------------------------------------------------------------------------------------
vm_phase test-vm-mips "results (qemu exit status $qemu_rc)"
passed=0 failed=0
vm_results "$out"
while IFS= read -r line; do
	case $line in
	"PASS: "*) passed=$((passed + 1)); echo "$line" ;;
	"FAIL: "*) failed=$((failed + 1)); echo "$line" ;;
	*) echo "$line" ;;
	esac
done < "$out/results.txt"


warn=$(grep -i 'warning' "$out/module.log" || true)
r=1; [ -z "$warn" ] && r=0
host_test module_build_without_warnings $r "$warn"

# The kernel's vermagic (its release, SMP, MIPS32_R2, 32BIT) is the module's: it comes from the headers.
vm=$(modinfo -F vermagic "$out/module/lbd.ko")
deps=$(modinfo -F depends "$out/module/lbd.ko")
r=1; [[ $vm == "$kver SMP "*"MIPS32_R2 32BIT"* && ",$deps," == *",adminnet,"* && ",$deps," == *",lanmux,"* ]] && r=0
host_test module_metadata $r "vermagic=$vm depends=$deps"

# The C++ core: soft-float, absolute relocations only (no GOT or PIC ones), an __mcount_loc table like the
# kernel's own objects have, and a version for every kernel symbol it uses.
core=$out/module/lbd_core.o
relocs=$(mipsel-linux-gnu-readelf -rW "$core" | awk '/R_MIPS_/ { print $3 }' | sort -u | tr '\n' ' ')
odd=$(printf '%s\n' $relocs | grep -vxE 'R_MIPS_(32|HI16|LO16|26)' || true)
fp=$(mipsel-linux-gnu-readelf -A "$core" | sed -n 's/^FP ABI: *//p')
r=1; [ -z "$odd" ] && [ "$fp" = "Soft float" ] && mipsel-linux-gnu-readelf -SW "$core" | grep -q ' __mcount_loc ' && r=0
host_test core_object_abi $r "relocations: $relocs; FP ABI: $fp; __mcount_loc: $(mipsel-linux-gnu-readelf -SW "$core" | grep -c ' __mcount_loc ')"
nversions=$(mipsel-linux-gnu-readelf -x __versions "$out/module/lbd.ko" 2>/dev/null | grep -c '^  0x' || true)
r=1; [ "$nversions" -gt 0 ] && r=0
host_test module_has_version_table $r "__versions: $nversions lines"

vm_host_checks "$out" "$qemu_rc"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
