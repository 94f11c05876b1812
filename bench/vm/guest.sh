#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# The VM benchmark, run inside the guest (installed as /scenarios.sh, which the VM's /init runs). Output
# lines, read by the host:
#   fwd MODE ROUND PPS      frames per second forwarded lan0 -> lan1, MODE none | noop | lower | lbd |
#                           lbdoff | nft (noop: do-nothing hooks at lbd's three points, the kernel's floor;
#                           lower: one EtherType load and compare at each, through one 802.1Q tag, the
#                           least a three-hook module can cost, when bench/vm built it; lbdoff: lbd loaded
#                           and configured, detection disabled)
#   qinq MODE ROUND PPS     the same with frames tagged twice (802.1Q in 802.1Q): the receive path takes the
#                           outer tag into metadata, so the hooks see one tag inline
#   sent MODE ROUND PPS     frames per second the device sends through a packet socket on br0, 802.1Q-tagged
#                           (the tag inline at local-out and post-routing), flooded to lan0 and lan1
#   foreign MODE ROUND PPS  another device's frames of the probe's EtherType, forwarded lan0 -> lan1 (from a
#                           packet socket on p0, lan0's veth peer, on every kernel)
#   nonip MODE ROUND PPS    frames that are not IP (EtherType 0x88B5) forwarded the same way, on a kernel
#                           with bridge netfilter only: it takes IPv4 frames at pre-routing ahead of the
#                           hooks of priority 0 (they never meet lbd's pre-routing hook), so the fwd kind
#                           counts one hook call a frame there and this one two
#   latency_us N ...        SEND_PKT to loop report, one line per request; "lost N" at the end
#   traffic packet_socket   the kernel has no pktgen: forwarded frames come from a packet socket on p0
#   nomode nft              the nft rule was not measured: no nft command, or no nf_tables in the kernel
#   # ...                   diagnostics
#
#      pktgen (receive mode, on lan0), or a packet socket on p0
#            |
#     p0 -- lan0      br0 (STP off)      lan1 -- p1        forwarding: what arrives on lan0 leaves on lan1
#                 lan2 ---- veth ---- lan4 (learning)      latency: a probe out of lan2 comes back in on lan4
#
# The modes alternate round by round, so that a drift of the host's load hits them all alike.
# FRAMES and ROUNDS come from the kernel command line (lbdbench.frames=, lbdbench.rounds=).
M=/mod
MAC1=02:00:00:00:00:01
FRAMES=200000
ROUNDS=3
LATENCY=20
SENT=50000
for a in $(cat /proc/cmdline); do
	case $a in
	lbdbench.frames=*) FRAMES=${a#*=} ;;
	lbdbench.rounds=*) ROUNDS=${a#*=} ;;
	lbdbench.latency=*) LATENCY=${a#*=} ;;
	lbdbench.sent=*) SENT=${a#*=} ;;
	esac
done

must() { "$@" > /tmp/must.out 2>&1 || { echo "# command failed: $*"; sed 's/^/#   /' /tmp/must.out; }; }

sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
sysctl -qw net.ipv4.igmp_link_local_mcast_reports=0
for k in $(cat /mod/extra.order); do insmod /mod/$k.ko || echo "# cannot load $k"; done
must insmod $M/adminnet.ko
must insmod $M/lanmux.ko

must brctl addbr br0   # STP is off on a new bridge
for pair in lan0:p0 lan1:p1; do must lbdvm veth ${pair%:*} ${pair#*:}; done
for i in lan0 lan1; do must brctl addif br0 $i; done
for i in br0 lan0 lan1 p0 p1; do must ip link set $i up; done
[ "$(cat /sys/class/net/br0/bridge/stp_state)" = 0 ] || echo "# STP is on"
sleep 1

lbd_on() {
	must insmod $M/lbd.ko
	must lbdvm nl setup mac=$MAC1 table=1:br0:lan0,lan1,lan2,lan3,lan4 mesh=ra1,mst0 enable=1
}
lbd_off() { must rmmod lbd; }
lbdoff_on() {
	must insmod $M/lbd.ko
	must lbdvm nl setup mac=$MAC1 table=1:br0:lan0,lan1,lan2,lan3,lan4 mesh=ra1,mst0 enable=0
}
nft_on() {
	cat > /tmp/rule.nft <<-EOF
	table bridge lbdbench {
		chain post {
			type filter hook postrouting priority 0; policy accept;
			oifname "ra*" ether type 0x9900 drop
			oifname "ra*" vlan type 0x9900 drop
		}
	}
	EOF
	must nft -f /tmp/rule.nft
}
nft_off() { must nft delete table bridge lbdbench; }

# The traffic: pktgen puts the forwarded frames straight into lan0's receive path. A kernel without pktgen
# (the 4.4 kit's) gets them from a packet socket on p0, lan0's veth peer (lbdperf forward), which adds the
# system call and p0's transmit to every frame; the QinQ kind needs pktgen and is left out there.
PG=/proc/net/pktgen
pg() { echo "$2" > "$1" || echo "# pktgen: '$2' > $1 refused"; }
if [ -d $PG ]; then
	pg $PG/kpktgend_0 "rem_device_all"
	pg $PG/kpktgend_0 "add_device lan0"
	pg $PG/lan0 "count $FRAMES"
	pg $PG/lan0 "clone_skb 0"
	pg $PG/lan0 "pkt_size 60"
	pg $PG/lan0 "delay 0"
	pg $PG/lan0 "dst_mac 02:00:00:00:00:77"
	pg $PG/lan0 "src_mac 02:00:00:00:00:55"
	pg $PG/lan0 "xmit_mode netif_receive"
else
	echo "traffic packet_socket"
fi

# One forwarding run: the frames put into lan0's receive path per second; checks that lan1 sent them all.
# With an EtherType, from the packet socket on p0 whatever the kernel has, SENT frames.
fwd() { # KIND MODE ROUND [ETHERTYPE]
	before=$(cat /sys/class/net/lan1/statistics/tx_packets)
	n=$FRAMES
	if [ -n "${4:-}" ]; then
		n=$SENT
		pps=$(lbdperf forward p0 "$n" "$4" | sed -n 's/^fwd_pps //p')
	elif [ -d $PG ]; then
		pg $PG/pgctrl start
		pps=$(sed -n 's/^ *\([0-9]*\)pps .*/\1/p' $PG/lan0)
	else
		pps=$(lbdperf forward p0 "$n" | sed -n 's/^fwd_pps //p')
	fi
	after=$(cat /sys/class/net/lan1/statistics/tx_packets)
	sent=$((after - before))
	[ "$sent" -ge "$n" ] || echo "# $1 $2: lan1 sent $sent of $n frames"
	echo "$1 $2 $3 ${pps:-0}"
}
BRNF=/proc/sys/net/bridge/bridge-nf-call-iptables
# The three kinds of traffic for one mode: forwarded untagged, forwarded QinQ, sent tagged by the device.
traffic() { # MODE ROUND
	fwd fwd "$1" "$2"
	if [ -d $PG ]; then
		pg $PG/lan0 "vlan_id 10"
		pg $PG/lan0 "svlan_id 100"
		fwd qinq "$1" "$2"
		pg $PG/lan0 "vlan_id 9999"   # above 4095: no tags
	fi
	out=$(lbdperf send br0 "$SENT")
	echo "sent $1 $2 $(echo "$out" | sed -n 's/^sent_pps //p')"
	fwd foreign "$1" "$2" 9900
	[ ! -e $BRNF ] || fwd nonip "$1" "$2" 88b5
}
[ ! -e $BRNF ] || echo "note brnf bridge netfilter: bridge-nf-call-iptables=$(cat $BRNF)"
MODES="none noop lbd lbdoff nft"
[ -e $M/lbdbench_lower.ko ] && MODES="none noop lower lbd lbdoff nft"
# The nft rule needs the nft command and nf_tables in the kernel.
if ! command -v nft > /dev/null || ! nft list tables > /dev/null 2>&1; then
	MODES=$(echo "$MODES" | sed 's/ nft//')
	echo "nomode nft"
fi

fwd fwd none 0 > /dev/null   # warm-up
round=1
while [ $round -le "$ROUNDS" ]; do
	for mode in $MODES; do
		case $mode in
		none) traffic none $round ;;
		noop) must insmod $M/lbdbench_noop.ko; traffic noop $round; must rmmod lbdbench_noop ;;
		lower) must insmod $M/lbdbench_lower.ko; traffic lower $round; must rmmod lbdbench_lower ;;
		lbd) lbd_on; traffic lbd $round; lbd_off ;;
		lbdoff) lbdoff_on; traffic lbdoff $round; lbd_off ;;
		nft) nft_on; traffic nft $round; nft_off ;;
		esac
	done
	round=$((round + 1))
done

# The loop for the latency: lan2 and lan4 are one veth pair, lan4 held in the learning state so that it
# sees every frame at pre-routing but forwards nothing (the loop cannot storm).
[ -d $PG ] && pg $PG/kpktgend_0 "rem_device_all"
must lbdvm veth lan2 lan4
for i in lan2 lan4; do must brctl addif br0 $i; must ip link set $i up; done
sleep 1
must lbdvm portstate lan4 2
lbd_on
lbdperf latency "$LATENCY" 2
lbd_off
if dmesg | grep -qE 'BUG|WARNING|Oops|Call Trace'; then
	echo "# kernel trouble:"; dmesg | grep -E 'BUG|WARNING|Oops|Call Trace' | head -5 | sed 's/^/#   /'
fi
echo "kernel $(uname -r) cpus $(nproc)"
