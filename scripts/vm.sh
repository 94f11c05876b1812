# shellcheck shell=bash
# SPDX-License-Identifier: GPL-2.0-only
# The steps every VM script takes to boot the real module under qemu: Debian's kernel, our modules built
# against it, a busybox initramfs, software emulation, and the host's checks of a run. Sourced (bash) by the
# VM tests (tests/vm/, tests/vm-mips/, tests/k44/, tests/vm/debug-kernel/), the VM benchmarks (bench/vm/),
# lbdctl's VM check (tools/lbdctl/tests/vm_check.sh) and the packaging test; each function does one step
# and leaves the messages, the exit codes and the checks to the script.

vm_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# vm_phase NAME TEXT: one progress line, "NAME: [  42 s] TEXT", with the seconds since the script started.
# The boot below names its second phase (the guest's tests) with the NAME given here last.
vm_name=vm
vm_phase() {
	vm_name=$1
	printf '%s: [%4d s] %s\n' "$1" "$SECONDS" "$2"
}

# vm_need_packages NAME PACKAGE...: installs the Debian packages of the list that are missing, saying so
# first as "NAME: installing missing Debian packages: ..." (scripts/install-deps, the one installer).
vm_need_packages() {
	"$vm_top/scripts/install-deps" -n "$@"
}

# vm_foreign_apt ARCH DIR COMMAND ARG...: runs apt-get or apt-cache (COMMAND) for the foreign architecture
# ARCH with a private state in DIR (its own lists and cache): nothing of ARCH is installed on this machine and
# its apt configuration is not changed.
vm_foreign_apt() {
	local arch=$1 dir=$2 cmd=$3
	shift 3
	mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
	"$cmd" -q -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Architecture="$arch" \
		-o APT::Architectures::="$arch" -o APT::Sandbox::User=root "$@"
}

# vm_foreign_debs ARCH DIR ROOT PACKAGE...: downloads the packages for ARCH into DIR/debs (apt state in
# DIR/apt, its lists fetched once) and unpacks them into ROOT with dpkg-deb, without installing anything.
vm_foreign_debs() {
	local arch=$1 dir=$2 root=$3 f
	shift 3
	compgen -G "$dir/apt/lists/*Packages*" > /dev/null || vm_foreign_apt "$arch" "$dir/apt" apt-get update
	rm -rf "$dir/debs"
	mkdir -p "$dir/debs" "$root"
	(cd "$dir/debs" && vm_foreign_apt "$arch" "$dir/apt" apt-get download "$@") || return 1
	for f in "$dir"/debs/*.deb; do dpkg-deb -x "$f" "$root"; done
}

# vm_kernel: prints the version of Debian's kernel to boot, the newest with an image, headers and the bridge
# module (never the running kernel's); fails when there is none.
vm_kernel() {
	local d v kver=
	for d in /lib/modules/*; do
		v=${d##*/}
		[ -f "/boot/vmlinuz-$v" ] && [ -d "$d/build" ] && [ -f "$d/kernel/net/bridge/bridge.ko" ] && kver=$v
	done
	[ -n "$kver" ] && echo "$kver"
}

# The kernel to boot is Debian's unless the script sets vm_own to one of our own builds (the output of
# tests/vm/debug-kernel/build.sh): its build tree, modules and image then stand in for Debian's.
# vm_own_release prints that kernel's version.
vm_own=
vm_own_release() { cat "$vm_own/release"; }
vm_kdir() { if [ -n "$vm_own" ]; then echo "$vm_own/linux"; else echo "/lib/modules/$1/build"; fi; }

