#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs the real module on little-endian MIPS32r2 under qemu-system-mipsel (Malta board, software emulation):
#   - by default on Debian's own mipsel kernel (6.1), with lbd.ko and the stand-ins built through our Kbuild
#     with ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- against Debian's mipsel headers, for unit 31 (a mainline
#     kernel has no 48); the typical road is driven by lbdvm's netlink client (typical_road_nl);
#   - with -k KIT, on the device's kernel, Linux 4.4 (the kit: a 4.4 Malta build tree with boot/vmlinux, its
#     tarball or a directory holding it; tests/k44/kit.sh), with the module for the device's unit 48 built by
#     tests/k44/build.sh (whose checks count here too) and lbdctl cross-built as the daemon of the typical
#     road; the scenarios of concurrency, storms and unloads on two CPUs (34Kf, MIPS MT SMP), the others
#     on one (24Kf), in two boots.
# The guest runs the scenarios of tests/vm/scenarios.sh. Prints one "PASS: name" / "FAIL: name" line per
# test and a closing "N passed, N failed"; exits non-zero on any failure.
#
# The mipsel packages (Debian's kernel image, headers, kbuild; busybox-static; with -k the -dev packages
# lbdctl links with) are downloaded with apt into the build directory and unpacked there, with a private apt
# state: nothing of the foreign architecture is installed on this machine and its apt configuration is not
# changed. The kbuild host tools in Debian's packages (fixdep, modpost, genksyms, recordmcount) are mipsel
# programs; they run through qemu-user (qemu-mipsel). The kit's are built for this machine.
#
#   tests/vm-mips/run.sh [-o BUILD_DIR] [-t TEST,TEST...] [-k KIT [-c 1|2]]
#     -t: only these guest tests, in order; -c 2: the kit's kernel on two CPUs (34Kf), by default the
#     topology, load order and concurrency scenarios only
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=
only=
kit=
cpus=
while getopts "o:t:k:c:" opt; do
	case $opt in
	c) cpus=$OPTARG ;;
	o) out=$OPTARG ;;
	t) only="lbdtests=$OPTARG" ;;
	k) kit=$OPTARG ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-t TEST,...] [-k KIT [-c 1|2]]" >&2; exit 2 ;;
	esac
