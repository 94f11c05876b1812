#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# lbd as one installs it: `make install` into a staging directory, `dkms add/build/install/remove` by hand
# against Debian's 6.1 headers, then the Debian packages: built with dpkg-buildpackage, checked by lintian,
# installed on this machine (DKMS builds the module in lbd-dkms's postinst), the module DKMS built loaded
# in a VM and driven by lbdctl, and everything purged again.
#
#   tests/packaging/run.sh [-o OUT] [-l LBDCTL_STATIC]   (-l: the static lbdctl for the VM, by default built here)
#
# DKMS and dpkg change the machine: the test takes a lock (one run at a time on a machine), refuses to
# start when lbd is already installed here, and leaves the machine as it found it (it purges what it
# installed, also when a check fails, and removes the DKMS signing key when the key was its own making).
# Prints "PASS: name" / "FAIL: name" per check, "test-packaging: ..." per phase, and "N passed, N failed".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$top/build/packaging
lbdctl_static=
while getopts "o:l:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	l) lbdctl_static=$OPTARG ;;
	*) echo "usage: $0 [-o OUT] [-l LBDCTL_STATIC]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
. "$top/scripts/vm.sh"

version=$(cat "$top/VERSION")
packages="lbd-dkms lbdctl lbd-sim lbd-dev"
passed=0 failed=0
phase() { echo "test-packaging: $*"; }
ok() { [ "$1" = "$2" ] && echo 0 || echo 1; }   # for host_test: 0 when equal
step_start=$(date +%s)
phase_done() { echo "test-packaging: $1 done in $(($(date +%s) - step_start)) s"; step_start=$(date +%s); }

kver=$(vm_kernel) || { echo "test-packaging: no kernel with image, headers and bridge module under /lib/modules (make deps)" >&2; exit 1; }
kdir=/lib/modules/$kver/build
for t in dkms dpkg-buildpackage lintian scdoc systemd-analyze groff; do
	command -v "$t" > /dev/null || { echo "test-packaging: $t is missing (make deps installs it)" >&2; exit 1; }
done

exec 9> /run/lock/lbd-test-packaging.lock
flock -w 1200 9 || { echo "test-packaging: another run holds /run/lock/lbd-test-packaging.lock" >&2; exit 1; }

# ---- the machine before ------------------------------------------------------------------------------------
installed_lbd() { # the lbd packages dpkg knows in any state, and the module anywhere DKMS would put it
	dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $packages 2>/dev/null | awk '$2 != "un" {print $1}'
	dkms status lbd 2>/dev/null
	ls -d /usr/src/lbd-* /var/lib/dkms/lbd 2>/dev/null
	find /lib/modules -path '*/updates/*' \( -name lbd.ko -o -name lanmux.ko -o -name adminnet.ko \) 2>/dev/null
}
before=$(installed_lbd)
if [ -n "$before" ]; then
	echo "test-packaging: lbd is installed on this machine already; remove it first:" >&2
	printf '  %s\n' $before >&2
	exit 1
fi
mok_was_there=0; [ -e /var/lib/dkms/mok.key ] && mok_was_there=1
default_was_there=0; [ -e /etc/default/lbd ] && default_was_there=1

cleanup() {
	local left
	left=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $packages 2>/dev/null | awk '$2 != "un" {print $1}')
	[ -z "$left" ] || DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q $left > "$out/cleanup.log" 2>&1
	dkms status lbd 2>/dev/null | grep -q . && dkms remove "lbd/$version" --all >> "$out/cleanup.log" 2>&1
	rm -rf "/usr/src/lbd-$version"
	[ $default_was_there = 1 ] || rm -f /etc/default/lbd
	[ $mok_was_there = 1 ] || rm -f /var/lib/dkms/mok.key /var/lib/dkms/mok.pub
}
trap cleanup EXIT

# module_checks NAME KO UNIT [VERSION]: modinfo of a module DKMS or make install put in place.
module_checks() {
	local name=$1 ko=$2 unit=$3 version=${4:-$version} info
	if [ ! -f "$ko" ]; then host_test "$name: installed" 1 "no $ko"; return; fi
	info="$(modinfo -F name "$ko") $(modinfo -F version "$ko") $(modinfo -F license "$ko") $(modinfo -F netlink_unit "$ko") $(modinfo -F vermagic "$ko" | cut -d' ' -f1)"
	host_test "$name: modinfo name, version, licence, netlink unit, kernel" \
		"$(ok "$info" "lbd $version GPL $unit $kver")" "got: $info; want: lbd $version GPL $unit $kver"
	host_test "$name: depends on adminnet and lanmux" \
		"$(ok "$(modinfo -F depends "$ko" | tr ',' '\n' | sort | tr '\n' ' ')" "adminnet lanmux ")"
}
# warnings LOG: the build's warnings (the kernel's note that BTF needs vmlinux is none).
warnings() { grep -i 'warning' "$1" | grep -v 'Skipping BTF generation' || true; }

