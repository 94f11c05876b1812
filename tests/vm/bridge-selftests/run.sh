#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The kernel's own bridge selftests (tools/testing/selftests/net/forwarding/ of Debian's linux-source-6.1)
# in Debian's 6.1 kernel under qemu (software emulation), each script run without lbd and with lbd loaded,
# configured, enabled and lbdctl run probing every port every second, in the same boot; compare.py then
# compares them sub-test by sub-test. The guest runs the host's own bash, iproute2, jq, mausezahn,
# tcpdump and ping: the host's /usr and /etc are shared read-only (virtfs), the run's directory read-write.
# Prints one "PASS: name" / "FAIL: name" line per check and a closing "N passed, N failed"; exits non-zero
# on any failure.
#
#   tests/vm/bridge-selftests/run.sh [-o BUILD_DIR] [-s CPUS] [-r ROUNDS] [-t SCRIPT,SCRIPT...]
#   -r: rounds of the two passes (1; the order of the passes alternates); -t: only these scripts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
out=$top/build/vm-bridge-selftests
cpus=2
rounds=1
# The scripts that test plain bridging and finish within minutes under emulation. Not among them:
# local_termination.sh needs msend and mreceive, of a patched mtools that Debian does not package;
# no_forwarding.sh pings through 15 VLANs three times over, and took more than 15 min without lbd alone.
scripts="bridge_igmp.sh bridge_locked_port.sh bridge_mdb.sh bridge_mdb_port_down.sh bridge_mld.sh
	bridge_port_isolation.sh bridge_sticky_fdb.sh bridge_vlan_aware.sh bridge_vlan_mcast.sh bridge_vlan_unaware.sh
	router_bridge.sh router_bridge_vlan.sh tc_vlan_modify.sh"
while getopts "o:s:r:t:" opt; do
	case $opt in
	o) out=$OPTARG ;;
	s) cpus=$OPTARG ;;
	r) rounds=$OPTARG ;;
	t) scripts=${OPTARG//,/ } ;;
	*) echo "usage: $0 [-o BUILD_DIR] [-s CPUS] [-r ROUNDS] [-t SCRIPT,...]" >&2; exit 2 ;;
	esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
name=test-vm-bridge-selftests
# Per script and pass: the longest a script may take before timeout stops it (bridge_mld.sh, the slowest, took
# 690 s on a busy machine).
script_timeout=1800

# ---- what the run needs, from Debian's packages ---------------------------------------------------------------
. "$top/scripts/vm.sh"
vm_phase $name "packages: Debian's 6.1 kernel, its source, qemu, busybox, the selftests' tools, the compilers"
vm_need_packages $name linux-image-amd64 linux-headers-amd64 linux-source-6.1 qemu-system-x86 busybox-static kmod \
	cpio xz-utils g++ make cmake libnl-3-dev libnl-genl-3-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev \
	pkg-config python3 bash coreutils procps iproute2 jq netsniff-ng tcpdump iputils-ping bc

