#!/usr/bin/env bash
# The kernel figures: the real module in a VM (Debian's kernel under qemu, software emulation), built and
# booted the way tests/vm/run.sh does it, with bench/vm/guest.sh in place of the test scenarios (the VM's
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

need=(linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils g++ make nftables)
missing=()
for p in "${need[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "bench-vm: installing missing Debian packages: ${missing[*]}"
	SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
	export DEBIAN_FRONTEND=noninteractive
	$SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
	$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

kver=
for d in /lib/modules/*; do
	v=${d##*/}
	[ -f "/boot/vmlinuz-$v" ] && [ -d "$d/build" ] && [ -f "$d/kernel/net/bridge/bridge.ko" ] && kver=$v
done
[ -n "$kver" ] || { echo "bench-vm: no kernel with image, headers and bridge module under /lib/modules" >&2; exit 1; }
echo "bench-vm: kernel $kver, $cpus CPUs, $frames frames x $rounds rounds, build in $out"

# ---- build: the module (netlink unit 31: a mainline kernel has no 48), the guest programs -------------------
make -s -C "$top/kernel_modules/lbd_core/linux" KDIR="/lib/modules/$kver/build" LBD_BUILD="$out/module" \
	LBD_NETLINK_UNIT=31 > "$out/module.log" 2>&1 || { cat "$out/module.log"; echo "bench-vm: module build failed" >&2; exit 1; }
# The floor: a module of do-nothing hooks at the same three points.
rm -rf "$out/noop" && mkdir -p "$out/noop" && cp "$here/noop/lbdbench_noop.c" "$here/noop/Kbuild" "$out/noop/"
make -s -C "/lib/modules/$kver/build" M="$out/noop" modules > "$out/noop.log" 2>&1 ||
	{ cat "$out/noop.log"; echo "bench-vm: floor module build failed" >&2; exit 1; }
cxx=(g++ -std=gnu++17 -static -O2 -Wall -Wextra -Werror -Wshadow -I"$top/kernel_modules/lbd_core" -DNETLINK_LBD_CAP=31)
"${cxx[@]}" -o "$out/lbdvm" "$vm/lbdvm.cpp"
"${cxx[@]}" -o "$out/lbdperf" "$here/lbdperf.cpp"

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

# ---- initramfs: the test VM's, plus pktgen, nf_tables and the nft command with its libraries -----------------
root=$out/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,mod,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/busybox"
file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' || cp "$(command -v busybox)" "$root/bin/busybox"
for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth; do
	cp "/lib/modules/$kver/kernel/$m.ko" "$root/mod/"
done
: > "$root/mod/extra.order"
for m in crypto/crc32c_generic lib/libcrc32c net/netfilter/nfnetlink net/netfilter/nf_tables net/bridge/netfilter/nft_meta_bridge net/core/pktgen; do
	cp "/lib/modules/$kver/kernel/$m.ko" "$root/mod/"
	echo "${m##*/}" >> "$root/mod/extra.order"
done
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$out/noop/lbdbench_noop.ko" "$root/mod/"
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
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

# ---- boot -----------------------------------------------------------------------------------------------------------
rm -f "$out/console.log" "$out/results.log"
set +e
timeout 900 qemu-system-x86_64 -accel tcg $clock -m 768 -smp "$cpus" -nodefaults -display none -no-reboot \
	-kernel "$vmlinux" -initrd "$out/initramfs.gz" \
	-append "console=ttyS0 panic=-1 panic_on_warn=1 oops=panic lbdbench.frames=$frames lbdbench.rounds=$rounds lbdbench.latency=$latency" \
	-serial "file:$out/console.log" -serial "file:$out/results.log"
qemu_rc=$?
set -e
touch "$out/results.log"
tr -d '\r' < "$out/results.log" > "$out/results.txt"
grep '^#' "$out/results.txt" >&2 || true
if grep -q '^# command failed' "$out/results.txt"; then
	echo "bench-vm: a setup command failed in the guest" >&2
	exit 1
fi
if [ $qemu_rc -ne 0 ] || ! grep -q '^guest: done' "$out/results.txt"; then
	echo "bench-vm: the VM did not run to the end (qemu status $qemu_rc); console tail:" >&2
	tail -5 "$out/console.log" >&2
	exit 1
fi
echo "bench-vm: results in $out/results.txt"
