#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds one of the kernels of the debug VM runs (`make test-vm-debug`, `test-vm-debug-612`,
# `test-vm-kcsan`, `test-vm-rt-debug`) from Debian's linux-source-SOURCE package: `make allnoconfig` with
# machine.config, SOURCE.config, CHECKERS.config and SOURCE-CHECKERS.config (where there is one) on top, the
# image and the bridge's modules. Built once into OUT and reused while the package, the fragments and the
# compiler are the same (OUT/stamp); prints its progress while it builds.
#
#   tests/vm/debug-kernel/build.sh [-o OUT] [-j JOBS] [-s SOURCE] [-c CHECKERS]
#   SOURCE: 6.1 (the default) or 6.12; CHECKERS: debug (the default: KASAN, UBSAN, lockdep, kmemleak, ...),
#   kcsan or rt-debug (PREEMPT_RT under lockdep).
#
# Leaves: OUT/linux (the build tree: KDIR for the module), OUT/bzImage (the image; with KASAN, its ELF
# vmlinux does not boot by PVH),
# OUT/modules (lib/modules/RELEASE of the kernel's modules), OUT/release (RELEASE), OUT/build-seconds (how
# long the last build took).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
out=
jobs=$(nproc)
src=6.1
checkers=debug
while getopts "o:j:s:c:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	j) jobs=$OPTARG ;;
	s) src=$OPTARG ;;
	c) checkers=$OPTARG ;;
	*) echo "usage: $0 [-o OUT] [-j JOBS] [-s SOURCE] [-c CHECKERS]" >&2; exit 2 ;;
	esac
done
for f in "$here/$src.config" "$here/$checkers.config"; do
	[ -f "$f" ] || { echo "debug-kernel: no $f (source: 6.1 or 6.12; checkers: debug, kcsan or rt-debug)" >&2; exit 2; }
done
out=${out:-$top/build/kernel-$src-$checkers}
mkdir -p "$out"
out=$(cd "$out" && pwd)
name=kernel-$src-$checkers

. "$top/scripts/vm.sh"
vm_need_packages "$name" "linux-source-$src" gcc make flex bison bc libelf-dev libssl-dev xz-utils kmod

tarball=$(ls "/usr/src/linux-source-$src.tar.xz" 2>/dev/null || true)
[ -n "$tarball" ] || { echo "$name: no /usr/src/linux-source-$src.tar.xz (apt-get install linux-source-$src)" >&2; exit 1; }

# The configuration fragment: the machine, the source's names, the checkers (and their source's own part).
fragment=$(cat "$here/machine.config" "$here/$src.config" "$here/$checkers.config"
	[ ! -f "$here/$src-$checkers.config" ] || cat "$here/$src-$checkers.config")
stamp="linux-source-$src $(dpkg-query -W -f='${Version}' "linux-source-$src")
config $(sha256sum <<< "$fragment" | cut -d' ' -f1)
build.sh $(sha256sum < "$0" | cut -d' ' -f1)
$(gcc --version | head -1)"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -s "$out/bzImage" ]; then
	echo "$name: $(cat "$out/release") in $out is up to date"
	exit 0
fi

start=$(date +%s)
rm -rf "$out/linux" "$out/modules" "$out/stamp" "$out/bzImage"
echo "$name: unpacking $tarball"
mkdir -p "$out/linux"
tar -xf "$tarball" -C "$out/linux" --strip-components=1
log=$out/build.log
: > "$log"
kmake() { make -C "$out/linux" -j "$jobs" LOCALVERSION="-lbd-$checkers" "$@"; }

echo "$name: configuring (allnoconfig + machine.config, $src.config, $checkers.config)"
echo "$fragment" > "$out/fragment.config"
kmake allnoconfig KCONFIG_ALLCONFIG="$out/fragment.config" >> "$log" 2>&1 || { tail -20 "$log"; exit 1; }
# Every option asked for must have survived: a dependency the fragment lacks drops an option silently.
missing=
while IFS= read -r l; do
	case $l in CONFIG_*=*) grep -qx -- "$l" "$out/linux/.config" || missing="$missing ${l}" ;; esac
done < "$out/fragment.config"
[ -z "$missing" ] || { echo "$name: the configuration lacks:$missing" >&2; exit 1; }

# The build, with a progress line every 30 s: objects compiled so far (of about as many as the last build).
prev=$(cat "$out/objects" 2>/dev/null || echo '?')
echo "$name: building with $jobs jobs (log: $log)"
kmake bzImage modules >> "$log" 2>&1 &
pid=$!
while kill -0 $pid 2>/dev/null; do
	for _ in $(seq 30); do kill -0 $pid 2>/dev/null || break; sleep 1; done
	kill -0 $pid 2>/dev/null || break
	echo "$name: $(grep -c '^  CC' "$log" || true) of ~$prev objects, $(( $(date +%s) - start )) s"
done
rc=0; wait $pid || rc=$?
[ $rc -eq 0 ] || { tail -30 "$log"; echo "$name: the build failed (see $log)" >&2; exit 1; }
grep -c '^  CC' "$log" > "$out/objects" || true

release=$(kmake -s kernelrelease)
kmake modules_install INSTALL_MOD_PATH="$out/root" >> "$log" 2>&1
rm -rf "$out/modules"; mv "$out/root/lib/modules/$release" "$out/modules"; rm -rf "$out/root"
cp "$out/linux/arch/x86/boot/bzImage" "$out/bzImage"
echo "$release" > "$out/release"
echo "$stamp" > "$out/stamp"
echo $(( $(date +%s) - start )) > "$out/build-seconds"
echo "$name: $release built in $(cat "$out/build-seconds") s with $jobs jobs"
