#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the Debian packages from this tree as it stands (committed or not): a copy of its files in
# OUT/src/lbd-<version>, `dpkg-buildpackage -us -uc -b` there; the packages land in OUT/src. The build's
# output goes to OUT/build.log. What the build needs is what debian/control's Build-Depends name, and no
# more: `apt-get build-dep` on the copy installs those that are missing (as root, or through sudo).
#
#   build-deb.sh OUT
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
version=$(cat "$top/VERSION")
src=$out/src/lbd-$version
rm -rf "$out/src"
mkdir -p "$src"
if git -C "$top" rev-parse --git-dir > /dev/null 2>&1; then
	(cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
		tar --null -T - -cf -) | tar -xf - -C "$src"
else
	tar -C "$top" --exclude=./build -cf - . | tar -xf - -C "$src"
fi
"$top/scripts/install-deps" -n build-deb dpkg-dev
if ! (cd "$src" && dpkg-checkbuilddeps) 2> "$out/build-deps.txt"; then
	echo "build-deb: $(sed 's/^dpkg-checkbuilddeps: //' "$out/build-deps.txt"); apt-get build-dep installs them"
	SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 build-dep -y -q --no-install-recommends \
		"$src" > "$out/build-dep.log" 2>&1 || { tail -20 "$out/build-dep.log"; echo "build-deb: apt-get build-dep failed" >&2; exit 1; }
fi
echo "build-deb: dpkg-buildpackage in $src (log: $out/build.log)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) > "$out/build.log" 2>&1 ||
	{ tail -40 "$out/build.log"; echo "build-deb: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
ls "$out"/src/*.deb
