#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the debug kernel of `make test-vm-debug` from Debian's linux-source-6.1 package: debug.config on top
# of `make allnoconfig`, the image and the bridge's modules. Built once into OUT and reused while the
# package, debug.config and the compiler are the same (OUT/stamp); prints its progress while it builds.
#
#   tests/vm/debug-kernel/build.sh [-o OUT] [-j JOBS]
#
# Leaves: OUT/linux (the build tree: KDIR for the module), OUT/bzImage (the image; with KASAN, its ELF
# vmlinux does not boot by PVH),
# OUT/modules (lib/modules/RELEASE of the kernel's modules), OUT/release (RELEASE).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
out=$top/build/debug-kernel
jobs=$(nproc)
while getopts "o:j:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	j) jobs=$OPTARG ;;
	*) echo "usage: $0 [-o OUT] [-j JOBS]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

. "$top/scripts/vm.sh"
vm_need_packages debug-kernel linux-source-6.1 gcc make flex bison bc libelf-dev libssl-dev xz-utils kmod

tarball=$(ls /usr/src/linux-source-6.1.tar.xz 2>/dev/null || true)
[ -n "$tarball" ] || { echo "debug-kernel: no /usr/src/linux-source-6.1.tar.xz (apt-get install linux-source-6.1)" >&2; exit 1; }

stamp="linux-source-6.1 $(dpkg-query -W -f='${Version}' linux-source-6.1)
config $(sha256sum < "$here/debug.config" | cut -d' ' -f1)
build.sh $(sha256sum < "$0" | cut -d' ' -f1)
$(gcc --version | head -1)"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -s "$out/bzImage" ]; then
	echo "debug-kernel: $(cat "$out/release") in $out is up to date"
	exit 0
fi

start=$(date +%s)
rm -rf "$out/linux" "$out/modules" "$out/stamp" "$out/bzImage"
echo "debug-kernel: unpacking $tarball"
mkdir -p "$out/linux"
tar -xf "$tarball" -C "$out/linux" --strip-components=1
log=$out/build.log
: > "$log"
kmake() { make -C "$out/linux" -j "$jobs" LOCALVERSION=-lbd-debug "$@"; }

echo "debug-kernel: configuring (allnoconfig + debug.config)"
kmake allnoconfig KCONFIG_ALLCONFIG="$here/debug.config" >> "$log" 2>&1 || { tail -20 "$log"; exit 1; }
# Every option asked for must have survived: a dependency the fragment lacks drops an option silently.
missing=
while IFS= read -r l; do
	case $l in CONFIG_*=*) grep -qx -- "$l" "$out/linux/.config" || missing="$missing ${l}" ;; esac
done < "$here/debug.config"
[ -z "$missing" ] || { echo "debug-kernel: the configuration lacks:$missing" >&2; exit 1; }

# The build, with a progress line every 30 s: objects compiled so far (of about as many as the last build).
prev=$(cat "$out/objects" 2>/dev/null || echo '?')
echo "debug-kernel: building with $jobs jobs (log: $log)"
kmake bzImage modules >> "$log" 2>&1 &
pid=$!
while kill -0 $pid 2>/dev/null; do
	for _ in $(seq 30); do kill -0 $pid 2>/dev/null || break; sleep 1; done
	kill -0 $pid 2>/dev/null || break
	echo "debug-kernel: $(grep -c '^  CC' "$log" || true) of ~$prev objects, $(( $(date +%s) - start )) s"
done
rc=0; wait $pid || rc=$?
[ $rc -eq 0 ] || { tail -30 "$log"; echo "debug-kernel: the build failed (see $log)" >&2; exit 1; }
grep -c '^  CC' "$log" > "$out/objects" || true

release=$(kmake -s kernelrelease)
kmake modules_install INSTALL_MOD_PATH="$out/root" >> "$log" 2>&1
rm -rf "$out/modules"; mv "$out/root/lib/modules/$release" "$out/modules"; rm -rf "$out/root"
cp "$out/linux/arch/x86/boot/bzImage" "$out/bzImage"
echo "$release" > "$out/release"
echo "$stamp" > "$out/stamp"
echo "debug-kernel: $release built in $(( $(date +%s) - start )) s"