# ---- licence -----------------------------------------------------------------------------------------------------
# Every source file in the checkout names its licence (LICENSE: the GPL, version 2).
if git -C "$top" rev-parse --git-dir > /dev/null 2>&1; then
	missing=$(cd "$top" && git ls-files -- '*.c' '*.h' '*.cpp' '*.sh' '*.py' '*.cmake' '*.lua' '*.scd' \
		'*CMakeLists.txt' '*Makefile' '*Kbuild' 'scripts/*' ':(exclude)scripts/packages.txt' '.ci/*' 'debian/rules' |
		while IFS= read -r f; do [ -f "$f" ] && ! head -3 "$f" | grep -q 'SPDX-License-Identifier: ' && echo "$f"; done)
	host_test "an SPDX licence line in every source file" "$(ok "$missing" "")" "missing: $missing"
else
	echo "# skipped: the SPDX lines (not a git checkout)"
fi

# ---- make install ----------------------------------------------------------------------------------------------
phase "make install PREFIX=/usr DESTDIR=... KDIR=$kdir"
stage=$out/stage
rm -rf "$stage"
make -C "$top" --no-print-directory install PREFIX=/usr DESTDIR="$stage" KDIR="$kdir" BUILD="$out/build" \
	> "$out/install.log" 2>&1
host_test "make install" $? "$(tail -20 "$out/install.log")"
want_files="lib/modules/$kver/extra/adminnet.ko
lib/modules/$kver/extra/lanmux.ko
lib/modules/$kver/extra/lbd.ko
usr/bin/lbd-sim
usr/include/lbd/lbd_core.h
usr/lib/systemd/system/lbdctl.service
usr/sbin/lbdctl
usr/share/bash-completion/completions/lbdctl
usr/share/doc/lbd/README.lbd-sim.md
usr/share/doc/lbd/README.lbdctl.md
usr/share/doc/lbd/examples/lbdctl.yaml
$(cd "$top/tools/lbd-sim/scenarios" && ls *.yaml | sed 's|^|usr/share/doc/lbd/examples/scenarios/|')
usr/share/doc/lbd/protocol.md
usr/share/man/man1/lbd-sim.1
usr/share/man/man8/lbdctl.8"
want_files=$(sort <<< "$want_files")
got_files=$(cd "$stage" 2>/dev/null && find . -type f | sed 's|^\./||' | sort)
host_test "make install: the files, and nothing else" "$(ok "$got_files" "$want_files")" \
	"$(diff <(echo "$want_files") <(echo "$got_files"))"
# An installing build carries the checkout's revision too: compare with scripts/version.
"$here/version_test.sh" --tree "$top" "$stage/usr/sbin/lbdctl" "$stage/usr/bin/lbd-sim" > "$out/version.log" 2>&1
host_test "make install: lbdctl and lbd-sim show scripts/version's version" $? "$(grep FAIL "$out/version.log")"
module_checks "make install" "$stage/lib/modules/$kver/extra/lbd.ko" 48 "$("$top/scripts/version")"
unit=$(sed -n 's/^ExecStart=//p' "$stage/usr/lib/systemd/system/lbdctl.service")
host_test "make install: the unit runs the installed lbdctl" "$(ok "$unit" "/usr/sbin/lbdctl run %d/lbdctl.yaml")" "$unit"
make -C "$top" --no-print-directory uninstall DESTDIR="$stage" BUILD="$out/build" KDIR="$kdir" > "$out/uninstall.log" 2>&1
left=$(cd "$stage" && find . -type f | sort)
host_test "make uninstall: removes what install installed" "$(ok "$left" "")" "left: $left"
# make help: one line for every target the Makefile declares.
targets=$(sed -n 's/^\.PHONY: *//p' "$top/Makefile" | tr -d '\\' | tr ' ' '\n' | grep . | sort -u)
help=$(make -C "$top" --no-print-directory help)
missing=$(for t in $targets; do grep -qE "^  ([a-z_-]+, )*$t( |,)" <<< "$help" || echo "$t"; done)
host_test "make help lists every target" "$(ok "$missing" "")" "missing: $missing"
phase_done "make install"