# vm_debian_kernel NAME SERIES-FLAVOUR DIR: Debian's kernel of one series and flavour (6.12-amd64,
# 6.12-rt-amd64: the meta-package linux-headers-SERIES-FLAVOUR names its current ABI) made ready in DIR in the
# layout of our own builds (vm_own): its image, headers, kbuild and the bridge's modules downloaded with apt
# into DIR/debs and unpacked there once, nothing installed on this machine (installing the image would make
# it every other VM run's kernel). Prints DIR's kernel version; fails, saying why, when apt has no such kernel.
vm_debian_kernel() {
	local name=$1 series=$2 dir kver dep pkgs='' m root
	dir=$(mkdir -p "$3" && cd "$3" && pwd) # absolute: the headers' Makefile names it
	kver=$(apt-cache depends "linux-headers-$series" 2>/dev/null | sed -n 's/^ *Depends: linux-headers-//p' | head -1)
	if [ -z "$kver" ]; then # the package lists may be missing or old: fetched once, as install-deps does
		apt-get -q -o DPkg::Lock::Timeout=900 update > "$dir/apt.log" 2>&1 || true
		kver=$(apt-cache depends "linux-headers-$series" 2>/dev/null | sed -n 's/^ *Depends: linux-headers-//p' | head -1)
	fi
	if [ -z "$kver" ]; then
		echo "$name: apt knows no linux-headers-$series (Debian's bookworm-security has it; run apt-get update)" >&2
		return 1
	fi
	if [ "$(cat "$dir/release" 2>/dev/null)" != "$kver" ]; then
		for dep in $(apt-cache depends "linux-headers-$kver" | sed -n 's/^ *Depends: \(linux-\(headers\|kbuild\)-[^ ]*\)$/\1/p'); do
			pkgs="$pkgs $dep"
		done
		rm -rf "$dir"
		mkdir -p "$dir/debs" "$dir/root"
		# shellcheck disable=SC2086  # the package names, one word each
		(cd "$dir/debs" && apt-get -q -o APT::Sandbox::User=root download "linux-headers-$kver" $pkgs \
			"linux-image-$kver-unsigned") > "$dir/apt.log" 2>&1 || { cat "$dir/apt.log" >&2; return 1; }
		root=$dir/root
		for dep in "$dir"/debs/linux-headers-*.deb "$dir"/debs/linux-kbuild-*.deb; do dpkg-deb -x "$dep" "$root"; done
		# The flavour's Makefile includes the common tree by its installed path: here, the unpacked one.
		sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$kver/Makefile"
		local vm_kfiles=("./boot/vmlinuz-$kver")
		for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth drivers/net/tun; do
			vm_kfiles+=("./lib/modules/$kver/kernel/$m.ko.xz")
		done
		dpkg-deb --fsys-tarfile "$dir"/debs/linux-image-"$kver"-unsigned_*.deb | tar -x -C "$root" "${vm_kfiles[@]}"
		xz -d "$root/lib/modules/$kver/kernel"/*/*/*.ko.xz
		ln -sfn "root/usr/src/linux-headers-$kver" "$dir/linux"
		ln -sfn "root/lib/modules/$kver" "$dir/modules"
		ln -sfn "root/boot/vmlinuz-$kver" "$dir/bzImage"
		rm -rf "$dir/debs"
		echo "$kver" > "$dir/release"
	fi
	echo "$kver"
}

# The accelerator vm_boot gives qemu: one host thread for all vCPUs. qemu 7.2's multi-threaded TCG runs stale
# translations of kernel code patched at run time (static keys: netfilter's hook keys flip at every load and
# unload of the module), and the guest oopses at an int3 in the bridge (seen on 6.1 and 6.12 alike).
vm_accel=tcg,thread=single

# vm_logged LOG MESSAGE COMMAND...: runs COMMAND with its output appended to LOG. When it fails: prints LOG,
# then MESSAGE (unless empty) on stderr, and exits 1.
vm_logged() {
	local log=$1 msg=$2
	shift 2
	"$@" >> "$log" 2>&1 && return 0
	cat "$log"
	[ -z "$msg" ] || echo "$msg" >&2
	exit 1
}

# vm_make_module KVER BUILD_DIR UNIT [VAR=VALUE...]: builds lbd.ko (and, unless LBD_STANDINS= says not to,
# lanmux.ko and adminnet.ko) in BUILD_DIR against KVER's headers, for netlink unit UNIT.
vm_make_module() {
	local kver=$1 dir=$2 unit=$3
	shift 3
	make -s -C "$vm_top/kernel_modules/lbd_core/linux" KDIR="$(vm_kdir "$kver")" LBD_BUILD="$dir" \
		LBD_NETLINK_UNIT="$unit" "$@"
}

