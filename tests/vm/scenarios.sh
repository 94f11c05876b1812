#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# shellcheck disable=SC2046  # busybox sh has no arrays: lists are words split from a command's output
# The scenarios of the real module, run inside the VM by /init. One line per test on stdout:
# "PASS: name" or "FAIL: name", diagnostics as "# ..." lines; then "ourlines: N", the number of the
# module's log lines that the tests expected and found (the host counts them in the console log too).
#
#                              br0 (STP off, forward delay 0)
#     +--------+--------+--------+--------+--------+--------+
#    lan0     lan1     lan3     ra0      ra1      lan2     lan4     bridge ports (slot n = lan<n>)
#     |        |        |        |        |        |        |
#    p0       p1       p3      pra0     pra1       +-cable--+       outside peers (capture, injection)
#
# lan2 and lan4 are one veth pair: a probe that leaves through lan2 comes back in through lan4. lan4 is
# held in the learning state, so it sees every frame at pre-routing but forwards nothing: the loop is
# open on one side and cannot storm (a daemon would block the port on the first report).
# Slot n is lan<n>; the probes go out on br0; ra1 is the mesh access point, ra0 a plain radio.

M=/mod
T=/tmp/t
mkdir -p $T
MAC1=02:00:00:00:00:01
MAC1HEX=020000000001
FOREIGN=02:00:00:00:00:99
NAMES=lan0,lan1,lan2,lan3,lan4
PEERS="p0 p1 p3 lan4 pra0 pra1"
ourlines=0

# ---- helpers -----------------------------------------------------------------------------------------------

fail() { echo "# $*"; echo x >> $T/failed; }
# The test cannot run on this machine: one line saying what it needs, and the test is reported as skipped.
skip() { echo "$*" > $T/skipped; }
must() { "$@" > $T/must.out 2>&1 || { fail "command failed: $*"; sed 's/^/#   /' $T/must.out; }; }
must_not() { "$@" > $T/must.out 2>&1 && fail "command should have failed: $*"; }
expect_log() { echo "$1|$2" >> $T/expect; }
advance() { date -s "@$(( $(date +%s) + $1 ))" > /dev/null; }

# Starts a capture of SECONDS on the given interfaces into FILE, and returns once it listens. end_cap,
# after what is captured: the capture ends SECONDS after it started listening, or half a second after
# end_cap, whichever is later.
start_cap() {
	file=$1; secs=$2; shift 2
	rm -f $T/ready
	lbdvm cap "$secs" $T/ready "$@" > "$file" &
	cap_pid=$!
	while [ ! -e $T/ready ]; do usleep 20000; done
}
end_cap() { rm -f $T/ready; wait $cap_pid; }

# count FILE PATTERN: the number of lines of FILE matching the extended regex.
count() { grep -cE "$2" "$1"; }
check_count() {
	n=$(count "$1" "$2")
	[ "$n" -eq "$3" ] || { fail "$4: $n lines match '$2', expected $3"; sed 's/^/#   /' "$1"; }
}

configure() { must lbdvm nl setup mac=$MAC1 table=1:br0:$NAMES mesh=ra1,mst0 enable=1; }

# The module's own lines in the kernel log since the last call, as "function|text", against the ones
# the test announced with expect_log. Any line of ours that is not in the module's format fails too.
log_check() {
	# Raw, each line's level and time stamp (when the kernel prints one) removed here: without a time stamp,
	# busybox's dmesg would take the module's "<lbd_core>" for a second level prefix and drop it.
	# (A long test drains the ring buffer into $T/kmsg.early as it goes.)
	{ cat $T/kmsg.early 2> /dev/null; dmesg -c -r; } | sed -e 's/^<[0-9]*>//' > $T/dmesg
	grep '<lbd_core>' $T/dmesg | sed -e 's/^\[[^]]*\] //' > $T/ours.raw
	# Each line ends in CR LF; the log keeps the CR.
	cr=$(printf '\r')
	grep -v "$cr\$" $T/ours.raw | sed 's/^/not ending in CR: /' | while IFS= read -r l; do fail "$l"; done
	tr -d '\r' < $T/ours.raw > $T/ours
	: > $T/got
	while IFS= read -r line; do
		echo "$line" | grep -qE '^<lbd_core>\[error\][a-z_]+\(\): [0-9]+  -> ' ||
			fail "not in the module's format: $line"
		echo "$line" | sed -E 's/^<lbd_core>\[error\]([a-z_]+)\(\): [0-9]+  -> /\1|/' >> $T/got
	done < $T/ours
	sort $T/got > $T/got.s
	sort $T/expect > $T/expect.s
	if ! cmp -s $T/got.s $T/expect.s; then
		fail "kernel log lines of the module differ from the expected ones (- expected, + logged):"
		diff $T/expect.s $T/got.s | grep '^[-+][^-+]' | head -20 | sed 's/^/#   /'
	else
		ourlines=$((ourlines + $(wc -l < $T/got)))
	fi
	# A KCSAN kernel's data-race reports are judged on the host, which tells the module's from the kernel's
	# own by their stack frames (tests/vm/kcsan_reports.py).
	grep -E 'BUG|WARNING|Oops|soft lockup|Call Trace' $T/dmesg | grep -v 'BUG: KCSAN: ' > $T/trouble
	if [ -s $T/trouble ]; then
		fail "kernel trouble:"
		head -5 $T/trouble | sed 's/^/#   /'
	fi
}

run_test() {
	name=$1
	type "$name" 2>/dev/null | grep -q function || { echo "FAIL: $name"; echo "# no such test"; return; }
	: > $T/expect
	rm -f $T/failed $T/skipped $T/kmsg.early
	dmesg -c > /dev/null
	"$name" > $T/test.out 2>&1
	[ -e /sys/class/net/lan4/brport ] && lan4_still_learning >> $T/test.out 2>&1
	log_check >> $T/test.out 2>&1
	if [ -e $T/failed ]; then
		echo "FAIL: $name"
		cat $T/test.out
	elif [ -e $T/skipped ]; then
		echo "SKIP: $name: $(cat $T/skipped)"
	else
		echo "PASS: $name"
		grep -E '^(info|json): ' $T/test.out   # json: lines are for the host to check
	fi
}

# The whole configuration is the one configure() set: a background daemon (started by the caller,
# output in $T/daemon) gets the report, the probe carries MAC, slot and token of table 1 and leaves only
# through lan2, and a foreign 0x9900 frame reaches the mesh AP ra1 but not the radio ra0.
state_is_configured() {
	advance 20
	start_cap $T/cap 3 $PEERS
	must lbdvm nl send=2
	end_cap
	check_count $T/cap . 1 "probe copies after send 2"
	check_count $T/cap "^cap lan4 len=40 vlan=- src=$MAC1HEX slot=2 hmac=$(lbdvm token 1 2)\$" 1 "the probe of slot 2"
	start_cap $T/cap 2 pra0 pra1
	must lbdvm inject p0 1 foreign:$FOREIGN
	end_cap
	check_count $T/cap '^cap pra1 ' 1 "foreign probe-type frame toward the mesh AP"
	check_count $T/cap '^cap pra0 ' 0 "foreign probe-type frame toward a plain radio"
	sleep 1
	check_count $T/daemon '^report len=20 nlmsg_len=20 type=4 tx=2 rx=4$' 1 "the registered daemon's reports"
	check_count $T/daemon . 1 "messages to the registered daemon"
}

start_daemon() { lbdvm nl setup wait=${1:-40} > $T/daemon & daemon_pid=$!; sleep 1; }
stop_daemon() { kill $daemon_pid 2> /dev/null; wait $daemon_pid 2> /dev/null; }

# ---- the tests --------------------------------------------------------------------------------------------------

