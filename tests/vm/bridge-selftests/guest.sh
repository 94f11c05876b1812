#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The guest's side of the bridge selftests (run.sh): PID 1 after /init's switch_root, on a root of the host's
# /usr and /etc (read-only) and the run's directory as /out. Runs the kernel's forwarding selftests named in
# /out/guest.conf in ROUNDS rounds of two passes each, one without lbd ("plain") and one with lbd loaded,
# configured, enabled and lbdctl run probing every second ("lbd"); the order of the two alternates from
# round to round. Each script's output goes to /out/logs/ROUND-PASS-SCRIPT.log; its exit status and
# duration to /out/logs/runs.txt. Progress lines go to the second serial port.
set -u
export PATH=/usr/sbin:/usr/bin
out=/out
# shellcheck source=/dev/null
. $out/guest.conf
exec > /dev/ttyS1 2>&1
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mount -t tmpfs vartmp /var/tmp
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
rm -rf $out/logs && mkdir -p $out/logs
: > $out/logs/runs.txt
lbdlog=$out/logs/lbd.txt
: > $lbdlog

note() { echo "guest: $*"; }
off() { sync; /busybox poweroff -f; }
trap off EXIT

# What the scripts load on demand, loaded before the first one so that the passes see the same kernel.
for m in veth vrf bridge sch_ingress sch_prio cls_flower cls_matchall act_gact act_mirred act_vlan \
	act_skbedit act_pedit; do
	modprobe -q $m || note "cannot load the module $m"
done
# The interfaces of forwarding.config, created once: a script creates only those that are missing.
for i in $(seq 0 2 $((NUM_VETH - 1))); do ip link add veth$i type veth peer name veth$((i + 1)); done

# ---- lbd: loaded, configured and enabled by lbdctl run, which probes every port every second --------------
# lbdctl run needs the interface it sends on when it starts: a bridge br0 of its own is there for that moment.
# Each script makes its br0 anew; the watcher below gives the module the new bridge's index each time.
lbd_config=/tmp/lbd.yaml
{
	echo "mac: 02:00:00:00:00:01"
	echo "send_on: br0"
	echo "interval: 1"
	echo "state_file: /tmp/lbd.state.json"
	echo "ports:"
	slot=0
	for p in $LBD_PORTS; do
		echo "  - {slot: $slot, ifname: $p, token: $(printf '%02x' $slot)112233445566778899aabbccddeeff}"
		slot=$((slot + 1))
	done
} > $lbd_config

lbd_start() {
	export LBD_NETLINK_UNIT=31
	insmod $out/mod/adminnet.ko && insmod $out/mod/lanmux.ko && insmod $out/mod/lbd.ko || { note "cannot load lbd"; return 1; }
	ip link add br0 type bridge && ip link set br0 up
	rm -f /tmp/lbd.state.json
	$out/bin/lbdctl run $lbd_config >> $lbdlog 2>&1 &
	run_pid=$!
	local n=0
	while [ $n -lt 600 ] && [ ! -e /tmp/lbd.state.json ]; do sleep 0.1; n=$((n + 1)); done
	ip link del br0
	[ -e /tmp/lbd.state.json ] || { note "lbdctl run did not start: $(tail -3 $lbdlog)"; return 1; }
	lbd_watch &
	watch_pid=$!
}

# Gives the module the index of each new br0 (lbdctl ports sets the table again, the tokens unchanged).
lbd_watch() {
	local last='' idx
	while :; do
		idx=
		{ read -r idx < /sys/class/net/br0/ifindex; } 2> /dev/null
		if [ -n "$idx" ] && [ "$idx" != "$last" ]; then
			if $out/bin/lbdctl ports $lbd_config > /dev/null 2>> $lbdlog; then
				echo "watch: br0 is ifindex $idx" >> $lbdlog
				last=$idx
			fi
		fi
		sleep 0.2
	done
}

# After a pass: lbdctl run still runs, and its probes leave a bridge made now (on br0's first port).
lbd_stop() {
	local ok=1 first=${LBD_PORTS%% *} peer n
	kill -0 "$run_pid" 2> /dev/null || { ok=0; note "lbdctl run ended during the pass: $(tail -3 $lbdlog)"; }
	peer=veth$(( ${first#veth} ^ 1 ))
	ip link add br0 type bridge && ip link set dev "$first" master br0 &&
		ip link set br0 up && ip link set "$first" up && ip link set "$peer" up
	n=0
	until grep -q "watch: br0 is ifindex $(cat /sys/class/net/br0/ifindex)" $lbdlog || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
	timeout 5 tcpdump -c 1 -n -i "$peer" ether proto 0x9900 > /tmp/probe.txt 2>> $lbdlog
	if grep -q 'ethertype Unknown (0x9900)\|0x9900' /tmp/probe.txt; then
		echo "probe: $(head -1 /tmp/probe.txt)" >> $lbdlog
	else
		ok=0; note "no probe of lbd on $peer from a bridge made after the pass"
	fi
	ip link del br0
	kill "$watch_pid"; wait "$watch_pid" 2> /dev/null
	kill -TERM "$run_pid"; wait "$run_pid" || { ok=0; note "lbdctl run exited with status $?"; }
	rmmod lbd lanmux adminnet || ok=0
	echo "lbd-check: round $round $([ $ok = 1 ] && echo ok || echo fail)" >> $out/logs/runs.txt
}

run_pass() { # PASS ROUND
	local pass=$1 s t0 rc
	[ "$pass" = lbd ] && { lbd_start || { echo "lbd-check: round $2 fail" >> $out/logs/runs.txt; return; }; }
	for s in $SCRIPTS; do
		t0=$(date +%s)
		(cd $out/forwarding && timeout -k 10 "$SCRIPT_TIMEOUT" bash "./$s") > "$out/logs/$2-$pass-$s.log" 2>&1
		rc=$?
		echo "run: $2 $pass $s $rc $(( $(date +%s) - t0 ))" >> $out/logs/runs.txt
		note "round $2, $pass, $s: exit $rc, $(( $(date +%s) - t0 )) s, $(grep -c '^TEST: .*\[ OK \]' "$out/logs/$2-$pass-$s.log") ok, $(grep -c '^TEST: .*\[FAIL\]' "$out/logs/$2-$pass-$s.log") failed"
	done
	[ "$pass" = lbd ] && lbd_stop
}

note "rounds: $ROUNDS; scripts: $SCRIPTS"
for round in $(seq 1 "$ROUNDS"); do
	if [ $((round % 2)) = 1 ]; then order="plain lbd"; else order="lbd plain"; fi
	for pass in $order; do run_pass "$pass" "$round"; done
done
dmesg > $out/logs/dmesg.txt
note "done"
