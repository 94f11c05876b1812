#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The device build: lbd.ko against a Linux 4.4 MIPS tree (LBD_K44: the kit of ../shared/k44/, its tarball,
# or a device's own fully built tree), through the project's Makefile and Kbuild as docs/porting.md tells a
# firmware engineer to run it, and the checks a module loader's view of the objects needs. Two builds:
#   module/   lbd.ko with the stand-ins lanmux.ko and adminnet.ko (unit 48), what the 4.4 VM loads;
#   device/   lbd.ko alone, the siblings' symbols from the stand-ins' Module.symvers, as on the device.
# Prints one "PASS: name" / "FAIL: name" line per check and "N passed, N failed"; exits non-zero on a failure.
#
#   tests/k44/build.sh -k KIT [-o BUILD_DIR] [-c CROSS_COMPILE]     (default mipsel-linux-gnu-)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/k44
kit=${LBD_K44:-}
cross=mipsel-linux-gnu-
while getopts "k:o:c:" opt; do
	case $opt in
	k) kit=$OPTARG ;;
	o) out=$OPTARG ;;
	c) cross=$OPTARG ;;
	*) echo "usage: $0 -k KIT [-o BUILD_DIR] [-c CROSS_COMPILE]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
. "$top/scripts/vm.sh"
. "$here/kit.sh"
vm_need_packages test-build-44 gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu kmod make xz-utils

tree=$(k44_tree "$kit" "$out/kit") || exit 1
release=$(cat "$tree/include/config/kernel.release" 2>/dev/null || true)
echo "test-build-44: tree $tree (Linux ${release:-?}), $cross, build in $out"

passed=0 failed=0

# ---- the two builds, each from a clean directory, with every line of their output kept ----------------------
mk=(make --no-print-directory -C "$top" module KDIR="$tree" ARCH=mips CROSS_COMPILE="$cross" BUILD="$out")
rm -rf "$out/module" "$out/device"
r=0; "${mk[@]}" > "$out/module.log" 2>&1 || r=1
# The Makefile builds into BUILD/module; the device form goes next to it.
[ $r -eq 0 ] && { mkdir -p "$out/device"; make --no-print-directory -C "$top/kernel_modules/lbd_core/linux" \
	KDIR="$tree" ARCH=mips CROSS_COMPILE="$cross" LBD_BUILD="$out/device" LBD_NETLINK_UNIT=48 LBD_STANDINS= \
	KBUILD_EXTRA_SYMBOLS="$out/module/Module.symvers" > "$out/device.log" 2>&1 || r=1; }
host_test module_builds $r "$(tail -20 "$out/module.log" "$out/device.log" 2>/dev/null)"
[ $r -eq 0 ] || { echo "$passed passed, $failed failed"; exit 1; }

warn=$(grep -i -B2 'warning' "$out/module.log" "$out/device.log" || true)
r=1; [ -z "$warn" ] && r=0
host_test module_build_without_warnings $r "$warn"

mods=("$out"/module/{lbd,lanmux,adminnet}.ko "$out/device/lbd.ko")

# ---- metadata: the tree's vermagic, the siblings as dependencies ----------------------------------------------
# The kit's vermagic is known; for another tree, its release and MODVERSIONS setting.
want=
[ "$release" = 4.4.121 ] && [ "$(k44_config "$tree" MIPS_MALTA)" = y ] && want="4.4.121 SMP mod_unload modversions MIPS32_R2 32BIT"
bad=
for m in "${mods[@]}"; do
	vm=$(modinfo -F vermagic "$m")
	vm=${vm% }
	if [ -n "$want" ]; then
		[ "$vm" = "$want" ] || bad="$bad$m: vermagic '$vm', expected '$want'"$'\n'
	else
		[ "${vm%% *}" = "$release" ] || bad="$bad$m: vermagic '$vm' is not of release $release"$'\n'
		if [ "$(k44_config "$tree" MODVERSIONS)" = y ]; then
			[[ " $vm " == *" modversions "* ]] || bad="$bad$m: vermagic '$vm' lacks modversions"$'\n'
		fi
	fi