# ---- DKMS by hand ---------------------------------------------------------------------------------------------
phase "dkms add, build, install, remove for $kver"
make -C "$top" --no-print-directory install-dkms > "$out/dkms.log" 2>&1
host_test "make install-dkms" $? "$(cat "$out/dkms.log")"
dkms_log=/var/lib/dkms/lbd/$version/$kver/$(uname -m)/log/make.log
r=1
dkms add "lbd/$version" >> "$out/dkms.log" 2>&1 && dkms build "lbd/$version" -k "$kver" >> "$out/dkms.log" 2>&1 && r=0
host_test "dkms add, dkms build" $r "$(tail -20 "$out/dkms.log")"
w=$( { warnings "$out/dkms.log"; [ -f "$dkms_log" ] && warnings "$dkms_log"; } )
host_test "dkms build: no warning" "$( [ -f "$dkms_log" ] && [ -z "$w" ] && echo 0 || echo 1)" "${w:-no $dkms_log}"
dkms install "lbd/$version" -k "$kver" >> "$out/dkms.log" 2>&1
host_test "dkms install" $? "$(tail -20 "$out/dkms.log")"
module_checks "dkms install" "/lib/modules/$kver/updates/dkms/lbd.ko" 31
dep=$(grep '^updates/dkms/lbd\.ko:' "/lib/modules/$kver/modules.dep")
host_test "dkms install: depmod has lbd depend on lanmux and adminnet" \
	"$([[ $dep == *updates/dkms/lanmux.ko* && $dep == *updates/dkms/adminnet.ko* ]] && echo 0 || echo 1)" "$dep"
