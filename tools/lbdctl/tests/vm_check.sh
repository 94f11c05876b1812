#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# lbdctl against the real module: Debian's kernel under qemu (software emulation), a busybox initramfs
# with the bridge modules, lbd built for netlink unit 31, and the static lbdctl. Not part of `make test`
# (it boots a VM, about a minute under emulation); run it by hand after changing lbdctl:
#
#   tools/lbdctl/tests/vm_check.sh [-m MODULE_DIR] [-o OUT] [LBDCTL_STATIC]
#                     (default: build/default/tools/lbdctl/lbdctl-static; -m: lbd.ko, lanmux.ko and adminnet.ko
#                      as built elsewhere, e.g. by DKMS, instead of building them for unit 31 here)
#
#            br0 (STP off)
#      +------+------+
#    lan0   lan1   lan2          lan1 and lan2 are one veth pair: a probe sent for lan1 comes back on lan2.
#     |      |      |            lan2 is held in the learning state (sees frames, forwards none), so the
#    p0      +------+            loop cannot storm.
#
# Prints "PASS: name" / "FAIL: name" per check and exits non-zero on any failure. The veth pairs and the
# port state are made with the VM harness's helper (tests/vm/lbdvm.cpp), built here from its source; the
# build and boot steps are the harness's too (scripts/vm.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
moddir='' out=$top/build/lbdctl-vm
while getopts "m:o:" opt; do
	case $opt in
	m) moddir=$OPTARG ;;
	o) out=$OPTARG ;;
	*) echo "usage: $0 [-m MODULE_DIR] [-o OUT] [LBDCTL_STATIC]" >&2; exit 2 ;;
	esac
done
shift $((OPTIND - 1))
lbdctl=${1:-$top/build/default/tools/lbdctl/lbdctl-static}
[ -x "$lbdctl" ] || { echo "vm_check: no $lbdctl (make lbdctl)" >&2; exit 2; }
file -L "$lbdctl" | grep -q 'statically linked' || { echo "vm_check: $lbdctl is not static" >&2; exit 2; }
mkdir -p "$out"

. "$top/scripts/vm.sh"
kver=$(vm_kernel) || { echo "vm_check: no kernel with image, headers and bridge module (see tests/vm/run.sh)" >&2; exit 2; }

if [ -z "$moddir" ]; then
	: > "$out/module.log"
	vm_logged "$out/module.log" "" vm_make_module "$kver" "$out/module" 31
	moddir=$out/module
fi
for m in lbd lanmux adminnet; do
	[ -f "$moddir/$m.ko" ] || { echo "vm_check: no $moddir/$m.ko" >&2; exit 2; }
done
vm_static_cxx "$out/lbdvm" "$top/tests/vm/lbdvm.cpp"
vm_static_cxx "$out/capexec" "$here/capexec.cpp"

root=$out/initramfs
vm_initramfs_base "$root" "$kver"
cp "$moddir"/{lbd,lanmux,adminnet}.ko "$root/mod/"
cp "$out/lbdvm" "$out/capexec" "$root/bin/"
cp "$lbdctl" "$root/bin/lbdctl"

cat > "$root/init" <<'GUEST'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
exec > /dev/ttyS1 2>&1
for m in llc stp bridge veth; do insmod /mod/$m.ko; done
T=/tmp
check() { # check NAME WANT-EXIT COMMAND...: runs it, output in $T/out
	name=$1 want=$2; shift 2
	"$@" > $T/out 2>&1; got=$?
	if [ $got -eq $want ]; then echo "PASS: $name"; else echo "FAIL: $name (exit $got, want $want)"; sed 's/^/# /' $T/out; fi
}
has() { # has NAME FILE PATTERN
	if grep -qE "$3" "$2"; then echo "PASS: $1"; else echo "FAIL: $1"; sed 's/^/# /' "$2"; fi
}

# Before the module is there: unit 31 has no kernel socket, unit 48 is beyond a mainline kernel's limit.
check not_loaded_31 6 lbdctl --unit 31 enable
has not_loaded_31_says_so $T/out 'not loaded'
check not_loaded_48 6 lbdctl enable

insmod /mod/adminnet.ko; insmod /mod/lanmux.ko; insmod /mod/lbd.ko
export LBD_NETLINK_UNIT=31
check unit_48_refused 5 lbdctl --unit 48 enable
has unit_48_explained $T/out 'units below 32'

sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
sysctl -qw net.ipv4.igmp_link_local_mcast_reports=0
brctl addbr br0
echo 0 > /sys/class/net/br0/bridge/forward_delay
lbdvm veth lan0 p0; lbdvm veth lan1 lan2
for i in lan0 lan1 lan2; do brctl addif br0 $i; done
for i in br0 lan0 lan1 lan2 p0; do ip link set $i up; done
sleep 1
lbdvm portstate lan2 2
date -s "@1800000000" > /dev/null