done
for m in "$out/module/lbd.ko" "$out/device/lbd.ko"; do
	deps=$(modinfo -F depends "$m")
	[[ ",$deps," == *",adminnet,"* && ",$deps," == *",lanmux,"* && $(modinfo -F license "$m") == GPL ]] ||
		bad="$bad$m: depends '$deps', license '$(modinfo -F license "$m")'"$'\n'
done
r=1; [ -z "$bad" ] && r=0
host_test module_metadata $r "$bad"

# ---- the objects as the MIPS module loader takes them ----------------------------------------------------------
# 4.4's loader applies R_MIPS_NONE, 32, 26, HI16 and LO16 (REL); nothing through a GOT. With -mlong-calls even
# R_MIPS_26 stays out of the objects. Soft-float like the kernel. No section needing a runtime the kernel lacks.
bad=
for m in "${mods[@]}" "$out/module/lbd_core.o"; do
	relocs=$("${cross}readelf" -rW "$m" | awk '/R_MIPS_/ { print $3 }' | sort -u | tr '\n' ' ')
	odd=$(printf '%s\n' $relocs | grep -vxE 'R_MIPS_(NONE|32|HI16|LO16|26)' || true)
	[ -z "$odd" ] || bad="$bad$m: relocations $relocs"$'\n'
	fp=$("${cross}readelf" -A "$m" | sed -n 's/^FP ABI: *//p')
	[ "$fp" = "Soft float" ] || bad="$bad$m: FP ABI '$fp'"$'\n'
	secs=$("${cross}objdump" -h "$m" | awk '$1 ~ /^[0-9]+$/ { print $2 }' |
		grep -E '^\.(init_array|fini_array|preinit_array|ctors|dtors|eh_frame|gcc_except_table|tdata|tbss|got|sdata|sbss)(\.|$)' || true)
	[ -z "$secs" ] || bad="$bad$m: sections "$secs$'\n'
done
# Where the tree's ftrace patches call sites, the C++ object has its __mcount_loc table like the C ones.
if [ "$(k44_config "$tree" DYNAMIC_FTRACE)" = y ]; then
	"${cross}readelf" -SW "$out/module/lbd_core.o" | grep -q ' __mcount_loc ' || bad="${bad}lbd_core.o: no __mcount_loc"$'\n'
fi
r=1; [ -z "$bad" ] && r=0
host_test module_objects_loadable $r "$bad"

# ---- a version for every symbol the modules take from the kernel or a sibling (MODVERSIONS) --------------------
# __versions holds one entry per symbol: a 32-bit CRC and the name, 64 bytes in all on a 32-bit kernel.
versions() {
	"${cross}objcopy" -O binary -j __versions "$1" "$out/versions.bin" 2>/dev/null || { : > "$out/versions.bin"; }
	od -An -v -tx1 -w64 "$out/versions.bin" | while read -r _ _ _ _ name; do
		printf '%s\n' "$name" | sed 's/ 00.*//' | xxd -r -p; echo
	done
}
if [ "$(k44_config "$tree" MODVERSIONS)" = y ]; then
	bad=
	for m in "${mods[@]}"; do
		versions "$m" | sort -u > "$out/versions.txt"
		"${cross}nm" -u "$m" | awk '{ print $2 }' | sort -u > "$out/undefined.txt"
		n=$(wc -l < "$out/undefined.txt")
		missing=$(comm -23 "$out/undefined.txt" "$out/versions.txt" | tr '\n' ' ')
		[ "$n" -gt 0 ] && [ -z "$missing" ] || bad="$bad$m: $n undefined symbols, no version for: ${missing:-?}"$'\n'
		grep -qx module_layout "$out/versions.txt" || bad="$bad$m: no version of module_layout"$'\n'
	done
	r=1; [ -z "$bad" ] && r=0
	host_test module_versions_complete $r "$bad"
else
	echo "# test-build-44: the tree has no CONFIG_MODVERSIONS: no version table to check"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