done
[ -z "$only" ] || [ -n "$cpus" ] || cpus=1
name=test-vm-mips
[ -n "$kit" ] && name=test-vm-44
[ -n "$out" ] || out=$top/build/${name#test-}
mkdir -p "$out"
out=$(cd "$out" && pwd)
. "$top/scripts/vm.sh"

# ---- what the run needs on this machine, from Debian's packages ------------------------------------------------
vm_phase $name "packages: qemu for mipsel, the cross compiler"
vm_need_packages $name python3 qemu-system-mips qemu-user gcc-mipsel-linux-gnu g++-mipsel-linux-gnu \
	binutils-mipsel-linux-gnu kmod cpio make gzip cmake pkg-config xxd xz-utils

root=$out/root
kdir=
if [ -n "$kit" ]; then
	# ---- the kit's tree and kernel; busybox and lbdctl's libraries for mipsel, unpacked into the build ----------
	. "$top/tests/k44/kit.sh"
	tree=$(k44_tree "$kit" "$out/kit") || exit 1
	kernel=$tree/boot/vmlinux
	if [ ! -f "$kernel" ]; then
		echo "$name: not run: $tree has no boot/vmlinux to boot (a device's own tree gets make test-build-44 only; the kit of ../shared/k44/ boots)"
		exit 0
	fi
	kver=$(cat "$tree/include/config/kernel.release")
	pkgs="busybox-static libnl-3-dev libnl-3-200 libyaml-cpp-dev libyaml-cpp0.7 libcli11-dev nlohmann-json3-dev"
	vm_phase $name "packages: Debian's mipsel busybox and lbdctl's -dev packages (downloaded once into $out)"
	if [ "$(cat "$root/.ready" 2>/dev/null)" != "$pkgs" ]; then
		echo "$name: downloading Debian's mipsel busybox and lbdctl's libraries"
		rm -rf "$root"
		: > "$out/apt.log"
		vm_logged "$out/apt.log" "$name: the mipsel packages could not be had" vm_foreign_debs mipsel "$out" "$root" $pkgs
		echo "$pkgs" > "$root/.ready"
	fi
	echo "$name: kernel $kver (mipsel, Malta) from $tree, build in $out"
else
	# ---- Debian's mipsel kernel, headers, kbuild and busybox, unpacked into the build directory -------------------
	vm_phase $name "packages: Debian's mipsel kernel, headers, kbuild and busybox (downloaded once into $out)"
	. "$here/debian.sh"
	mips_debian_kernel $name "$out" || exit 1
	echo "$name: kernel $kver (mipsel, Malta), build in $out"
fi

# ---- build -----------------------------------------------------------------------------------------------------------
if [ -n "$kit" ]; then
	vm_phase $name "build: the device build and its checks, the module for unit 64, lbdvm, lbdctl (logs in $out)"
else
	vm_phase $name "build: the module for units 31 and 48, lbdvm (log: $out/module.log)"
fi
passed=0 failed=0
cp "$top/kernel_modules/lbd_core/lbd_core.cpp" "$out/lbd_core.built.cpp"   # the source the log lines refer to
mk=(make -s -C "$top/kernel_modules/lbd_core/linux" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
: > "$out/module.log"
if [ -n "$kit" ]; then
	# The device's build and its object checks (make test-build-44): module/ with the stand-ins, unit 48.
	"$top/tests/k44/build.sh" -k "$tree" -o "$out/build" > "$out/build.txt" 2>&1 || true
	vm_count_results "$out/build.txt"
	[ -f "$out/build/module/lbd.ko" ] || { echo "$passed passed, $failed failed"; exit 1; }
	rm -rf "$out/module" && cp -r "$out/build/module" "$out/module"
	# The failed load of unload_reload needs a unit the kernel lacks: 4.4 has 48 (the kit raises the limit to
	# 64, as the device does), so that module is built for 64.
	nounit=64
	vm_logged "$out/module.log" "$name: module build failed" "${mk[@]}" KDIR="$tree" LBD_BUILD="$out/module$nounit" \
		LBD_NETLINK_UNIT=$nounit LBD_STANDINS= KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers"
	unit=48
else
	vm_logged "$out/module.log" "$name: module build failed" "${mk[@]}" KDIR="$kdir" LBD_BUILD="$out/module" \
		LBD_NETLINK_UNIT=31
	nounit=48
	vm_logged "$out/module.log" "$name: module build failed" "${mk[@]}" KDIR="$kdir" LBD_BUILD="$out/module$nounit" \
		LBD_NETLINK_UNIT=$nounit LBD_STANDINS= KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers"
	unit=31
fi
vm_static_cxx "$out/lbdvm" "$top/tests/vm/lbdvm.cpp" mipsel-linux-gnu-g++ $unit
if [ -n "$kit" ]; then
	# lbdctl for the device's CPU: the command's own CMake build with the mipsel toolchain, its libraries
	# from the unpacked -dev packages.
	: > "$out/lbdctl.log"
	export PKG_CONFIG_LIBDIR=$root/usr/lib/mipsel-linux-gnu/pkgconfig:$root/usr/share/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
	vm_logged "$out/lbdctl.log" "$name: lbdctl's mipsel build failed" cmake -S "$top/tools/lbdctl" -B "$out/lbdctl" \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel.cmake" \
		-DLBD_MIPS_EXTRA_ROOT="$root" -DLBD_TESTS=OFF
	vm_logged "$out/lbdctl.log" "$name: lbdctl's mipsel build failed" \
		cmake --build "$out/lbdctl" --target lbdctl-static -j "$(nproc)"
	unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
fi

# ---- initramfs -------------------------------------------------------------------------------------------------------
ird=$out/initramfs
rm -rf "$ird"
mkdir -p "$ird"/{bin,mod,proc,sys,dev,tmp}
cp "$root/bin/busybox" "$ird/bin/busybox"
if [ -z "$kit" ]; then
	# The kit's kernel has the bridge and veth built in (and no tun.ko: its tap test says so).
	for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth drivers/net/tun; do
		cp "$root/lib/modules/$kver/kernel/$m.ko" "$ird/mod/"
	done
fi
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$ird/mod/"
cp "$out/module$nounit/lbd.ko" "$ird/mod/lbd$nounit.ko"
cp "$out/lbdvm" "$ird/bin/"
[ -z "$kit" ] || cp "$out/lbdctl/lbdctl-static" "$ird/bin/lbdctl"
cp "$top/tests/vm/init" "$ird/init"
cp "$top/tests/vm/scenarios.sh" "$ird/vm-scenarios.sh"
cp "$here/scenarios.sh" "$ird/scenarios.sh"
chmod +x "$ird/init"
vm_initramfs_pack "$ird" "$out/initramfs.gz"

# ---- boot and results ---------------------------------------------------------------------------------------------------
# boot DIR PREFIX APPEND QEMU_OPTION...: one boot, its console and results in DIR, then its PASS/FAIL lines
# (each test name with PREFIX before it) and the host's checks of its kernel log.
boot() {
	local dir=$1 prefix=$2 append=$3 qemu_rc=0 watch
	shift 3
	mkdir -p "$dir"
	[ "$dir" = "$out" ] || cp "$out/lbd_core.built.cpp" "$dir/"
	rm -f "$dir/console.log" "$dir/results.log"
	vm_phase $name "boot: qemu-system-mipsel -M malta $*, at most ${boot_secs:-900} s (console: $dir/console.log)"
	vm_watch_guest "$dir" &
	watch=$!
	timeout "${boot_secs:-900}" qemu-system-mipsel -M malta -m 256 "$@" -nodefaults -display none -no-reboot \
		-kernel "$kernel" -initrd "$out/initramfs.gz" \
		-append "console=ttyS0 panic=-1 panic_on_warn=1 softlockup_panic=1 oops=panic FLOOD_SECS=10 CYCLES=10 LBD_UNIT=$unit LBD_NOUNIT=$nounit $append" \
		-serial "file:$dir/console.log" -serial "file:$dir/results.log" || qemu_rc=$?
	kill "$watch" 2>/dev/null || true
	wait "$watch" 2>/dev/null || true
	vm_phase $name "results (qemu exit status $qemu_rc)"
	vm_results "$dir"
	vm_count_results "$dir/results.txt" "$prefix"
	vm_host_checks "$dir" "$qemu_rc" > "$dir/host.txt"
	sed -E "s/^(PASS|FAIL): /\1: $prefix/" "$dir/host.txt"
}

# The kit's log buffer is 32 KiB (LOG_BUF_SHIFT=15), less than the malformed barrage logs between two reads;
# Debian's is 128 KiB, which the kit's kernel gets here too. The kit's SLAB allocator merges the socket
# buffers' cache into another of its size, and the storm counts them in /proc/slabinfo: slab_nomerge.
klog=log_buf_len=128K
[ -z "$kit" ] || klog="$klog slab_nomerge"
# On the kit's kernel the scenarios where the hooks run on several CPUs at once boot on two CPUs (-cpu 34Kf
# -smp 2: MIPS MT SMP, two VPEs; with 24Kf qemu starts both cores at once and the boot hangs), with the kit's
# two options for the emulator (nocountsync: no CP0 Count handshake, which left CPU1 without a timer
# interrupt for a turn of Count; mt_nodvpe: the IPIs under a spinlock instead of DVPE/EVPE, which qemu's
# multi-threaded TCG does not make atomic): the floods under configuration churn with unload cycles, the
# storm with its unload cycles, the unload and reload checks, and lbdctl run stopping a storm. The other
# scenarios boot on one CPU (24Kf); tests/vm-mips/scenarios.sh has the two lists (lbdset=). RCU's stall
# reports are on: a CPU that gets no timer interrupt shows as
# "INFO: rcu_sched detected stalls", which fails kernel_log_clean with its lines.
smp_boot() { # DIR PREFIX: the 2-CPU boot; on a failure its console's end, and what the kit's README says
	local n0=$failed
	boot "$1" "$2" "$klog nocountsync mt_nodvpe ${only:-lbdset=smp}" -cpu 34Kf -smp 2
	[ "$failed" -eq "$n0" ] && return
	echo "# the 2-CPU boot failed; the end of its console ($1/console.log):"
	tail -40 "$1/console.log" | tr -d '\r' | sed 's/^/#   /'
	if grep -qE 'rcu_sched (detected|self-detected) stall|rcu_sched kthread starved' "$1/console.log"; then
		echo "# an RCU stall on two CPUs: the kit's README names it (a CPU without a timer interrupt for ~25 s when the host's cores are busy); give the VM 2 host cores of its own (fewer jobs beside it, or taskset -c A,B make test-vm-44 ...)"
	fi
}
if [ -n "$kit" ] && [ "$cpus" = 2 ]; then
	smp_boot "$out/smp2" smp2_
elif [ -n "$kit" ] && [ "$cpus" = 1 ]; then
	boot "$out" "" "$klog $only" -cpu 24Kf
elif [ -n "$kit" ]; then
	# Both boots: side by side when the machine has 3 cores to spare (2 for the 2-CPU VM, 1 for the
	# other), else one after the other.
	spare=$(awk -v n="$(nproc)" '{ printf "%d", n - $1 }' /proc/loadavg)
	if [ "$spare" -ge 3 ]; then
		vm_phase $name "two boots side by side ($spare cores spare): 2 CPUs in $out/smp2, 1 CPU in $out"
		(smp_boot "$out/smp2" smp2_) > "$out/smp2.out" 2>&1 &
		smp_pid=$!
		(boot "$out" "" "$klog lbdset=one" -cpu 24Kf) > "$out/cpu1.out" 2>&1 || true
		wait $smp_pid || true
		vm_count_results "$out/cpu1.out"
		vm_count_results "$out/smp2.out"
	else
		vm_phase $name "two boots one after the other (${spare} cores spare, 3 needed side by side)"
		smp_boot "$out/smp2" smp2_
		boot "$out" "" "$klog lbdset=one" -cpu 24Kf
	fi
else
	boot "$out" "" "$only"
fi

warn=$(grep -i 'warning' "$out/module.log" || true)
r=1; [ -z "$warn" ] && r=0
host_test module_build_without_warnings $r "$warn"

if [ -z "$kit" ]; then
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
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