dkms remove "lbd/$version" --all >> "$out/dkms.log" 2>&1
host_test "dkms remove" $? "$(tail -20 "$out/dkms.log")"
left=$( { dkms status lbd; ls -d /var/lib/dkms/lbd 2>/dev/null
	find /lib/modules -path '*/updates/*' \( -name lbd.ko -o -name lanmux.ko -o -name adminnet.ko \)
	grep -lE '(^|/)lbd\.ko:' /lib/modules/*/modules.dep; } 2>/dev/null)
host_test "dkms remove leaves nothing (DKMS tree, modules, modules.dep)" "$(ok "$left" "")" "left: $left"
rm -rf "/usr/src/lbd-$version"
phase_done "dkms"

# ---- the Debian packages ------------------------------------------------------------------------------------------
phase "dpkg-buildpackage -us -uc -b (log: $out/deb/build.log)"
"$here/build-deb.sh" "$out/deb" > "$out/deb.log" 2>&1
host_test "dpkg-buildpackage -us -uc -b" $? "$(tail -20 "$out/deb.log")"
debs=()
for p in $packages; do debs+=("$out/deb/src/${p}_${version}_$( [ "$p" = lbd-dkms ] || [ "$p" = lbd-dev ] && echo all || dpkg --print-architecture).deb"); done
r=0; for d in "${debs[@]}"; do [ -f "$d" ] || r=1; done
host_test "the four packages" $r "$(ls "$out/deb/src")"
w=$(warnings "$out/deb/build.log")
host_test "package build: no warning" "$(ok "$w" "")" "$w"
lintian --fail-on error --tag-display-limit 0 "$out"/deb/src/*.changes > "$out/lintian.log" 2>&1
host_test "lintian: no error" $? "$(grep -v 'root privileges' "$out/lintian.log")"
grep -E '^[WEI]:' "$out/lintian.log" | sed 's/^/# lintian: /'
phase_done "packages built"

phase "apt-get install the packages (DKMS builds the module for $kver)"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${debs[@]}" \
	> "$out/apt-install.log" 2>&1
host_test "apt-get install ./lbd-dkms ./lbdctl ./lbd-sim ./lbd-dev" $? "$(tail -20 "$out/apt-install.log")"
host_test "lbd-dkms: DKMS built and installed the module for $kver" \
	"$(dkms status lbd | grep -q "lbd/$version, $kver, .*: installed" && echo 0 || echo 1)" "$(dkms status lbd)"
module_checks "lbd-dkms" "/lib/modules/$kver/updates/dkms/lbd.ko" 31
w=$(warnings "/var/lib/dkms/lbd/$version/$kver/$(uname -m)/log/make.log" 2>&1)
host_test "lbd-dkms: the module's build has no warning" "$(ok "$w" "")" "$w"
# Loaded at boot: systemd-modules-load reads the package's file and modprobes what it names, which pulls in
# the modules lbd needs.
ml=$(grep -v '^#' /usr/lib/modules-load.d/lbd.conf 2>&1)
host_test "lbd-dkms: /usr/lib/modules-load.d/lbd.conf names lbd" "$(ok "$ml" lbd)" "$ml"
deps=$(modprobe -n --show-depends -S "$kver" lbd 2>&1)
mods=$(sed -n 's|^insmod .*/\([a-z]*\)\.ko.*|\1|p' <<< "$deps")
host_test "lbd-dkms: modprobe lbd loads adminnet and lanmux, then lbd" \
	"$( [ "$(sort -u <<< "$mods" | tr '\n' ' ')" = "adminnet lanmux lbd " ] && [ "$(tail -1 <<< "$mods")" = lbd ] &&
		echo 0 || echo 1)" "$deps"
"$here/version_test.sh" "$version" /usr/sbin/lbdctl /usr/bin/lbd-sim "/lib/modules/$kver/updates/dkms/lbd.ko" \
	> "$out/version.log" 2>&1
host_test "lbdctl --version, lbd-sim --version, modinfo: $version" $? "$(grep FAIL "$out/version.log")"
# /etc/modprobe.d/lbd.conf: `modprobe lbd` passes the unit of /etc/default/lbd as the module's parameter
# netlink_unit. Its install command as modprobe runs it (sh -c, $CMDLINE_OPTS the command line's options),
# with a modprobe that prints what it is asked; only when /etc/default/lbd is the package's.
if [ $default_was_there = 0 ]; then
	cmd=$(modprobe -c 2>/dev/null | sed -n 's/^install lbd //p')
	mkdir -p "$out/fakebin"
	printf '#!/bin/sh\necho "$*"\n' > "$out/fakebin/modprobe"
	chmod +x "$out/fakebin/modprobe"
	run_install() { PATH="$out/fakebin:$PATH" CMDLINE_OPTS="$1" sh -c "$cmd"; }
	cp /etc/default/lbd "$out/default.lbd"
	got=$(run_install "")
	echo "LBD_NETLINK_UNIT=30" >> /etc/default/lbd
	got="$got|$(run_install dyndbg)"
	echo "LBD_NETLINK_UNIT=auto" >> /etc/default/lbd
	got="$got|$(run_install "")"
	cp "$out/default.lbd" /etc/default/lbd
	want="--ignore-install lbd|--ignore-install lbd netlink_unit=30 dyndbg|--ignore-install lbd"
	host_test "modprobe.d: LBD_NETLINK_UNIT of /etc/default/lbd is the module's netlink_unit at load" \
		"$(ok "$got" "$want")" "install command: $cmd; got: $got; want: $want"
else
	echo "# skipped: modprobe.d with LBD_NETLINK_UNIT from /etc/default/lbd (the machine has its own /etc/default/lbd)"
fi
host_test "lbdctl: the packaged command defaults to the unit DKMS chose" \
	"$(ok "$(lbdctl --version | sed -n 2p | cut -d' ' -f3)" 31)" "$(lbdctl --version)"
systemd-analyze verify /lib/systemd/system/lbdctl.service > "$out/verify.log" 2>&1
host_test "systemd-analyze verify lbdctl.service" "$( [ $? = 0 ] && [ ! -s "$out/verify.log" ] && echo 0 || echo 1)" \
	"$(cat "$out/verify.log")"
caps=$(sed -n 's/^\(CapabilityBoundingSet\|AmbientCapabilities\)=//p' /lib/systemd/system/lbdctl.service | sort -u)
host_test "lbdctl.service: enabled on installation" \
	"$(find /etc/systemd/system -name lbdctl.service | grep -q . && echo 0 || echo 1)"
host_test "lbdctl.service: CAP_NET_ADMIN and no other capability" "$(ok "$caps" CAP_NET_ADMIN)" "$caps"
"$top/tools/lbdctl/tests/completion_test.sh" /usr/sbin/lbdctl /usr/share/bash-completion/completions/lbdctl \
	> "$out/completion.log" 2>&1
host_test "the installed completion against the installed lbdctl" $? "$(grep -A2 FAIL "$out/completion.log")"
r=0; for p in lbdctl.8 lbd-sim.1; do man -w "${p%.*}" > /dev/null 2>&1 || r=1; done
host_test "man finds lbdctl(8) and lbd-sim(1)" $r
bad='' n=0
for sc in /usr/share/doc/lbd-sim/examples/*.yaml*; do
	[ -e "$sc" ] || continue
	n=$((n + 1))
	case $sc in *.gz) zcat "$sc" > "$out/scenario.yaml" ;; *) cp "$sc" "$out/scenario.yaml" ;; esac
	lbd-sim --check "$out/scenario.yaml" > "$out/scenario.log" 2>&1 || bad+=" ${sc##*/}"
