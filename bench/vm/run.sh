#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The kernel figures: the real module in a VM (Debian's kernel under qemu, software emulation), built and
# booted the way tests/vm/run.sh does it (the steps of scripts/vm.sh), with bench/vm/guest.sh in place of the test scenarios (the VM's
# /init, tests/vm/init, runs it). Writes the guest's result lines to OUT/results.txt.
#
#   bench/vm/run.sh [-o BUILD_DIR] [-s CPUS] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-i]
#
# -i: the guest's clock counts instructions (qemu -icount shift=0: one instruction = 1 ns of guest time),
#     so a rate measured in the guest is a count of guest instructions per frame, whatever the host's load.
# Under emulation absolute rates mean nothing; the ratios between the modes of one run do.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
vm=$top/tests/vm
out=$top/build/bench-vm
cpus=2 frames=200000 rounds=3 latency=20 clock=
while getopts "o:s:f:r:l:i" opt; do
	case $opt in
	o) out=$OPTARG ;;
	s) cpus=$OPTARG ;;
	f) frames=$OPTARG ;;
	r) rounds=$OPTARG ;;
	l) latency=$OPTARG ;;
	i) clock="-icount shift=0,sleep=off" ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-s CPUS] [-f FRAMES] [-r ROUNDS] [-l LATENCY_REQUESTS] [-i]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

. "$top/scripts/vm.sh"
vm_need_packages bench-vm linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils \
	g++ make nftables

kver=$(vm_kernel) || { echo "bench-vm: no kernel with image, headers and bridge module under /lib/modules" >&2; exit 1; }
echo "bench-vm: kernel $kver, $cpus CPUs, $frames frames x $rounds rounds, build in $out"

# ---- build: the module (netlink unit 31: a mainline kernel has no 48), the guest programs -------------------
: > "$out/module.log"
vm_logged "$out/module.log" "bench-vm: module build failed" vm_make_module "$kver" "$out/module" 31
# The floor: a module of do-nothing hooks at the same three points.
rm -rf "$out/noop" && mkdir -p "$out/noop" && cp "$here/noop/lbdbench_noop.c" "$here/noop/Kbuild" "$out/noop/"
: > "$out/noop.log"
vm_logged "$out/noop.log" "bench-vm: floor module build failed" \
	make -s -C "/lib/modules/$kver/build" M="$out/noop" modules
# The lower bound: the same three hooks, each loading and comparing the EtherType and nothing else.
rm -rf "$out/lower" && mkdir -p "$out/lower" && cp "$here/lower/lbdbench_lower.c" "$here/lower/Kbuild" "$out/lower/"
vm_logged "$out/noop.log" "bench-vm: lower-bound module build failed" \
	make -s -C "/lib/modules/$kver/build" M="$out/lower" modules
vm_static_cxx "$out/lbdvm" "$vm/lbdvm.cpp"
vm_static_cxx "$out/lbdperf" "$here/lbdperf.cpp"

vmlinux=$(vm_vmlinux "$kver" "$out")

# ---- initramfs: the test VM's, plus pktgen, nf_tables and the nft command with its libraries -----------------
root=$out/initramfs
vm_initramfs_base "$root" "$kver"
file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' || cp "$(command -v busybox)" "$root/bin/busybox"
: > "$root/mod/extra.order"
for m in crypto/crc32c_generic lib/libcrc32c net/netfilter/nfnetlink net/netfilter/nf_tables net/bridge/netfilter/nft_meta_bridge net/core/pktgen; do
	cp "/lib/modules/$kver/kernel/$m.ko" "$root/mod/"
	echo "${m##*/}" >> "$root/mod/extra.order"
done
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$out/noop/lbdbench_noop.ko" "$out/lower/lbdbench_lower.ko" "$root/mod/"
cp "$out/lbdvm" "$out/lbdperf" "$root/bin/"
# nft is linked dynamically: the binary, every library ldd names and the loader, at their own paths.
nft=$(command -v nft || echo /usr/sbin/nft)
mkdir -p "$root/usr/sbin"
cp "$nft" "$root/usr/sbin/nft"
ln -s /usr/sbin/nft "$root/bin/nft"
for lib in $(ldd "$nft" | grep -oE '/[^ ]+'); do
	mkdir -p "$root$(dirname "$lib")"
	cp -L "$lib" "$root$lib"
done
cp "$vm/init" "$root/init"
cp "$here/guest.sh" "$root/scenarios.sh"
chmod +x "$root/init"
vm_initramfs_pack "$root" "$out/initramfs.gz"

# ---- boot -----------------------------------------------------------------------------------------------------------
qemu_rc=0
# $clock: no quotes, it is empty or several words.
vm_boot 900 "$vmlinux" "$out/initramfs.gz" "$out" \
	"console=ttyS0 panic=-1 panic_on_warn=1 oops=panic lbdbench.frames=$frames lbdbench.rounds=$rounds lbdbench.latency=$latency" \
	$clock -m 768 -smp "$cpus" || qemu_rc=$?
vm_results "$out"
vm_bench_finished bench-vm "$out" "$qemu_rc" || exit 1
echo "bench-vm: results in $out/results.txt"