check bad_slot 2 lbdctl send 5
check unknown_interface 4 lbdctl ports --port 0:eth9
check mac 0 lbdctl mac 02:00:00:00:00:01
check ports 0 lbdctl ports --port 0:lan0 --port 1:lan1 --port 2:lan2 --send-on br0
has ports_prints_tokens $T/out '^slot 1  lan1  ifindex [0-9]+  token [0-9a-f]{32}  \(generated\)$'
check mesh 0 lbdctl mesh --ap ra1 --sta mst0
check enable 0 lbdctl enable

lbdctl watch --json --count 1 --timeout 20 --port 1:lan1 --port 2:lan2 > $T/watch 2>&1 &
watch=$!
sleep 1
check send 0 lbdctl send 1
wait $watch; rc=$?
[ $rc -eq 0 ] && echo "PASS: watch_ended_by_count" || { echo "FAIL: watch_ended_by_count (exit $rc)"; sed 's/^/# /' $T/watch; }
has watch_report $T/watch '"rx_ifname":"lan2","rx_port":2,.*"tx_ifname":"lan1","tx_port":1'

cat > $T/lbd.yaml <<EOF
mac: 02:00:00:00:00:01
send_on: br0
interval: 1
ports:
  - slot: 0
    ifname: lan0
  - slot: 1
    ifname: lan1
  - slot: 2
    ifname: lan2
EOF
date -s "@1800000100" > /dev/null
check run 0 lbdctl run $T/lbd.yaml --duration 3
has run_report $T/out 'loop: sent on port 1 \(lan1\), came back on port 2 \(lan2\)'
has run_disables $T/out 'detection disabled'

# As the lbdctl service runs it: a user of its own with CAP_NET_ADMIN alone (no CAP_NET_RAW: the module
# opens the probes' packet socket with the kernel's credentials), in a runtime directory of its own (systemd
# makes /run/lbdctl the service user's); without the capability lbdctl refuses before sending.
date -s "@1800000200" > /dev/null
mkdir -p $T/svc && chown 65534 $T/svc
export LBDCTL_RUNTIME_DIR=$T/svc
check run_as_service_user 0 capexec 65534 net_admin lbdctl run $T/lbd.yaml --duration 3 --state-file $T/svc/state.json
unset LBDCTL_RUNTIME_DIR
has run_as_service_user_reports $T/out 'loop: sent on port 1 \(lan1\), came back on port 2 \(lan2\)'
check no_capability_refused 7 capexec 65534 none lbdctl enable

# SIGTERM ends run (and SIGINT watch) cleanly, with exit 0.
lbdctl run $T/lbd.yaml > $T/run 2>&1 &
pid=$!
sleep 2
kill -TERM $pid; wait $pid; rc=$?
[ $rc -eq 0 ] && echo "PASS: run_stops_on_sigterm" || { echo "FAIL: run_stops_on_sigterm (exit $rc)"; sed 's/^/# /' $T/run; }
has run_sigterm_disables $T/run 'detection disabled'
lbdctl watch > $T/watch 2>&1 &
pid=$!
sleep 1
kill -INT $pid; wait $pid; rc=$?
[ $rc -eq 0 ] && echo "PASS: watch_stops_on_sigint" || { echo "FAIL: watch_stops_on_sigint (exit $rc)"; sed 's/^/# /' $T/watch; }

# Every message lbdctl sent was well formed: the module logged nothing.
dmesg | grep '<lbd_core>' > $T/ours
if [ -s $T/ours ]; then echo "FAIL: no_module_log_lines"; sed 's/^/# /' $T/ours; else echo "PASS: no_module_log_lines"; fi
echo "guest: done"
sync
poweroff -f
GUEST
chmod +x "$root/init"
vm_initramfs_pack "$root" "$out/initramfs.gz"

vm_boot 300 "/boot/vmlinuz-$kver" "$out/initramfs.gz" "$out" "console=ttyS0 panic=-1 panic_on_warn=1 oops=panic" \
	-m 512 -smp 2 || true

passed=0 failed=0
vm_results "$out"
vm_count_results "$out/results.txt"
r=1; grep -q '^guest: done' "$out/results.txt" && r=0
host_test vm_ran_to_the_end $r "see $out/console.log"
trouble=$(vm_kernel_trouble "$out/console.log")
r=1; [ -z "$trouble" ] && r=0
host_test kernel_log_clean $r "$trouble"
echo "vm_check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
