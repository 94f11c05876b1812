# SPDX-License-Identifier: GPL-2.0-only
# shellcheck shell=bash
# Debian's mipsel Malta kernel (6.1) with its headers, kbuild and busybox, downloaded with a private apt state
# and unpacked into a build directory (scripts/vm.sh's vm_foreign_apt, vm_foreign_debs), ready for an
# external module build: the kbuild host tools of linux-kbuild-6.1:mipsel are mipsel programs, each
# replaced by a two-line script that runs it under qemu-mipsel. Sourced by tests/vm-mips/run.sh and
# bench/vm/run-mips.sh, after scripts/vm.sh.
#
#   mips_debian_kernel NAME OUT: downloads once into OUT/root (OUT/apt, OUT/apt.log), then sets root, kpkg,
#   kver, kdir (the headers) and kernel (the vmlinuz to boot); non-zero, saying why, when it cannot.
mips_debian_kernel() {
	local name=$1 out=$2 hpkg deps common kbuild f
	root=$out/root
	kpkg=
	[ -f "$root/.ready" ] && kpkg=$(cat "$root/.ready")
	if [ -z "$kpkg" ]; then
		echo "$name: downloading Debian's mipsel kernel packages"
		: > "$out/apt.log"
		vm_logged "$out/apt.log" "" vm_foreign_apt mipsel "$out/apt" apt-get update
		kpkg=$(vm_foreign_apt mipsel "$out/apt" apt-cache depends linux-image-4kc-malta | sed -n 's/^ *Depends: \(linux-image-[0-9].*-4kc-malta\)$/\1/p' | head -1)
		[ -n "$kpkg" ] || { echo "$name: no linux-image-*-4kc-malta for mipsel" >&2; return 1; }
		hpkg=${kpkg/linux-image-/linux-headers-}
		deps=$(vm_foreign_apt mipsel "$out/apt" apt-cache depends "$hpkg")
		common=$(printf '%s\n' "$deps" | sed -n 's/^ *Depends: \(linux-headers-.*-common\)$/\1/p' | head -1)
		kbuild=$(printf '%s\n' "$deps" | sed -n 's/^ *Depends: \(linux-kbuild-.*\)$/\1/p' | head -1)
		rm -rf "$root"
		vm_logged "$out/apt.log" "" vm_foreign_debs mipsel "$out" "$root" "$kpkg" "$hpkg" "$common" "$kbuild" busybox-static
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
	[ -d "$kdir" ] && [ -f "$kernel" ] || { echo "$name: $kdir or $kernel missing (rm -rf $root)" >&2; return 1; }
}