# vm_static_cxx OUT SOURCE [COMPILER [UNIT]]: a static guest program from one C++ source and lbdctl's
# protocol library, with the protocol header, tests/vm/control_socket.h and the module's netlink unit (31,
# the VM's, unless given), warnings as errors. COMPILER: g++ unless given (a cross compiler for another guest).
vm_static_cxx() {
	"${3:-g++}" -std=gnu++17 -static -O2 -Wall -Wextra -Werror -Wshadow -I"$vm_top/kernel_modules/lbd_core" \
		-I"$vm_top/tools/lbdctl" -I"$vm_top/tests/vm" -DNETLINK_LBD_CAP="${4:-31}" -o "$1" "$2" \
		"$vm_top/tools/lbdctl/protocol.cpp"
}

# vm_vmlinux KVER DIR: prints the kernel image to boot. That is the ELF kernel inside KVER's bzImage,
# extracted once into DIR/vmlinux-KVER: it boots straight away (PVH) instead of decompressing itself
# first. When it cannot be extracted, the bzImage itself.
vm_vmlinux() {
	local kver=$1 vmlinux=$2/vmlinux-$1 off
	[ -z "$vm_own" ] || { echo "$vm_own/bzImage"; return; }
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
	echo "$vmlinux"
}

# vm_initramfs_base ROOT KVER: a fresh initramfs tree in ROOT: the directories, busybox, and KVER's modules
# the bridge needs (llc, stp, bridge, veth) and the tap driver (tun) in /mod. The script adds its own modules, programs and /init.
vm_initramfs_base() {
	local root=$1 kver=$2 m mods=/lib/modules/$2
	[ -z "$vm_own" ] || mods=$vm_own/modules
	rm -rf "$root"
	mkdir -p "$root"/{bin,mod,proc,sys,dev,tmp}
	cp /bin/busybox "$root/bin/busybox"
	for m in net/llc/llc net/802/stp net/bridge/bridge drivers/net/veth drivers/net/tun; do
		cp "$mods/kernel/$m.ko" "$root/mod/"
	done
}

# vm_initramfs_pack ROOT OUT: the tree in ROOT as a gzipped newc archive, OUT.
vm_initramfs_pack() {
	(cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) > "$2"
}

# vm_boot SECONDS KERNEL INITRD OUT APPEND [QEMU OPTION...]: boots KERNEL under qemu (software emulation),
# for at most SECONDS. The kernel console goes to OUT/console.log, the guest's second serial port (its
# results) to OUT/results.log. Returns qemu's status (124 when the time ran out).
vm_boot() {
	local secs=$1 kernel=$2 initrd=$3 out=$4 append=$5
	shift 5
	rm -f "$out/console.log" "$out/results.log"
	vm_watch_guest "$out" &
	local watch=$! rc=0
	timeout "$secs" qemu-system-x86_64 -accel "$vm_accel" "$@" -nodefaults -display none -no-reboot \
		-kernel "$kernel" -initrd "$initrd" -append "$append" \
		-serial "file:$out/console.log" -serial "file:$out/results.log" || rc=$?
	kill "$watch" 2>/dev/null || true
	wait "$watch" 2>/dev/null || true
	return $rc
}

# vm_watch_guest OUT: waits (in the background, while qemu runs) for the guest's first result line in
# OUT/results.log and then says that the boot is over and the guest's tests run.
vm_watch_guest() {
	while ! grep -qs '^guest: ' "$1/results.log"; do sleep 1; done
	vm_phase "$vm_name" "scenarios: the guest is up and runs them (results: $1/results.log)"
}

# vm_results OUT: OUT/results.txt, the guest's result lines without the serial port's CRs (empty when the
# guest wrote none).
vm_results() {
	touch "$1/results.log" "$1/console.log"
	tr -d '\r' < "$1/results.log" > "$1/results.txt"
}

# vm_bench_finished NAME OUT QEMU_RC: a benchmark guest's diagnostics ("# ..." lines) on stderr; fails,
# saying why, when a setup command failed in the guest or the guest did not run to its "guest: done".
vm_bench_finished() {
	local name=$1 out=$2 rc=$3
	grep '^#' "$out/results.txt" >&2 || true
	if grep -q '^# command failed' "$out/results.txt"; then
		echo "$name: a setup command failed in the guest" >&2
		return 1
	fi
	if [ "$rc" -ne 0 ] || ! grep -q '^guest: done' "$out/results.txt"; then
		echo "$name: the VM did not run to the end (qemu status $rc); console tail:" >&2
		tail -5 "$out/console.log" >&2
		return 1
	fi
}

