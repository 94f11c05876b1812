#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The kernel figures on MIPS: bench/vm/guest.sh under qemu-system-mipsel (Malta, one CPU, software
# emulation), on Debian's mipsel kernel (6.1; its packages downloaded and unpacked as tests/vm-mips does,
# tests/vm-mips/debian.sh), or with -k KIT on the Linux 4.4 kit's kernel with the modules built for unit 48
# as on the device. Debian's kernel has pktgen (forwarded frames as on x86, QinQ included); the kit's has no
# pktgen and no nf_tables: its forwarded frames come from a packet socket (lbdperf forward), and there is no
# QinQ kind. Neither guest has the nft command: no nft row. The guest's clock counts instructions (-icount
# shift=0, one instruction a nanosecond), and so does its RTC (-rtc clock=vm): the Malta kernel calibrates
# its CP0 timer against the RTC, and against the host's clock under -icount it gets a frequency about 70
# times too low. The kernel's delay-loop calibration goes into the results ("calibration lpj N hz N"; two
# instructions a turn of the MIPS delay loop, so about 1000 BogoMIPS when the guest's nanoseconds are
# instructions). Idle time is not skipped (no sleep=off: with it, some runs hang on the kit's kernel); the
# measured loops never idle. With the RTC in guest time the boot's timer calibration takes a guest second of
# polling, a minute or two under emulation.
# Writes the guest's result lines to OUT/results.txt.
#
#   bench/vm/run-mips.sh [-k KIT] [-o BUILD_DIR] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-c QEMU_CLOCK]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=
kit=
frames=50000 rounds=3 latency=20 clock="-icount shift=0 -rtc clock=vm"
while getopts "k:o:f:r:l:c:" opt; do
	case $opt in
	k) kit=$OPTARG ;;
	o) out=$OPTARG ;;
	f) frames=$OPTARG ;;
	r) rounds=$OPTARG ;;
	l) latency=$OPTARG ;;
	c) clock=$OPTARG ;;
	*) echo "usage: $0 [-k KIT] [-o BUILD_DIR] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-c QEMU_CLOCK]" >&2; exit 2 ;;
	esac
done
name=bench-vm-mips
[ -z "$kit" ] || name=bench-vm-44
[ -n "$out" ] || out=$top/build/${name}
mkdir -p "$out"
out=$(cd "$out" && pwd)

. "$top/scripts/vm.sh"
vm_need_packages $name qemu-system-mips qemu-user gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu \
	cpio make gzip xz-utils
mk=(make -s ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
if [ -n "$kit" ]; then
	. "$top/tests/k44/kit.sh"
	tree=$(k44_tree "$kit" "$out/kit") || exit 1
	kernel=$tree/boot/vmlinux
	[ -f "$kernel" ] || { echo "$name: $tree has no boot/vmlinux to boot" >&2; exit 1; }
	kdir=$tree
	kver=$(cat "$tree/include/config/kernel.release")
	hz=$(k44_config "$tree" HZ)
	root=$out/root
	if [ ! -x "$root/bin/busybox" ]; then
		: > "$out/apt.log"
		vm_logged "$out/apt.log" "$name: Debian's mipsel busybox could not be had" \
			vm_foreign_debs mipsel "$out" "$root" busybox-static
	fi
	unit=48 cpu=(-cpu 24Kf)
else
	. "$top/tests/vm-mips/debian.sh"
	mips_debian_kernel $name "$out" || exit 1
	hz=$(sed -n 's/^CONFIG_HZ=//p' "$root/boot/config-$kver")
	unit=31 cpu=()
fi
echo "$name: kernel $kver (mipsel, Malta, 1 CPU), $frames frames x $rounds rounds, build in $out"

# ---- build: lbd.ko and the stand-ins, the floor and the lower bound, the guest programs ---------------------
: > "$out/module.log"
vm_logged "$out/module.log" "$name: module build failed" "${mk[@]}" -C "$top/kernel_modules/lbd_core/linux" \
	KDIR="$kdir" LBD_BUILD="$out/module" LBD_NETLINK_UNIT=$unit
for m in noop lower; do
	rm -rf "${out:?}/$m" && mkdir -p "$out/$m" && cp "$here/$m"/*.c "$here/$m/Kbuild" "$out/$m/"
	vm_logged "$out/module.log" "$name: $m module build failed" "${mk[@]}" -C "$kdir" M="$out/$m" \
		KCFLAGS=-Wa,-mno-fix-loongson3-llsc modules
done
vm_static_cxx "$out/lbdvm" "$top/tests/vm/lbdvm.cpp" mipsel-linux-gnu-g++ $unit
vm_static_cxx "$out/lbdperf" "$here/lbdperf.cpp" mipsel-linux-gnu-g++ $unit

# ---- initramfs: busybox, the modules (the kit's kernel has the bridge and veth built in), the programs ------
ird=$out/initramfs
rm -rf "$ird"
mkdir -p "$ird"/{bin,mod,proc,sys,dev,tmp}
cp "$root/bin/busybox" "$ird/bin/busybox"
: > "$ird/mod/extra.order"
if [ -z "$kit" ]; then
	for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth; do
		cp "$root/lib/modules/$kver/kernel/$m.ko" "$ird/mod/"
	done
	cp "$root/lib/modules/$kver/kernel/net/core/pktgen.ko" "$ird/mod/"
	echo pktgen >> "$ird/mod/extra.order"
fi
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$out/noop/lbdbench_noop.ko" "$out/lower/lbdbench_lower.ko" "$ird/mod/"
cp "$out/lbdvm" "$out/lbdperf" "$ird/bin/"
cp "$top/tests/vm/init" "$ird/init"
cp "$here/guest.sh" "$ird/scenarios.sh"
chmod +x "$ird/init"
vm_initramfs_pack "$ird" "$out/initramfs.gz"

# ---- boot -----------------------------------------------------------------------------------------------------------
rm -f "$out/console.log" "$out/results.log"
qemu_rc=0
# $clock: no quotes, it is empty or several words.
timeout 1800 qemu-system-mipsel -M malta "${cpu[@]}" -m 256 $clock -nodefaults -display none \
	-no-reboot -kernel "$kernel" -initrd "$out/initramfs.gz" \
	-append "console=ttyS0 panic=-1 panic_on_warn=1 oops=panic lbdbench.frames=$frames lbdbench.rounds=$rounds lbdbench.latency=$latency" \
	-serial "file:$out/console.log" -serial "file:$out/results.log" || qemu_rc=$?
vm_results "$out"
lpj=$(sed -n 's/.*Calibrating delay loop.*(lpj=\([0-9]*\)).*/\1/p' "$out/console.log" | head -1)
[ -z "$lpj" ] || echo "calibration lpj $lpj hz $hz" >> "$out/results.txt"
if [ -n "$kit" ] && [ "$(k44_config "$tree" NF_TABLES)" != y ]; then
	echo "note nft the kit's kernel has no nf_tables (CONFIG_NF_TABLES is not set)" >> "$out/results.txt"
elif [ -z "$kit" ]; then
	echo "note nft the guest has no nft command (a mipsel nftables is not unpacked for it)" >> "$out/results.txt"
fi
vm_bench_finished $name "$out" "$qemu_rc" || exit 1
echo "$name: results in $out/results.txt"