# Debian's 6.1 kernel: the newest 6.1 with an image, headers and the bridge module.
kver=
for d in /lib/modules/6.1.*; do
	v=${d##*/}
	[ -f "/boot/vmlinuz-$v" ] && [ -d "$d/build" ] && [ -f "$d/kernel/net/bridge/bridge.ko" ] && kver=$v
done
[ -n "$kver" ] || { echo "$name: no 6.1 kernel with image, headers and bridge module under /lib/modules (apt-get install linux-image-amd64 linux-headers-amd64)" >&2; exit 1; }
echo "$name: kernel $kver, $cpus CPUs, $rounds round(s), build in $out"

# ---- build ---------------------------------------------------------------------------------------------------------
share=$out/share
mkdir -p "$share/mod" "$share/bin"
vm_phase $name "build: the module for unit 31 and lbdctl-static (logs: $out/module.log, $out/lbdctl.log)"
: > "$out/module.log"
vm_logged "$out/module.log" "$name: module build failed" vm_make_module "$kver" "$out/module" 31
cp "$out"/module/{lbd,lanmux,adminnet}.ko "$share/mod/"
: > "$out/lbdctl.log"
vm_logged "$out/lbdctl.log" "$name: lbdctl's static build failed" \
	cmake -S "$top/tools/lbdctl" -B "$out/lbdctl" -DCMAKE_BUILD_TYPE=Release
vm_logged "$out/lbdctl.log" "$name: lbdctl's static build failed" \
	cmake --build "$out/lbdctl" --target lbdctl-static -j "$(nproc)"
cp "$out/lbdctl/lbdctl-static" "$share/bin/lbdctl"

# ---- the selftests, unpacked from the source package once per version ----------------------------------------------
tarball=/usr/src/linux-source-6.1.tar.xz
[ -f $tarball ] || { echo "$name: no $tarball (apt-get install linux-source-6.1)" >&2; exit 1; }
stamp="linux-source-6.1 $(dpkg-query -W -f='${Version}' linux-source-6.1)"
src=$out/src
if [ ! -f "$src/stamp" ] || [ "$(cat "$src/stamp")" != "$stamp" ]; then
	vm_phase $name "unpacking the forwarding selftests from $tarball"
	rm -rf "$src" && mkdir -p "$src"
	tar -xf $tarball -C "$src" --strip-components=1 --wildcards '*/tools/testing/selftests/net/forwarding/*'
	echo "$stamp" > "$src/stamp"
fi
rm -rf "$share/forwarding"
cp -r "$src/tools/testing/selftests/net/forwarding" "$share/forwarding"
for s in $scripts; do
	[ -f "$share/forwarding/$s" ] || { echo "$name: no $s among the selftests of $stamp" >&2; exit 1; }
done
# The same interfaces for every script (created once by guest.sh), fixed MAC addresses, no pauses.
cat > "$share/forwarding/forwarding.config" << 'EOF'
declare -A NETIFS=([p1]=veth0 [p2]=veth1 [p3]=veth2 [p4]=veth3 [p5]=veth4 [p6]=veth5)
NETIF_TYPE=veth
NETIF_CREATE=yes
STABLE_MAC_ADDRS=yes
PING=ping
PING6=ping6
MZ=mausezahn
WAIT_TIME=5
PING_TIMEOUT=5
PAUSE_ON_FAIL=no
PAUSE_ON_CLEANUP=no
LOW_AGEING_TIME=1000
TC_FLAG=skip_hw
EOF
cp "$here/guest.sh" "$share/"
cat > "$share/guest.conf" << EOF
SCRIPTS="$(echo $scripts)"
ROUNDS=$rounds
NUM_VETH=6
LBD_PORTS="veth1 veth2 veth3 veth4 veth0"
SCRIPT_TIMEOUT=$script_timeout
EOF

# ---- initramfs: busybox, the 9p modules and /init ------------------------------------------------------------------
root=$out/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,mod,proc,sys,dev,newroot}
cp /bin/busybox "$root/bin/"
: > "$root/mod/order"
while read -r _ m _; do
	b=${m##*/}
	grep -qx "$b" "$root/mod/order" && continue
	cp "$m" "$root/mod/" && echo "$b" >> "$root/mod/order"
done < <(for m in virtio_pci 9pnet_virtio 9p; do modprobe --show-depends -S "$kver" $m; done)
cp "$here/init" "$root/init"
chmod +x "$root/init"
vm_initramfs_pack "$root" "$out/initramfs.gz"
vmlinux=$(vm_vmlinux "$kver" "$out")

# ---- boot -----------------------------------------------------------------------------------------------------------
n=$(echo $scripts | wc -w)
secs=$((120 + rounds * 2 * n * (script_timeout + 30)))
vm_phase $name "boot: qemu, software emulation, $n scripts, two passes a round (console: $out/console.log)"
qemu_rc=0
fs() { echo "local,path=$1,mount_tag=$2,security_model=none${3:+,$3}"; }
vm_boot "$secs" "$vmlinux" "$out/initramfs.gz" "$out" "console=ttyS0 panic=-1" -m 1024 -smp "$cpus" \
	-virtfs "$(fs /usr usr readonly=on)" -virtfs "$(fs /etc etc readonly=on)" -virtfs "$(fs "$share" out)" || qemu_rc=$?

# ---- results ------------------------------------------------------------------------------------------------------------
vm_phase $name "results (qemu exit status $qemu_rc)"
vm_results "$out"
passed=0 failed=0
r=1; [ $qemu_rc -eq 0 ] && grep -q '^guest: done' "$out/results.txt" && r=0
host_test vm_ran_to_the_end $r "qemu exit status $qemu_rc; guest's last lines:
$(tail -5 "$out/results.txt")"
trouble=$(vm_kernel_trouble "$out/console.log")
r=1; [ -z "$trouble" ] && r=0
host_test kernel_log_clean $r "$trouble"
r=0; python3 "$here/compare.py" "$share/logs" "$here/timing-sensitive.txt" > "$out/compare.txt" || r=1
vm_count_results "$out/compare.txt"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