# vm_kernel_trouble CONSOLE_LOG: prints the first lines (at most 10) of the kernel log that tell of a BUG,
# WARNING, Oops, soft lockup, panic, call trace or general protection fault, or of a debug kernel's
# checkers (KASAN and "sleeping function called from invalid context" are BUGs; lockdep, RCU and debug
# objects WARNINGs; UBSAN, kmemleak and the lockdep's and RCU's INFO lines have their own); nothing when
# it is clean.
vm_kernel_trouble() {
	grep -E 'BUG|WARNING|Oops|soft lockup|Kernel panic|Call Trace|general protection|UBSAN|ODEBUG|INFO:|suspected memory leak|locking correctness validator' \
		"$1" | head -10 || true
}

# vm_count_results FILE [PREFIX]: prints the result lines of FILE (the guest's, or another suite's output),
# each test name with PREFIX before it, counting its PASS and FAIL lines into $passed and $failed. Not
# printed: lines starting "json: " (data for the host's checks) and the closing "N passed, N failed" of
# another suite (its counts are in these).
vm_count_results() {
	local line prefix=${2:-}
	while IFS= read -r line; do
		case $line in
		"PASS: "*) passed=$((passed + 1)); echo "PASS: $prefix${line#PASS: }" ;;
		"FAIL: "*) failed=$((failed + 1)); echo "FAIL: $prefix${line#FAIL: }" ;;
		"json: "* | "planned: "* | *[0-9]" passed, "*[0-9]" failed") ;;
		*) echo "$line" ;;
		esac
	done < "$1"
}

# One PASS/FAIL line for a check made on the host; counts into $passed and $failed.
host_test() { # name, condition already evaluated as $2 (0 = pass), diagnostics in $3
	if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASS: $1"; else failed=$((failed + 1)); echo "FAIL: $1"; [ -z "${3:-}" ] || echo "$3" | sed 's/^/# /'; fi
}

# The checks every VM run makes on the host after the guest is done (OUT: the run's directory holding
# console.log, results.txt and lbd_core.built.cpp; QEMU_RC: qemu's exit status): the guest ran to the end,
# the kernel log is clean, every line of the module was expected by a test, and each names the function
# and source line of the call that logged it, with that call's format filled in. CONSOLE: the kernel log to
# check, when not OUT/console.log (on a KCSAN kernel, the log less the kernel's own data races).
vm_host_checks() { # OUT QEMU_RC [CONSOLE]
	local r ours expected bad trouble console=${3:-$1/console.log}
	r=1; [ $2 -eq 0 ] && grep -q '^guest: done' "$1/results.txt" && r=0
	host_test vm_ran_to_the_end $r "qemu exit status $2; console tail:
$(tail -5 "$console")"

	# Every scenario the guest planned gave its PASS, FAIL or SKIP line.
	local t silent=
	for t in $(sed -n 's/^planned: //p' "$1/results.txt"); do
		grep -qE "^(PASS|FAIL|SKIP): $t(:|\$)" "$1/results.txt" || silent="$silent $t"
	done
	r=1; grep -q '^planned: ' "$1/results.txt" && [ -z "$silent" ] && r=0
	host_test every_scenario_reported $r "no result line from:${silent:- (the guest planned nothing)}"

	trouble=$(vm_kernel_trouble "$console")
	r=1; [ -z "$trouble" ] && r=0
	host_test kernel_log_clean $r "$trouble"

	# Every line of the module in the whole console log was expected by a test.
	ours=$(grep -c '<lbd_core>' "$console" || true)
	expected=$(sed -n 's/^ourlines: //p' "$1/results.txt")
	r=1; [ -n "$expected" ] && [ "$ours" -eq "$expected" ] && r=0
	host_test no_unexpected_module_lines $r "module lines in the console log: $ours, expected by the tests: ${expected:-none}"

	# Each of the module's lines names the function and the source line of the call that logged it, and its
	# text is that call's format filled in: the call is found from the source's tokens, whatever its layout
	# (tests/vm/log_lines.py).
	r=0
	bad=$(grep -o '<lbd_core>.*' "$console" | tr -d '\r' | sort -u |
		python3 "$vm_top/tests/vm/log_lines.py" "$1/lbd_core.built.cpp" 2>&1) || r=1
	[ "$ours" -gt 0 ] || r=1
	host_test module_lines_name_their_source_line $r "$bad"
}
