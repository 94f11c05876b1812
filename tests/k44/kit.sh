# shellcheck shell=bash
# SPDX-License-Identifier: GPL-2.0-only
# The Linux 4.4 tree the device tests build against, from LBD_K44. Sourced (bash) by tests/k44/build.sh and
# tests/vm-mips/run.sh. LBD_K44 is one of:
#   - a kernel build tree (a directory with a Makefile and Module.symvers): used in place; a device's own
#     tree gets the build and object checks, and the VM only when it has boot/vmlinux;
#   - a tarball of such a tree (*.tar.xz, *.tar.gz, *.tar): unpacked once into the build directory;
#   - a directory holding exactly one such tarball (e.g. ../shared/k44/).

# k44_tree KIT DIR: prints the tree to build against, unpacking KIT into DIR first when it is a tarball (again
# only when the tarball changed). Fails with a message when KIT is none of the above.
k44_tree() {
	local kit=$1 dir=$2 tarball stamp top
	[ -n "$kit" ] || { echo "k44: LBD_K44 is empty" >&2; return 1; }
	if [ -d "$kit" ] && [ -f "$kit/Makefile" ] && [ -f "$kit/Module.symvers" ]; then
		(cd "$kit" && pwd)
		return 0
	fi
	tarball=$kit
	if [ -d "$kit" ]; then
		set -- "$kit"/*.tar.xz "$kit"/*.tar.gz "$kit"/*.tar
		tarball=
		for f; do [ -f "$f" ] || continue; [ -z "$tarball" ] || { echo "k44: $kit holds more than one tarball" >&2; return 1; }; tarball=$f; done
		[ -n "$tarball" ] || { echo "k44: $kit is neither a kernel build tree nor holds a tarball of one" >&2; return 1; }
	fi
	[ -f "$tarball" ] || { echo "k44: no such tree or tarball: $kit" >&2; return 1; }
	tarball=$(cd "$(dirname "$tarball")" && pwd)/$(basename "$tarball")
	stamp="$tarball $(stat -c '%s %Y' "$tarball")"
	mkdir -p "$dir"
	if [ "$(cat "$dir/.unpacked" 2>/dev/null)" != "$stamp" ]; then
		rm -rf "$dir/tree" "$dir/.unpacked"
		mkdir -p "$dir/tree"
		tar -xf "$tarball" -C "$dir/tree" || { echo "k44: cannot unpack $tarball" >&2; return 1; }
		echo "$stamp" > "$dir/.unpacked"
	fi
	# The tarball holds the tree or one directory with it.
	top=$dir/tree
	[ -f "$top/Makefile" ] || top=$(dirname "$(find "$dir/tree" -mindepth 2 -maxdepth 2 -name Module.symvers | head -1)")
	[ -f "$top/Makefile" ] && [ -f "$top/Module.symvers" ] || { echo "k44: $tarball holds no kernel build tree" >&2; return 1; }
	echo "$top"
}

# k44_config TREE OPTION: the value of CONFIG_OPTION in the tree's .config (empty when unset).
k44_config() {
	sed -n "s/^CONFIG_$2=//p" "$1/.config" 2>/dev/null | tr -d '"'
}
