#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The kernel figures on the device's kernel: bench/vm/guest.sh in the Linux 4.4 kit's kernel under
# qemu-system-mipsel (Malta, one 24Kf CPU, software emulation), the modules built against the kit's tree for
# unit 48 as on the device. The kit's kernel has no pktgen and no nf_tables: the forwarded frames come from
# a packet socket (lbdperf forward), and there are no QinQ and no nft rows. The guest's clock counts
# instructions (-icount shift=0, one instruction a nanosecond), and so does its RTC (-rtc clock=vm): the
# Malta kernel calibrates its CP0 timer against the RTC, and against the host's clock under -icount it gets
# a frequency about 70 times too low. The kernel's delay-loop calibration goes into the results
# ("calibration lpj N hz N"; two instructions a turn of the MIPS delay loop, so about 1000 BogoMIPS when the
# guest's nanoseconds are instructions). Idle time is not skipped (no sleep=off: with it, some runs hang in
# this kernel); the measured loops never idle. With the RTC in guest time the boot's timer calibration takes
# a guest second of polling, a minute or two under emulation.
# Writes the guest's result lines to OUT/results.txt.
#
#   bench/vm/run-44.sh -k KIT [-o BUILD_DIR] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-c QEMU_CLOCK]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/bench-vm-44
kit=${LBD_K44:-}
frames=50000 rounds=3 latency=20 clock="-icount shift=0 -rtc clock=vm"
while getopts "k:o:f:r:l:c:" opt; do
	case $opt in
	k) kit=$OPTARG ;;
	o) out=$OPTARG ;;
	f) frames=$OPTARG ;;
	r) rounds=$OPTARG ;;
	l) latency=$OPTARG ;;
	c) clock=$OPTARG ;;
	*) echo "usage: $0 -k KIT [-o BUILD_DIR] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-c QEMU_CLOCK]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

. "$top/scripts/vm.sh"
. "$top/tests/k44/kit.sh"
vm_need_packages bench-vm-44 qemu-system-mips gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu \
	cpio make gzip xz-utils
tree=$(k44_tree "$kit" "$out/kit") || exit 1
kernel=$tree/boot/vmlinux
[ -f "$kernel" ] || { echo "bench-vm-44: $tree has no boot/vmlinux to boot" >&2; exit 1; }
root=$out/root
if [ ! -x "$root/bin/busybox" ]; then
	: > "$out/apt.log"
	vm_logged "$out/apt.log" "bench-vm-44: Debian's mipsel busybox could not be had" \
		vm_foreign_debs mipsel "$out" "$root" busybox-static
fi
echo "bench-vm-44: kernel $(cat "$tree/include/config/kernel.release") (mipsel, Malta, 1 CPU), $frames frames x $rounds rounds, build in $out"

# ---- build: lbd.ko and the stand-ins for unit 48, the floor and the lower bound, the guest programs ---------
mk=(make -s ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
: > "$out/module.log"
vm_logged "$out/module.log" "bench-vm-44: module build failed" "${mk[@]}" -C "$top/kernel_modules/lbd_core/linux" \
	KDIR="$tree" LBD_BUILD="$out/module" LBD_NETLINK_UNIT=48
for m in noop lower; do
	rm -rf "${out:?}/$m" && mkdir -p "$out/$m" && cp "$here/$m"/*.c "$here/$m/Kbuild" "$out/$m/"
	vm_logged "$out/module.log" "bench-vm-44: $m module build failed" "${mk[@]}" -C "$tree" M="$out/$m" \
		KCFLAGS=-Wa,-mno-fix-loongson3-llsc modules
done
vm_static_cxx "$out/lbdvm" "$top/tests/vm/lbdvm.cpp" mipsel-linux-gnu-g++ 48
vm_static_cxx "$out/lbdperf" "$here/lbdperf.cpp" mipsel-linux-gnu-g++ 48

# ---- initramfs: busybox, the modules (the bridge and veth are built into the kit's kernel), the programs ----
ird=$out/initramfs
rm -rf "$ird"
mkdir -p "$ird"/{bin,mod,proc,sys,dev,tmp}
cp "$root/bin/busybox" "$ird/bin/busybox"
: > "$ird/mod/extra.order"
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
timeout 1200 qemu-system-mipsel -M malta -cpu 24Kf -m 256 $clock -nodefaults -display none \
	-no-reboot -kernel "$kernel" -initrd "$out/initramfs.gz" \
	-append "console=ttyS0 panic=-1 panic_on_warn=1 oops=panic lbdbench.frames=$frames lbdbench.rounds=$rounds lbdbench.latency=$latency" \
	-serial "file:$out/console.log" -serial "file:$out/results.log" || qemu_rc=$?
vm_results "$out"
lpj=$(sed -n 's/.*Calibrating delay loop.*(lpj=\([0-9]*\)).*/\1/p' "$out/console.log" | head -1)
[ -z "$lpj" ] || echo "calibration lpj $lpj hz $(k44_config "$tree" HZ)" >> "$out/results.txt"
[ "$(k44_config "$tree" NF_TABLES)" = y ] || echo "note nft the kit's kernel has no nf_tables (CONFIG_NF_TABLES is not set)" >> "$out/results.txt"
vm_bench_finished bench-vm-44 "$out" "$qemu_rc" || exit 1
echo "bench-vm-44: results in $out/results.txt"