done
host_test "lbd-sim: the $n packaged example scenarios run as they expect" \
	"$([ "$n" -eq "$(ls "$top"/tools/lbd-sim/scenarios/*.yaml | wc -l)" ] && [ -z "$bad" ] && echo 0 || echo 1)" \
	"$n scenarios; failing:$bad"
r=0; for f in /usr/share/doc/lbd-dev/protocol.md /usr/share/doc/lbdctl/README.lbdctl.md \
	/usr/share/doc/lbd-sim/README.lbd-sim.md; do [ -e "$f" ] || [ -e "$f.gz" ] || r=1; done
host_test "the packages' documentation: the protocol, the tools' READMEs" $r
printf '#include <lbd/lbd_core.h>\nint main(void) { return LBD_NL_MSG_TYPE_CNT != 7 || sizeof(LBD_PORTS) != 4; }\n' > "$out/hdr.c"
r=1
gcc -std=c99 -Wall -Wextra -Werror -pedantic -o "$out/hdr-c" "$out/hdr.c" && "$out/hdr-c" &&
	g++ -std=c++11 -Wall -Wextra -Werror -pedantic -x c++ -o "$out/hdr-cxx" "$out/hdr.c" && "$out/hdr-cxx" && r=0
host_test "lbd-dev: <lbd/lbd_core.h> builds as C99 and C++11 from the system's include path" $r
phase_done "packages installed"

# ---- the module DKMS built, in the VM -------------------------------------------------------------------------------
phase "the module DKMS built, loaded in a VM and driven by lbdctl (tools/lbdctl/tests/vm_check.sh)"
mkdir -p "$out/vm/dkms-modules"
cp "/lib/modules/$kver/updates/dkms/"{lbd,lanmux,adminnet}.ko "$out/vm/dkms-modules/" 2>/dev/null
if [ -z "$lbdctl_static" ]; then
	lbdctl_static=$out/lbdctl/lbdctl-static
	{ cmake -S "$top/tools/lbdctl" -B "$out/lbdctl" -DCMAKE_BUILD_TYPE=Release &&
		cmake --build "$out/lbdctl" --target lbdctl-static -j "$(nproc)"; } > "$out/lbdctl.log" 2>&1
fi
"$top/tools/lbdctl/tests/vm_check.sh" -m "$out/vm/dkms-modules" -o "$out/vm" "$lbdctl_static" > "$out/vm.log" 2>&1
r=$?
grep -E '^(PASS|FAIL)' "$out/vm.log" | sed 's/^/#   vm: /'
host_test "the DKMS-built module in the VM: lbdctl configures it, a loop is reported" $r "$(grep -v '^PASS' "$out/vm.log" | tail -20)"
phase_done "VM"

# ---- purge -------------------------------------------------------------------------------------------------------------
phase "apt-get purge"
files=$(for p in $packages; do dpkg -L "$p" 2>/dev/null; done | sort -u)
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q $packages > "$out/apt-purge.log" 2>&1
host_test "apt-get purge" $? "$(tail -20 "$out/apt-purge.log")"
left=$(while IFS= read -r f; do [ -n "$f" ] && [ ! -d "$f" ] && [ -e "$f" ] && echo "$f"; done <<< "$files"
	installed_lbd; ls /etc/default/lbd 2>/dev/null; grep -lE '(^|/)lbd\.ko:' /lib/modules/*/modules.dep 2>/dev/null
	find /etc/systemd /var/lib/systemd -name 'lbdctl.service*' 2>/dev/null)
[ $default_was_there = 1 ] && left=$(grep -vx /etc/default/lbd <<< "$left")
host_test "purging removes everything (files, DKMS tree, modules, modules.dep, /etc/default/lbd, the unit's links)" \
	"$(ok "$left" "")" "left: $left"
phase_done "purge"

trap - EXIT
cleanup
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