topology() {
	sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
	sysctl -qw net.ipv4.igmp_link_local_mcast_reports=0
	must brctl addbr br0                       # STP is off on a new bridge
	# No forward delay: otherwise a timer armed when a port comes up moves lan4 on to forwarding later.
	echo 0 > /sys/class/net/br0/bridge/forward_delay || fail "cannot clear the forward delay"
	for pair in lan0:p0 lan1:p1 lan3:p3 ra0:pra0 ra1:pra1 lan2:lan4; do
		must lbdvm veth ${pair%:*} ${pair#*:}
	done
	for i in lan0 lan1 lan2 lan3 lan4 ra0 ra1; do must brctl addif br0 $i; done
	for i in br0 lan0 lan1 lan2 lan3 lan4 ra0 ra1 p0 p1 p3 pra0 pra1; do must ip link set $i up; done
	# Wait until the bridge has taken every port up (carrier events arrive late under emulation).
	n=0
	while [ $n -lt 50 ] && [ "$(cat /sys/class/net/*/brport/state | sort -u | tr -d '\n')" != 3 ]; do
		usleep 100000; n=$((n + 1))
	done
	must lbdvm portstate lan4 2
	[ "$(cat /sys/class/net/lan4/brport/state)" = 2 ] || fail "lan4 is not in the learning state"
	[ "$(cat /sys/class/net/lan2/brport/state)" = 3 ] || fail "lan2 is not forwarding"
}
lan4_still_learning() {
	[ "$(cat /sys/class/net/lan4/brport/state)" = 2 ] || fail "lan4 has left the learning state: the loop is closed"
}

load_order() {
	must_not lbdvm nl                          # the unit exists only while the module is loaded
	must_not insmod $M/lbd.ko                  # the siblings first
	must insmod $M/adminnet.ko
	must insmod $M/lanmux.ko
	must insmod $M/lbd.ko
	grep -q '^lanmux .* lbd,' /proc/modules || fail "lanmux is not used by lbd: $(grep lanmux /proc/modules)"
	grep -q '^adminnet .* lbd,' /proc/modules || fail "adminnet is not used by lbd: $(grep adminnet /proc/modules)"
	must lbdvm nl
	must_not rmmod lanmux                      # in use
}

# The daemon is lbdctl: it registers, configures, enables and watches; lbdvm only captures.
typical_road() {
	export LBD_NETLINK_UNIT=${LBD_UNIT:-31}
	set --
	for slot in 0 1 2 3 4; do set -- "$@" --port "$slot:lan$slot:$(lbdvm token 1 $slot)"; done
	must lbdctl mac $MAC1
	must lbdctl ports "$@" --send-on br0
	must lbdctl mesh --ap ra1 --sta mst0
	must lbdctl enable
	lbdctl watch --json --timeout 8 > $T/watch 2> $T/watch.err &
	watch_pid=$!
	sleep 1
	start_cap $T/cap 3 $PEERS
	must lbdctl send 2
	end_cap
	wait $watch_pid || { fail "lbdctl watch failed: $(cat $T/watch.err)"; }
	grep '"tx_port":2[,}]' $T/watch | grep '"rx_port":4[,}]' > $T/watch24
	check_count $T/watch24 . 1 "lbdctl's report {2, 4}"
	check_count $T/watch . 1 "reports to lbdctl"
	sed 's/^/json: /' $T/watch   # the host validates lbdctl's JSON against its schema
	check_count $T/cap . 1 "probe copies (only port 2's interface may carry it)"
	check_count $T/cap "^cap lan4 len=40 vlan=- src=$MAC1HEX slot=2 hmac=$(lbdvm token 1 2)\$" 1 "the probe on lan2's cable"
}

egress_filter() {
	configure
	# A probe-type frame from another device, forwarded by the bridge: never toward the plain radio.
	start_cap $T/cap 2 $PEERS
	must lbdvm inject p0 1 foreign:$FOREIGN
	end_cap
	for i in p1 p3 lan4 pra1; do check_count $T/cap "^cap $i len=40 vlan=- src=020000000099 " 1 "foreign frame on $i"; done
	check_count $T/cap '^cap pra0 ' 0 "foreign frame toward ra0"
	# The mesh names decide: once ra0 is the mesh AP, it carries the frame and ra1 does not.
	must lbdvm nl mesh=ra0,mst0
	start_cap $T/cap 2 pra0 pra1
	must lbdvm inject p0 1 foreign:$FOREIGN
	end_cap
	check_count $T/cap '^cap pra0 ' 1 "foreign frame toward the new mesh AP ra0"
	check_count $T/cap '^cap pra1 ' 0 "foreign frame toward ra1, now a plain radio"
	# Detection disabled: every copy of a probe leaves, and nothing is reported.
	must lbdvm nl mesh=ra1,mst0 enable=0
	advance 20
	start_daemon 6
	start_cap $T/cap 3 $PEERS
	must lbdvm nl send=2
	end_cap
	stop_daemon
	for i in $PEERS; do check_count $T/cap "^cap $i len=40 vlan=- src=$MAC1HEX slot=2 " 1 "probe copy on $i while disabled"; done
	check_count $T/daemon . 0 "reports while disabled"
	must lbdvm nl enable=1
}

vlans() {
	configure
	advance 20
	echo "lan2=10/20,30" > /sys/module/lanmux/parameters/vlans || fail "cannot set lanmux's VLANs"
	start_daemon 8
	start_cap $T/cap 3 lan4
	must lbdvm nl send=2
	end_cap
	sleep 1
	stop_daemon
	grep -o 'len=[0-9]* vlan=[-0-9]*' $T/cap | tr '\n' ' ' > $T/seq
	[ "$(cat $T/seq)" = "len=44 vlan=10 len=44 vlan=20 len=44 vlan=30 " ] ||
		fail "PVID 10, tagged 20,30: frames were: $(cat $T/seq)"
	check_count $T/cap "slot=2 hmac=$(lbdvm token 1 2)\$" 3 "tagged probes of slot 2"
	# Only tagged probes were sent: the report comes from a tagged probe that came back.
	check_count $T/daemon '^report len=20 nlmsg_len=20 type=4 tx=2 rx=4$' 1 "report from the tagged probes"

	echo "" > /sys/module/lanmux/parameters/vlans
	echo 1 > /sys/module/adminnet/parameters/vid
	start_cap $T/cap 3 lan4
	must lbdvm nl send=2
	end_cap
	grep -o 'len=[0-9]* vlan=[-0-9]*' $T/cap | tr '\n' ' ' > $T/seq
	[ "$(cat $T/seq)" = "len=40 vlan=- len=44 vlan=1 " ] || fail "no PVID, management VLAN 1: frames were: $(cat $T/seq)"

	# Ten tagged VLANs configured: lanmux hands over the eight the list has room for.
	echo "lan2=/101,102,103,104,105,106,107,108,109,110" > /sys/module/lanmux/parameters/vlans
	echo 0 > /sys/module/adminnet/parameters/vid
	start_cap $T/cap 3 lan4
	must lbdvm nl send=2
	end_cap
	grep -o 'vlan=[-0-9]*' $T/cap | tr '\n' ' ' > $T/seq
	[ "$(cat $T/seq)" = "vlan=- vlan=101 vlan=102 vlan=103 vlan=104 vlan=105 vlan=106 vlan=107 vlan=108 " ] ||
		fail "ten tagged VLANs: frames were: $(cat $T/seq)"
	echo "" > /sys/module/lanmux/parameters/vlans
}

rate_limit() {
	configure
	advance 20
	t0=$(date +%s)
	lbdvm nl setup send=2 wait=2 > $T/r1
	date -s "@$((t0 + 3))" > /dev/null
	lbdvm nl setup send=2 wait=2 > $T/r2
	# The reverse pair is held back with it: a probe of slot 4 arriving on lan2.
	lbdvm nl setup wait=2 > $T/r3 &
	sleep 1
	must lbdvm inject lan4 1 probe:$MAC1:4:1
	wait
	date -s "@$((t0 + 10))" > /dev/null
	lbdvm nl setup send=2 wait=2 > $T/r4
	check_count $T/r1 '^report .* tx=2 rx=4$' 1 "first report"
	check_count $T/r2 . 0 "reports 3 s later"
	check_count $T/r3 . 0 "reverse pair {4, 2} 3 s later"
	check_count $T/r4 '^report .* tx=2 rx=4$' 1 "report 10 s later"
	# Ten seconds after that report, the reverse pair is reported in its turn.
	advance 10
	lbdvm nl setup wait=2 > $T/r5 &
	sleep 1
	must lbdvm inject lan4 1 probe:$MAC1:4:1
	wait
	check_count $T/r5 '^report .* tx=4 rx=2$' 1 "reverse pair once the interval is over"
}

no_daemon() {
	configure
	must lbdvm nl setup-pid=0
	expect_log lbd_cap_nl_handle "error user pid(0)"
	advance 20
	must lbdvm nl send=2
	sleep 1
	# The pair is stamped although nothing could be sent: a second probe logs nothing.
	must lbdvm nl send=2
	sleep 1
	expect_log lbd_send_message_to_user "l_lbdUserPid not init."
}

# A daemon that holds CAP_NET_ADMIN but not CAP_NET_RAW gets its probe sent and the report: the module's
# packet socket is created with the kernel's credentials. One that holds CAP_NET_RAW but not CAP_NET_ADMIN
# changes nothing.
capabilities() {
	configure
	advance 20
	must_not lbdvm nocap net_raw lbdvm inject p0 1 foreign:$FOREIGN      # the capability is really gone
	start_cap $T/cap 3 $PEERS
	lbdvm nocap net_raw lbdvm nl setup send=2 wait=3 > $T/noraw 2>&1 ||
		{ fail "the daemon without CAP_NET_RAW could not run"; sed 's/^/#   /' $T/noraw; }
	end_cap
	check_count $T/cap . 1 "probe copies sent for a daemon without CAP_NET_RAW"
	check_count $T/cap "^cap lan4 len=40 vlan=- src=$MAC1HEX slot=2 hmac=$(lbdvm token 1 2)\$" 1 "its probe of slot 2"
	check_count $T/noraw '^report len=20 nlmsg_len=20 type=4 tx=2 rx=4$' 1 "reports to the daemon without CAP_NET_RAW"
	check_count $T/noraw . 1 "messages to the daemon without CAP_NET_RAW"
	advance 20
	start_cap $T/cap 3 $PEERS
	lbdvm nocap net_admin lbdvm nl setup mac=02:00:00:00:00:09 table=2:br0:lan4,lan3,lan0,lan1,lan2 \
		mesh=ra0,mst0 enable=0 send=2 > $T/noadmin 2>&1 ||
		{ fail "the sender without CAP_NET_ADMIN could not run"; sed 's/^/#   /' $T/noadmin; }
	end_cap
	check_count $T/cap . 0 "frames sent for a sender without CAP_NET_ADMIN"
	start_daemon 30
	state_is_configured
	stop_daemon
}

unprivileged() {
	configure
	start_daemon 30
	start_cap $T/cap 3 $PEERS
	lbdvm nl --user 65534 setup setup-pid=1 mac=02:00:00:00:00:09 table=2:br0:lan4,lan3,lan0,lan1,lan2 \
		mesh=ra0,mst0 enable=0 send=2 send=9 raw=10000000040000000000000000000000 > $T/unpriv 2>&1 ||
		{ fail "the unprivileged sender could not send"; sed 's/^/#   /' $T/unpriv; }
	end_cap
	check_count $T/cap . 0 "frames sent for an unprivileged sender"
	state_is_configured
	stop_daemon
}

spoofed_setup() {
	configure
	advance 20
	lbdvm spoof > $T/spoof
	grep '^expect ' $T/spoof | sed 's/^expect //' >> $T/expect
	check_count $T/spoof '^spoof daemon=1 victim=0$' 1 "reports after a SET_UP naming another socket"
	start_daemon 30
	state_is_configured
	stop_daemon
}

malformed() {
	configure
	lbdvm barrage 20 > $T/barrage
	grep '^expect ' $T/barrage | sed 's/^expect //' >> $T/expect
	sed -n 's/^barrage/info: malformed:/p' $T/barrage
	start_daemon 30
	state_is_configured
	stop_daemon
}

# The verdicts on frames behind tags, as the hooks see them (the table of docs/protocol.md, which the unit
# test DetectTags checks on the hosted kernel). Per row of tags on the wire: received on lan0, a probe of
# slot 2 (reported as {2, 0} or not) and another device's frame, whose forwarded copies reach the mesh AP and
# the plain radio or not; sent by the device on br0, a probe of slot 1 (held to lan1 or not) and another
# device's frame. A row: TAGS:REPORTED:FORWARDED_TO_RA0:HELD_TO_LAN1:SENT_TO_RA0 (- for no tags).
TAG_ROWS="-:1:0:1:0 10:1:0:1:0 ad100:1:0:0:1 100.10:1:0:0:1 ad100.10:1:0:0:1 ad100.100.10:0:1:0:1"
tags() {
	configure
	start_daemon 60
	for row in $TAG_ROWS; do
		set -- $(echo "$row" | tr : ' ')
		t=$1 rep=$2 fwd=$3 held=$4 sent=$5
		sfx=; [ "$t" = - ] || sfx=:$t
		advance 20
		before=$(count $T/daemon 'tx=2 rx=0$')
		start_cap $T/cap 2 $PEERS
		must lbdvm inject p0 1 probe:$MAC1:2:1$sfx
		must lbdvm inject p0 1 foreign:$FOREIGN$sfx
		must lbdvm inject br0 1 probe:$MAC1:1:1$sfx
		must lbdvm inject br0 1 foreign:02:00:00:00:00:98$sfx
		end_cap
		[ $(($(count $T/daemon 'tx=2 rx=0$') - before)) -eq $rep ] || fail "tags $t: received probe reported: expected $rep"
		rx="vlan=$t src=$MAC1HEX slot=2 "
		tx="vlan=$t src=$MAC1HEX slot=1 "
		check_count $T/cap "^cap pra1 .* $rx" 1 "tags $t: received probe toward the mesh AP"
		check_count $T/cap "^cap pra0 .* $rx" $fwd "tags $t: received probe toward the radio"
		check_count $T/cap "^cap pra1 .* vlan=$t src=020000000099 " 1 "tags $t: received foreign frame toward the mesh AP"
		check_count $T/cap "^cap pra0 .* vlan=$t src=020000000099 " $fwd "tags $t: received foreign frame toward the radio"
		check_count $T/cap "^cap p1 .* $tx" 1 "tags $t: sent probe on lan1"
		for i in p0 p3 pra1; do check_count $T/cap "^cap $i .* $tx" $((1 - held)) "tags $t: sent probe on $i"; done
		check_count $T/cap "^cap pra0 .* $tx" $sent "tags $t: sent probe toward the radio"
		for i in p0 p1 p3 pra1; do check_count $T/cap "^cap $i .* vlan=$t src=020000000098 " 1 "tags $t: sent foreign frame on $i"; done
		check_count $T/cap "^cap pra0 .* vlan=$t src=020000000098 " $sent "tags $t: sent foreign frame toward the radio"
	done
	stop_daemon
}

# A probe whose bytes arrive in page fragments is recognised like any other. The frames are written into a
# tap in IFF_NAPI_FRAGS mode, which hands the receive path a buffer whose head holds only the first part
# written (here the headers) and whose page fragments hold the rest; the tap is slot 3's interface.
paged_probes() {
	set -- $(uname -r | tr '.-' '  ')
	if [ "$1" -lt 4 ] || { [ "$1" -eq 4 ] && [ "$2" -lt 15 ]; }; then
		skip "needs a tap in IFF_NAPI_FRAGS mode, which Linux has from 4.15 on; this is $(uname -r)"
		return
	fi
	[ -e /dev/net/tun ] || { skip "needs the tun driver (CONFIG_TUN; tun.ko in the initramfs)"; return; }
	lbdvm tap tfrag > $T/tap 2>&1
	rc=$?
	[ $rc -eq 3 ] && { skip "needs a tap in IFF_NAPI_FRAGS mode, which this kernel ($(uname -r)) lacks"; return; }
	[ $rc -eq 0 ] || { fail "cannot create the tap: $(cat $T/tap)"; return; }
	must brctl addif br0 tfrag
	must ip link set tfrag up
	must lbdvm nl setup mac=$MAC1 table=1:br0:lan0,lan1,lan2,tfrag,lan4 mesh=ra1,mst0 enable=1
	advance 20
	start_daemon 30
	start_cap $T/cap 3 pra0 pra1
	# Each part's size: the head first, then the fragments; the rest is one more fragment.
	must lbdvm tapsend tfrag 1 probe:$MAC1:0:1 14,1,1,1,1,1
	must lbdvm tapsend tfrag 1 probe:$MAC1:1:1 20,3
	must lbdvm tapsend tfrag 1 probe:$MAC1:2:1:10 18,5,5
	must lbdvm tapsend tfrag 1 probe:$MAC1:4:1:ad100.10 22,7
	must lbdvm tapsend tfrag 1 foreign:$FOREIGN 14,4,4
	end_cap
	stop_daemon
	for s in 0 1 2 4; do check_count $T/daemon "^report len=20 nlmsg_len=20 type=4 tx=$s rx=3\$" 1 "paged probe of slot $s"; done
	check_count $T/cap "^cap pra1 .* src=020000000099 " 1 "paged foreign frame toward the mesh AP"
	check_count $T/cap "^cap pra0 .* src=020000000099 " 0 "paged foreign frame toward the radio"
	must brctl delif br0 tfrag
	must lbdvm tap tfrag off
	configure
}

# Floods of probes on four ports (one process each, so several CPUs run the hooks) while the daemon
# rewrites table, MAC and mesh names and toggles the flag; then unload and reload under the floods, with
# the wall clock stepped on by a report interval every 2 ms: every pair's interval is over again and
# again, so the hooks are on their report path whenever the unload comes (the unload must wait for them).
FLOOD_SECS=${FLOOD_SECS:-20}
CYCLES=${CYCLES:-40}
flood_frames() { # rx port's injection interface, then slots
	ifc=$1; shift
	frames=""
	for s in "$@"; do for mac in 02:00:00:00:00:01 02:00:00:00:00:02; do for seed in 1 2; do
		frames="$frames probe:$mac:$s:$seed probe:$mac:$s:$seed:5"
	done; done; done
	echo "$ifc $frames"
}
concurrency() {
	secs=$((FLOOD_SECS + CYCLES * 10))
	rm -f $T/stop
	export LBDVM_STOP=$T/stop
	lbdvm flood $secs $(flood_frames p0 0 1 2 3 4) > $T/f0 &
	lbdvm flood $secs $(flood_frames p1 1 2 3 4) > $T/f1 &
	lbdvm flood $secs $(flood_frames lan4 2 3) > $T/f2 &
	lbdvm flood $secs $(flood_frames p3 3) > $T/f3 &
	# Frames from lan0, lan1 and lan3 are forwarded out of lan2 too and come back on lan4.
	lbdvm stress $FLOOD_SECS br0 0:01234 1:1234 2:23 3:3 4:01234 > $T/stress ||
		{ fail "wrong or repeated reports under load:"; grep -E 'wrong|twice' $T/stress | head | sed 's/^/#   /'; }
	sed -n 's/^stress/info: concurrency: stress/p' $T/stress
	lbdvm clock 10 2 $secs > $T/clock &
	c=0
	while [ $c -lt $CYCLES ]; do
		must rmmod lbd
		must insmod $M/lbd.ko
		must lbdvm nl setup mac=$MAC1 table=1:br0:$NAMES mesh=ra1,mst0 enable=1 send=2
		c=$((c + 1))
	done
	echo "info: concurrency: unload/reload cycles under the floods=$c"
	touch $T/stop
	wait
	cat $T/f0 $T/f1 $T/f2 $T/f3 $T/clock | sed 's/^/info: concurrency: /'
	configure
	start_daemon 30
	state_is_configured
	stop_daemon
}

# The kernel's socket buffers in use (skbuff_head_cache's objects) and its unreclaimable slab memory (kB),
# every cache shrunk first: that returns the CPUs' cached slabs and, under KASAN, empties the quarantine,
# which holds freed objects back and counts them as in use.
mem_counts() {
	for f in /sys/kernel/slab/*/shrink; do echo 1 > $f; done 2> /dev/null
	echo "$(awk '$1 == "skbuff_head_cache" { print $2 }' /proc/slabinfo) $(awk '$1 == "SUnreclaim:" { print $2 }' /proc/meminfo)"
}
# mem_back WHEN SKBS SLAB_KB: the counts come back to the given ones (within what a quiet kernel's caches
# move by: 256 buffers, 5 % + 1 MB of slab) within 20 s.
mem_back() {
	[ -n "$2" ] && [ -n "$3" ] || { fail "$1: no count of socket buffers or slab before (/proc/slabinfo, /proc/meminfo)"; return; }
	n=0
	while :; do
		set -- "$1" "$2" "$3" $(mem_counts)
		[ "$4" -le $(($2 + 256)) ] && [ "$5" -le $(($3 + $3 / 20 + 1024)) ] && break
		n=$((n + 1))
		[ $n -lt 20 ] || { fail "$1: $4 socket buffers and $5 kB of slab, from $2 and $3 kB before"; return; }
		sleep 1
	done
	echo "info: ${mem_test:-storm}: $1: $4 socket buffers, $5 kB slab (before: $2, $3 kB)"
}

# A real storm: lan4 forwards, so the cable between lan2 and lan4 is a loop, and each probe the daemon sends
# crosses it for ever (the bridge floods broadcasts; nothing blocks the port). For STORM_SECS the daemon
# churns the configuration and sends probes into the storm; it gets the pair {2, 4} once per interval.
# Then the loop opens again: the buffers and the slab are back where they were, the guest and the module
# answer the next daemon as before. Then STORM_CYCLES unloads and reloads while the loop storms again, with
# the wall clock stepped on by a report interval every 2 ms, so that the storm's frames take the report
# path all the time; after the last unload the buffers and the slab are back once more.
STORM_SECS=${STORM_SECS:-30}
STORM_CYCLES=${STORM_CYCLES:-100}
storm() {
	configure
	advance 20
	base=$(mem_counts)
	rx0=$(cat /sys/class/net/lan4/statistics/rx_packets)
	must lbdvm portstate lan4 3
	lbdvm storm $STORM_SECS br0 > $T/storm || { fail "the daemon during the storm:"; grep -v '^storm' $T/storm | head | sed 's/^/#   /'; }
	rx1=$(cat /sys/class/net/lan4/statistics/rx_packets)
	must lbdvm portstate lan4 2
	sed -n 's/^storm /info: storm: /p' $T/storm
	echo "info: storm: frames in on lan4=$((rx1 - rx0)), $(( (rx1 - rx0) / STORM_SECS )) per second"
	mem_back "after the storm" $base
	configure                                  # the churn's last round is not the configuration
	start_daemon 30
	state_is_configured
	stop_daemon

	rm -f $T/stop
	export LBDVM_STOP=$T/stop
	must lbdvm portstate lan4 3
	must lbdvm nl send=2
	rx1=$(cat /sys/class/net/lan4/statistics/rx_packets)
	lbdvm clock 10 2 3600 > $T/clock &
	t0=$(cut -d. -f1 /proc/uptime)
	c=0
	while [ $c -lt $STORM_CYCLES ]; do
		must rmmod lbd
		must insmod $M/lbd.ko
		must lbdvm nl setup mac=$MAC1 table=1:br0:$NAMES mesh=ra1,mst0 enable=1
		c=$((c + 1))
	done
	rx2=$(cat /sys/class/net/lan4/statistics/rx_packets)
	must rmmod lbd
	touch $T/stop
	wait
	must lbdvm portstate lan4 2
	echo "info: storm: $(cat $T/clock)"
	echo "info: storm: unload/reload cycles under the storm=$c in $(( $(cut -d. -f1 /proc/uptime) - t0 )) s, frames in on lan4 meanwhile=$((rx2 - rx1))"
	mem_back "after the last unload" $base
	must insmod $M/lbd.ko
}

# The soak (not in the default list: `make test-vm-soak`): for SOAK_SECS everything at once. The loop
# lan2 <-> lan4 storms with a probe in it, two daemons come and go every 5 ms (open a control socket,
# register, ask for slot 2's or slot 4's probe, close), a flood of probes comes in on lan0, the wall clock
# is stepped on by a report interval every 20 ms (the storm's and the flood's frames take the report path
# all the time), and lbd is unloaded, reloaded and configured in a loop. Every SOAK_SAMPLE s a line of
# memory figures (after shrinking the caches): MemAvailable, unreclaimable slab, socket buffers, and the
# objects of kmemleak and of debug objects where the kernel has them. Afterwards, with the loop open and
# lbd unloaded, the memory is back (as after the storm), the caches that grew most are listed, and the
# module answers the next daemon as before.
SOAK_SECS=${SOAK_SECS:-600}
SOAK_SAMPLE=${SOAK_SAMPLE:-60}
slab_bytes() { # every cache's bytes in use (active objects x object size), "name bytes", shrunk first
	for f in /sys/kernel/slab/*/shrink; do echo 1 > $f; done 2> /dev/null
	awk 'NR > 2 { print $1, $2 * $4 }' /proc/slabinfo
}
soak_sample() { # SECONDS CYCLES
	set -- "$1" "$2" $(mem_counts)
	avail=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
	kml=$(awk '$1 == "kmemleak_object" { print " kmemleak objects=" $2 }' /proc/slabinfo)
	odb=$(awk '$1 == "debug_objects_cache" { print " debug objects=" $2 }' /proc/slabinfo)
	echo "info: soak: t=$1 s cycles=$2 MemAvailable=$avail kB slab unreclaimable=$4 kB socket buffers=$3$kml$odb" |
		tee /dev/kmsg                      # in the console log too: a guest that runs out of memory never reports
}
soak_sampler() { # a sample every SOAK_SAMPLE s of the soak (from t0) until $T/stop exists
	n=1
	while [ ! -e $T/stop ]; do
		sleep 1
		el=$(( $(cut -d. -f1 /proc/uptime) - t0 ))
		[ $el -ge $((n * SOAK_SAMPLE)) ] || continue
		soak_sample $el "$(cat $T/cycles)"
		n=$((n + 1))
	done
}
soak() {
	configure
	advance 20
	base=$(mem_counts)
	slab_bytes > $T/slab.before
	soak_sample 0 0
	rm -f $T/stop
	export LBDVM_STOP=$T/stop
	must lbdvm portstate lan4 3
	must lbdvm nl send=2
	lbdvm churn $SOAK_SECS 5 2 > $T/churn2 &
	lbdvm churn $SOAK_SECS 5 4 > $T/churn4 &
	lbdvm flood $SOAK_SECS $(flood_frames p0 0 1 2 3 4) > $T/f0 &
	lbdvm clock 10 20 $SOAK_SECS > $T/clock &
	t0=$(cut -d. -f1 /proc/uptime)
	c=0 el=0
	echo 0 > $T/cycles
	soak_sampler &                             # on its own: an unload may wait a long time for the daemons
	: > $T/kmsg.early
	busy=0
	while [ $el -lt $SOAK_SECS ]; do
		# A daemon's open socket holds the module (netlink takes a reference for each socket of its
		# unit): rmmod says EAGAIN until both daemons are between two sessions.
		n=0
		until rmmod lbd 2> $T/rmmod.err; do
			grep -q 'temporarily unavailable' $T/rmmod.err || { fail "rmmod lbd: $(cat $T/rmmod.err)"; break; }
			n=$((n + 1))
			[ $n -lt 1000 ] || { fail "rmmod lbd: still in use after 1000 tries"; break; }
		done
		busy=$((busy + n))
		must insmod $M/lbd.ko
		must lbdvm nl setup mac=$MAC1 table=1:br0:$NAMES mesh=ra1,mst0 enable=1
		c=$((c + 1))
		dmesg -c -r >> $T/kmsg.early          # the kernel's ring buffer would wrap over a long soak
		echo $c > $T/cycles
		el=$(( $(cut -d. -f1 /proc/uptime) - t0 ))
	done
	touch $T/stop
	wait
	must lbdvm portstate lan4 2
	sed 's/^/info: soak: /' $T/churn2 $T/churn4 $T/f0 $T/clock
	echo "info: soak: unload/reload cycles=$c, unloads refused while a daemon's socket was open=$busy"
	[ "$(cat $T/churn2 $T/churn4 | grep -c ' other=0$')" = 2 ] || fail "a daemon got a message that is no report"
	must rmmod lbd
	soak_sample $(( $(cut -d. -f1 /proc/uptime) - t0 )) $c
	mem_test=soak
	mem_back "after the soak" $base
	mem_test=
	slab_bytes > $T/slab.after
	# The caches that grew most between before and after (bytes in use).
	awk 'NR == FNR { b[$1] = $2; next } { d = $2 - b[$1]; if (d > 0) print d, $1 }' $T/slab.before $T/slab.after |
		sort -rn | head -6 | while read -r d n; do echo "info: soak: grew: $n +$((d / 1024)) kB"; done
	# The module's lines of the soak: a probe asked for between a reload and its configuration (a zeroed
	# table: interface index 0), a report due before a daemon registered after a reload, a report buffer
	# that could not be had. Each is expected as it came; any other line is not.
	grep '<lbd_core>' $T/kmsg.early | sed -e 's/^<[0-9]*>//' -e 's/^\[[^]]*\] //' | tr -d '\r' |
		sed -E 's/^<lbd_core>\[error\]([a-z_]+)\(\): [0-9]+  -> /\1|/' > $T/soak.lines
	grep -vE '^(send_one_lbd_pkt\|send lbd packet failed, ret is -6|lbd_send_message_to_user\|(l_lbdUserPid not init\.|pSkb is NULL\.))$' \
		$T/soak.lines | sort | uniq -c | while read -r n l; do fail "$n unexpected lines of the module: $l"; done
	sort $T/soak.lines | uniq -c | while read -r n l; do echo "info: soak: module lines: $n x $l"; done
	cat $T/soak.lines >> $T/expect
	must insmod $M/lbd.ko
	configure
	start_daemon 30
	state_is_configured
	stop_daemon
}

# lbd unloaded while one of its hooks is on its report path: lbdtest_hold spins for a second in the report's
# allocation, and rmmod runs meanwhile on another CPU. The unload must wait for the hook before the control
# socket goes (the hook then finds no daemon: the report is lost quietly). A single CPU cannot show it (the
# MIPS VM has one, and leaves this test out).
# The module's counters, /proc/net/stat/lbd: one line of names, then one line per possible CPU in hex.
# lbd_counters FILE: "name total" for each counter, the CPUs' lines summed.
lbd_counters() {
	awk 'function hex(s,  i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
	     NR == 1 { for (i = 1; i <= NF; i++) name[i] = $i; n = NF; next }
	     { for (i = 1; i <= NF; i++) sum[i] += hex($i) }
	     END { for (i = 1; i <= n; i++) print name[i], sum[i] + 0 }' "$1"
}

# A loop, a report held back, a closed daemon socket, a frame toward ra0 and two refused control messages:
# exactly these counters move, by exactly this much (the module was loaded before: differences).
#   the probe of slot 2, sent on br0: leaves through lan2 only (held at local-out on lan0, lan1, lan3, ra0,
#   ra1; lan4 forwards nothing) and comes back in on lan4: seen for slot 2, then reported / held / lost;
#   the foreign frame in on lan0: foreign there and again on lan4 (through lan2's cable), dropped toward ra0.
counters() {
	f=/proc/net/stat/lbd
	[ -r $f ] || { fail "no $f"; return; }
	mode=$(stat -c %A $f)
	[ "$mode" = "-r--r--r--" ] || fail "$f is not read-only: $mode"
	awk 'NR == 1 { n = NF } NF != n { bad = 1 } END { exit bad || NR < 2 }' $f || { fail "rows of $f differ from its header:"; sed 's/^/#   /' $f; }
	rows=$(( $(wc -l < $f) - 1 ))
	[ $rows -ge "$(grep -c '^processor' /proc/cpuinfo)" ] || fail "$f has $rows CPU lines"
	configure
	advance 20
	lbd_counters $f > $T/c0
	start_daemon 30
	must lbdvm nl send=2                       # the loop: reported
	sleep 1
	must lbdvm nl send=2                       # within ten seconds: held back
	sleep 1
	stop_daemon                                # the registered socket is gone
	advance 20
	must lbdvm nl send=2                       # lost
	sleep 1
	must lbdvm inject p0 1 foreign:$FOREIGN
	sleep 1
	must lbdvm nl send=9
	expect_log lbd_cap_nl_handle "portIndex:9"
	lbdvm nocap net_admin lbdvm nl enable=0 > /dev/null 2>&1
	lbd_counters $f > $T/c1
	check_count $T/daemon '^report .* tx=2 rx=4$' 1 "reports to the daemon"
	awk 'NR == FNR { b[$1] = $2; next } $2 != b[$1] { print $1, $2 - b[$1] }' $T/c0 $T/c1 | sort > $T/moved
	sort > $T/want <<-EOF
		probe_sent 3
		held_to_port 15
		probe_seen2 3
		report_sent 1
		report_held 1
		lost_gone 1
		foreign 2
		drop_wireless 1
		ctl_bad_slot 1
		ctl_no_cap 1
	EOF
	cmp -s $T/want $T/moved || { fail "counters moved otherwise (- expected, + moved):"; diff $T/want $T/moved | grep '^[-+][^-+]' | sed 's/^/#   /'; }
	echo "info: counters: $(tr '\n' ' ' < $T/moved)"
}

unload_while_reporting() {
	if [ "$(grep -c '^processor' /proc/cpuinfo)" -lt 2 ]; then
		fail "needs 2 CPUs or more, to unload while a hook runs (tests/vm/run.sh -s 2)"
		return
	fi
	configure                                  # registers a daemon that is gone at once: reports are lost
	advance 20
	must insmod $M/lbdtest_hold.ko hold_ms=1000
	lbdvm inject p0 1 probe:$MAC1:2:1 &        # a probe of slot 2 back in on lan0: a report {2, 0}
	inject_pid=$!
	n=0
	while ! dmesg | grep -q 'lbdtest_hold: holding a report'; do
		n=$((n + 1))
		[ $n -lt 250 ] || { fail "the report was never held"; break; }
		usleep 20000
	done
	must rmmod lbd
	dmesg | grep -q 'lbdtest_hold: released' || fail "rmmod returned while the hook was still held"
	wait $inject_pid
	must rmmod lbdtest_hold
	must insmod $M/lbd.ko
}

unload_reload() {
	configure
	lbd_counters /proc/net/stat/lbd > $T/c0
	tx0=$(cat /sys/class/net/lan2/statistics/tx_packets)
	start_cap $T/cap 2 $PEERS
	must lbdvm inject br0 1 probe:$MAC1:2:1
	end_cap
	if [ "$(count $T/cap .)" -ne 1 ]; then # what the module and the cable did with it
		lbd_counters /proc/net/stat/lbd > $T/c1
		echo "# lan2 sent $(( $(cat /sys/class/net/lan2/statistics/tx_packets) - tx0 )) frames meanwhile," \
			"the module's counters moved: $(awk 'NR == FNR { b[$1] = $2; next } $2 != b[$1] { printf "%s %d ", $1, $2 - b[$1] }' $T/c0 $T/c1)"
	fi
	check_count $T/cap . 1 "copies of a probe sent on br0 while loaded and enabled"
	must rmmod lbd
	must_not lbdvm nl
	start_cap $T/cap 2 $PEERS
	must lbdvm inject br0 1 probe:$MAC1:2:1
	end_cap
	check_count $T/cap . 6 "copies of a probe sent on br0 after unload (no hooks left)"
	[ -e /proc/net/stat/lbd ] && fail "/proc/net/stat/lbd is still there after unload"
	must insmod $M/lbd.ko
	must lbdvm nl
	start_cap $T/cap 2 $PEERS
	must lbdvm inject br0 1 probe:$MAC1:2:1
	end_cap
	check_count $T/cap "src=$MAC1HEX" 6 "copies of the injected probe after reload (detection disabled)"
	# A fresh load has a zeroed table: slot 2's interface index is 0, which the kernel refuses.
	must lbdvm nl send=2
	expect_log send_one_lbd_pkt "send lbd packet failed, ret is -6"
	must rmmod lbd
	# A load that fails half-way (hooks registered, then no such netlink unit on this kernel: 48 on a
	# mainline one, 64 on the device's, LBD_NOUNIT) logs its line, leaves nothing registered, and a good
	# module loads after it.
	lbdvm insmod $M/lbd${LBD_NOUNIT:-48}.ko > $T/insmod && fail "the module for unit ${LBD_NOUNIT:-48} loaded"
	grep -q 'Invalid argument' $T/insmod || fail "load failure: $(cat $T/insmod)"
	expect_log init "create netlink socket fail"
	grep -q '^lbd ' /proc/modules && fail "lbd is loaded after a failed load"
	[ -e /proc/net/stat/lbd ] && fail "/proc/net/stat/lbd is there after a failed load"
	# The same module loaded with the unit as a parameter: no rebuild needed.
	must insmod $M/lbd${LBD_NOUNIT:-48}.ko netlink_unit=${LBD_UNIT:-31}
	must lbdvm nl
	[ "$(cat /sys/module/lbd/parameters/netlink_unit)" = "${LBD_UNIT:-31}" ] ||
		fail "netlink_unit parameter reads $(cat /sys/module/lbd/parameters/netlink_unit)"
	must rmmod lbd
	must insmod $M/lbd.ko
	must lbdvm nl
	must rmmod lbd
	must rmmod lanmux
	must rmmod adminnet
}

# lbdctl run as the loop protection: a real storm on a bridge of its own, stopped by blocking a port.
#
#            br1 (STP off)
#        +-----+-----+
#       up0         lan5        up0: the uplink, protect: true; lan5: action: block
#        |           |
#       pu0         pl5         the far ends, joined by cab0: a cable through a coupler (taking pl5 out of
#        +-- cab0 ---+          cab0 pulls the cable out)
#
# Probes of either port come back through the other: {0, 4} acts on lan5 (it came back there), and {4, 0}
# acts on lan5 too (up0 is protected).
fps() { # frames per second received on up0 and lan5 together, over one second
	a=$(( $(cat /sys/class/net/up0/statistics/rx_packets) + $(cat /sys/class/net/lan5/statistics/rx_packets) ))
	sleep 1
	echo $(( $(cat /sys/class/net/up0/statistics/rx_packets) + $(cat /sys/class/net/lan5/statistics/rx_packets) - a ))
}
state_of() { cat /sys/class/net/$1/brport/state; }
uplink_untouched() {
	[ "$(state_of up0)" = 3 ] && [ "$(cat /sys/class/net/up0/operstate)" = up ] ||
		fail "the protected uplink was touched: state $(state_of up0), $(cat /sys/class/net/up0/operstate)"
}
wait_line() { # FILE PATTERN SECONDS: until FILE has a line matching PATTERN
	n=0
	while [ $n -lt $(( $3 * 10 )) ] && ! grep -qE "$2" "$1"; do usleep 100000; n=$((n + 1)); done
	grep -qE "$2" "$1" || { fail "no line '$2' within $3 s:"; sed 's/^/#   /' "$1"; }
}
storm_quenched() {
	# The bridges' own IPv6 and IGMP traffic would storm too (as in topology).
	sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
	sysctl -qw net.ipv4.igmp_link_local_mcast_reports=0
	grep -q '^lbd ' /proc/modules || { must insmod $M/adminnet.ko; must insmod $M/lanmux.ko; must insmod $M/lbd.ko; }
	export LBD_NETLINK_UNIT=${LBD_UNIT:-31}
	must brctl addbr br1
	must brctl addbr cab0
	echo 0 > /sys/class/net/br1/bridge/forward_delay
	echo 0 > /sys/class/net/cab0/bridge/forward_delay
	must lbdvm veth up0 pu0
	must lbdvm veth lan5 pl5
	must brctl addif br1 up0
	must brctl addif br1 lan5
	must brctl addif cab0 pu0
	must brctl addif cab0 pl5
	for i in br1 cab0 up0 pu0 lan5 pl5; do must ip link set $i up; done
	n=0
	while [ $n -lt 50 ] && [ "$(cat /sys/class/net/up0/brport/state /sys/class/net/lan5/brport/state \
		/sys/class/net/pu0/brport/state /sys/class/net/pl5/brport/state | sort -u | tr -d '\n')" != 3 ]; do
		usleep 100000; n=$((n + 1))
	done
	# With STP off the bridge moves a port told to block on to forwarding at once; disabled is the state
	# that holds, and the one lbdctl's block uses.
	must lbdvm portstate lan5 4
	[ "$(state_of lan5)" = 3 ] || fail "lan5 told to block is in state $(state_of lan5), not forwarding"
	must lbdvm portstate lan5 0
	[ "$(state_of lan5)" = 0 ] || fail "lan5 told to be disabled is in state $(state_of lan5)"
	must lbdvm portstate lan5 3
	{
		echo "mac: $MAC1"
		echo "send_on: br1"
		echo "interval: 2"
		echo "recover_after: 10"
		echo "recover_max: 20"
		echo "state_file: $T/state.json"
		echo "exec: echo \"\$LBD_EVENT \$LBD_IFNAME\" >> $T/exec.log"
		echo "ports:"
		echo "  - {slot: 0, ifname: up0, protect: true}"
		echo "  - {slot: 4, ifname: lan5, action: block}"
	} > $T/protect.yaml
	: > $T/exec.log
	syslogd -n -O $T/messages & syslog_pid=$!
	# One broadcast, and the loop carries it for ever.
	must lbdvm inject pu0 1 foreign:02:00:00:00:00:98
	sleep 1
	before=$(fps)
	[ "$before" -gt 1000 ] || fail "no storm: $before frames per second on the loop"
	lbdctl run $T/protect.yaml > $T/prun 2> $T/prun.err & run_pid=$!
	# The state file appears when lbdctl has configured the module, just before its first probes.
	n=0
	while [ $n -lt 1200 ] && [ ! -e $T/state.json ]; do usleep 100000; n=$((n + 1)); done
	echo "info: storm_quenched: lbdctl run took $((n / 10)).$((n % 10)) s to configure the module"
	[ -e $T/state.json ] || fail "lbdctl run did not start within 120 s: $(cat $T/prun.err)"
	sleep 2                                     # one probe interval
	after=$(fps)
	echo "info: storm_quenched: frames per second on up0 and lan5: $before before lbdctl run, $after one probe interval after its first probes"
	[ "$after" -lt 50 ] || fail "the storm goes on: $after frames per second after one probe interval"
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not blocked: state $(state_of lan5)"
	uplink_untouched
	lbdctl status --state-file $T/state.json > $T/status 2>&1
	grep -q '^slot 4  lan5  blocked since ' $T/status && grep -q '^slot 0  up0  protected$' $T/status ||
		{ fail "lbdctl status:"; sed 's/^/#   /' $T/status; }
	# Live from the daemon, the bridge's own view beside its own.
	lbdctl status > $T/status 2>&1
	grep -q '^slot 4  lan5  blocked since .*; bridge: disabled, link up$' $T/status ||
		{ fail "lbdctl status (live):"; sed 's/^/#   /' $T/status; }

	# One owner: a second run refuses (exit 10, naming the first), and so does disable; the first goes on.
	lbdctl run $T/protect.yaml > $T/prun2 2>&1
	rc=$?
	[ $rc = 10 ] && grep -q "lbdctl run (pid $run_pid) owns the module" $T/prun2 ||
		{ fail "a second run: exit $rc"; sed 's/^/#   /' $T/prun2; }
	lbdctl disable > $T/disable 2>&1
	rc=$?
	[ $rc = 10 ] || { fail "disable beside run: exit $rc"; sed 's/^/#   /' $T/disable; }
	must lbdctl ping
	# A watch beside it follows the daemon's events and takes no report from it.
	lbdctl watch --count 1 --timeout 30 > $T/watch 2>&1 & watch_pid=$!

	# Given back after 10 s, probed at once, found looping: blocked again, for 20 s.
	wait_line $T/prun 're-acted: blocked port 4 \(lan5\) again for 20 s' 16
	sleep 1
	again=$(fps)
	echo "info: storm_quenched: $again frames per second after the re-block"
	[ "$again" -lt 50 ] || fail "the storm came back after the restoration: $again frames per second"
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not blocked again: state $(state_of lan5)"
	uplink_untouched
	wait $watch_pid || fail "lbdctl watch beside run: exit $?: $(cat $T/watch)"
	grep -qE '^[0-9TZ:-]+  loop: sent on port (4 \(lan5\)|0 \(up0\)), came back on port (0 \(up0\)|4 \(lan5\))$' $T/watch ||
		{ fail "watch beside run:"; sed 's/^/#   /' $T/watch; }

	# Someone puts the held port back to forwarding: a flags change the bridge takes for a carrier event
	# makes a disabled port forwarding. lbdctl follows the links: held again within a second, and said.
	# (The bridge enables the port as blocking, then makes it forwarding: lbdctl may read either.)
	must ip link set lan5 multicast off
	reheld='re-held: blocked port 4 \(lan5\) again: it was put back to (forwarding|blocking)'
	n=0
	while [ $n -lt 10 ] && ! grep -qE "$reheld" $T/prun; do
		usleep 100000; n=$((n + 1))
	done
	echo "info: storm_quenched: lan5 held again within $((n * 100)) ms of multicast off"
	wait_line $T/prun "$reheld" 1
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held again after multicast off: state $(state_of lan5)"
	must ip link set lan5 multicast on
	sleep 1
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held after multicast on: state $(state_of lan5)"

	# A changed configuration, reloaded: the hold stays, with its deadline.
	until=$(grep -A12 '"ifname": "lan5"' $T/state.json | grep until_unix)
	sed -i 's/^interval: 2$/interval: 3/' $T/protect.yaml
	lbdctl reload > $T/reload 2>&1 || { fail "reload: exit $?"; sed 's/^/#   /' $T/reload; }
	grep -q 'probing 2 port(s) every 3 s' $T/reload || { fail "reload:"; sed 's/^/#   /' $T/reload; }
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held after the reload: state $(state_of lan5)"
	[ "$(grep -A12 '"ifname": "lan5"' $T/state.json | grep until_unix)" = "$until" ] ||
		fail "the reload changed the hold's deadline"
	echo "mac: [" > $T/bad.yaml
	lbdctl check $T/bad.yaml > $T/check 2>&1
	[ $? = 3 ] || { fail "check of a bad file:"; sed 's/^/#   /' $T/check; }

	# Killed while holding, the cable kept: the next run takes the hold over to its deadline, then gives lan5
	# back, probes it and holds it again.
	kill -9 $run_pid
	wait $run_pid 2> /dev/null
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held after kill -9: state $(state_of lan5)"
	lbdctl run $T/protect.yaml > $T/prun3 2> $T/prun3.err & run_pid=$!
	wait_line $T/prun3.err 'port 4 \(lan5\) was held by lbdctl \(pid [0-9]+\): held on until ' 30
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held by the new run: state $(state_of lan5)"
	wait_line $T/prun3 'restored: unblocked port 4 \(lan5\) after 20 s' 25
	wait_line $T/prun3 're-acted: blocked port 4 \(lan5\) again for 20 s' 5
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held again: state $(state_of lan5)"
	sleep 1                                     # the line is told just before the file says held

	# Killed while holding, the cable pulled, started again past the hold's deadline: lan5 is given back and
	# stays so.
	kill -9 $run_pid
	wait $run_pid 2> /dev/null
	must ip link set pl5 nomaster
	sleep 21
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held while no lbdctl runs: state $(state_of lan5)"
	lbdctl run $T/protect.yaml > $T/prun4 2> $T/prun4.err & run_pid=$!
	wait_line $T/prun4 'restored: unblocked port 4 \(lan5\): its wait ran out while no lbdctl ran; probing it' 30
	sleep 3
	grep -q 're-acted' $T/prun4 && { fail "held again without the cable:"; sed 's/^/#   /' $T/prun4; }
	[ "$(state_of lan5)" = 3 ] || fail "lan5 does not forward: state $(state_of lan5)"
	start_cap $T/cap 2 pu0
	must lbdvm inject pl5 1 foreign:02:00:00:00:00:97
	end_cap
	check_count $T/cap '^cap pu0 .* src=020000000097 ' 1 "frames from lan5's side reaching the uplink"
	uplink_untouched

	# A probe of up0 captured on its cable and sent into lan5 a round later: its token is void by then, so
	# it is no loop and lan5 keeps forwarding. (Sent within its own round it would be one: nothing can
	# tell a host that sends a port's probe back from a loop on that port.)
	start_cap $T/rcap 3 pu0
	end_cap
	old=$(sed -n 's/^cap pu0 .* slot=0 hmac=\([0-9a-f]*\)$/\1/p' $T/rcap | tail -1)
	[ -n "$old" ] || { fail "no probe of up0 on its cable:"; sed 's/^/#   /' $T/rcap; }
	sleep 3                                     # at least one round later
	acted=$(count $T/prun4 '(acted|re-acted): ')
	start_cap $T/rcap5 2 lan5
	must lbdvm inject pl5 1 "probe:$MAC1:0:$old"
	end_cap
	check_count $T/rcap5 "^cap lan5 .* slot=0 hmac=$old\$" 1 "the replayed probe reaching lan5"
	sleep 1
	[ "$(count $T/prun4 '(acted|re-acted): ')" = "$acted" ] || { fail "a replayed probe acted:"; sed 's/^/#   /' $T/prun4; }
	[ "$(state_of lan5)" = 3 ] || fail "lan5 does not forward after the replay: state $(state_of lan5)"

	# The bridge deleted and made again, the cable back in: its probes cannot be sent meanwhile (said once),
	# then go out on the new bridge at once, which finds the loop and holds lan5 again.
	must ip link set pl5 master cab0
	must ip link del br1
	wait_line $T/prun4 'not-probed: the probes of port 0 \(up0\) cannot be sent: there is no interface named br1' 3
	must brctl addbr br1
	echo 0 > /sys/class/net/br1/bridge/forward_delay
	must brctl addif br1 up0
	must brctl addif br1 lan5
	must ip link set br1 up
	n=0
	while [ $n -lt 50 ] && [ "$(count $T/prun4 '(acted|re-acted): blocked port 4')" = "$acted" ]; do
		usleep 100000; n=$((n + 1))
	done
	echo "info: storm_quenched: the loop through the new br1 held $((n * 100)) ms after it was made"
	wait_line $T/prun4 'probing: the probes of port 0 \(up0\) go out again' 1
	[ "$(count $T/prun4 '(acted|re-acted): blocked port 4')" -gt "$acted" ] ||
		{ fail "the loop through the new br1 was not found:"; sed 's/^/#   /' $T/prun4; }
	[ "$(state_of lan5)" = 0 ] || fail "lan5 is not held on the new br1: state $(state_of lan5)"
	uplink_untouched

	kill -TERM $run_pid
	wait $run_pid || fail "lbdctl run ended with exit $?: $(cat $T/prun4.err)"
	kill $syslog_pid
	wait $syslog_pid 2> /dev/null
	check_count $T/prun '^[0-9TZ:-]+  (acted|re-acted|restored): ' 3 "event lines of the first run (acted, restored, re-acted)"
	check_count $T/prun4 '^[0-9TZ:-]+  (acted|re-acted|restored): ' 3 \
		"event lines of the last run (restored, acted again on the new bridge, restored on the way out)"
	# No token anywhere: 32 hex digits in a row.
	grep -E '[0-9a-f]{32}' $T/prun $T/prun.err $T/prun3 $T/prun3.err $T/prun4 $T/prun4.err $T/messages > $T/tokens &&
		{ fail "a token was told:"; sed 's/^/#   /' $T/tokens; }
	grep -q 'lbdctl.*acted: blocked port 4 (lan5)' $T/messages || { fail "no syslog line:"; tail -5 $T/messages | sed 's/^/#   /'; }
	grep -qx 'acted lan5' $T/exec.log && grep -qx 're-acted lan5' $T/exec.log || { fail "exec:"; sed 's/^/#   /' $T/exec.log; }
	cat $T/prun $T/prun3 $T/prun4 | sed 's/^/info: storm_quenched: /'
	[ -e $T/failed ] && cat $T/prun.err $T/prun3.err $T/prun4.err | sed 's/^/# lbdctl run: /'
	for i in up0 lan5 br1 cab0; do ip link del $i; done
	must rmmod lbd
	must rmmod lanmux
	must rmmod adminnet
}

ALL="topology load_order typical_road egress_filter vlans tags paged_probes rate_limit no_daemon capabilities
	unprivileged spoofed_setup malformed concurrency counters storm unload_while_reporting unload_reload storm_quenched"

# On a kernel with kmemleak (a debug kernel): after the last unload, a scan finds no object that nothing
# references any more. What the kernel itself held as suspect before the tests is set aside first.
KMEMLEAK=/sys/kernel/debug/kmemleak
kmemleak() {
	[ -w $KMEMLEAK ] || { fail "no kmemleak on this kernel (CONFIG_DEBUG_KMEMLEAK, debugfs)"; return; }
	grep -q '^lbd \|^lanmux \|^adminnet ' /proc/modules && fail "a module of ours is still loaded"
	sleep 6                                    # an object becomes a suspect once it is 5 s old
	echo scan > $KMEMLEAK
	echo scan > $KMEMLEAK
	cat $KMEMLEAK > $T/leaks
	if [ -s $T/leaks ]; then
		fail "kmemleak: $(grep -c '^unreferenced object' $T/leaks) suspected leaks after the last unload:"
		head -40 $T/leaks | sed 's/^/#   /'
	fi
}

# (Booted with kmemleak=off, the file is there but refuses every command.)
if [ -w $KMEMLEAK ] && echo scan 2> /dev/null > $KMEMLEAK; then
	echo clear > $KMEMLEAK
	ALL="$ALL kmemleak"
fi
# The host checks that each of these reported (a guest shell that dies part-way leaves them without a line).
echo "planned: $(echo ${LBD_TESTS:-$ALL})"
for t in ${LBD_TESTS:-$ALL}; do
	run_test $t
done
echo "ourlines: $ourlines"
