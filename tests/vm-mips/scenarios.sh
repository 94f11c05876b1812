#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# The guest side on the MIPS VM: the scenarios of the x86 VM (tests/vm/scenarios.sh, copied into the
# initramfs as /vm-scenarios.sh). On Debian's mipsel kernel the typical road is driven by lbdvm's own
# netlink client (typical_road_nl); on the device's 4.4 kernel lbdctl, cross-built, is the daemon.

# The typical road: configure, enable, register a daemon, ask for port 2's probe. The probe leaves on
# lan2 only (carrying MAC, slot and token), comes back in on lan4 through the cable, the daemon gets the
# one report {2, 4}, and a foreign probe-type frame reaches the mesh AP but not the plain radio.
typical_road_nl() {
	configure
	start_daemon 30
	state_is_configured
	stop_daemon
}

# lbdtests=a,b on the kernel command line chooses. By default every scenario; the typical road through
# lbdctl on the device's kernel (unit 48, LBD_UNIT from the command line), through lbdvm on Debian's.
# On the device's kernel lbdctl also stops a real storm (storm_quenched).
road=typical_road_nl protection=
[ "${LBD_UNIT:-31}" = 48 ] && road=typical_road protection=storm_quenched
# lbdset=smp (the kernel's command line is short on Malta: qemu passes at most about 250 characters) is the
# boot on two CPUs: the scenarios where hooks run on both CPUs at once (floods under configuration churn
# with unload cycles, the storm and its unload cycles, the unload and reload checks); lbdset=one the others,
# on one CPU, with lbdctl stopping a storm as the device's one core runs it: its daemon steps (restarts,
# waits of 20 s) are timed, and qemu's two-VPE emulation stalls a CPU for 20 s at times (an RCU stall
# report), which holds a deadline up as long.
set=
for a in $(cat /proc/cmdline); do case $a in lbdset=*) set=${a#lbdset=} ;; esac; done
case $set in
smp)
	LBD_TESTS=${LBD_TESTS:-"topology load_order concurrency storm unload_reload"}
	STORM_SECS=${STORM_SECS:-15} STORM_CYCLES=${STORM_CYCLES:-20}
	export STORM_SECS STORM_CYCLES
	# qemu (7.2) can lose a CPU's timer interrupt on this two-VPE machine when its host threads are short of
	# cores: a vCPU's write of CP0 Compare races the timer's expiry on qemu's main loop, which re-arms it a
	# turn of Count later (25.8 s). That CPU then sleeps as long, with every timer queued on it (an RCU stall
	# report), and waking it does not help: its kernel believes the timer programmed. A clock set does, on
	# every CPU: lbdvm kick says so (an offset of 0) five times a second from each CPU (lbdkick=off on the
	# command line: not). Started apart, so that the tests' own waits do not wait for it.
	grep -qw lbdkick=off /proc/cmdline || (for c in 0 1; do taskset -c $c lbdvm kick 200 & done) ;;
one)
	LBD_TESTS=${LBD_TESTS:-"topology load_order $road egress_filter vlans tags paged_probes rate_limit
	no_daemon capabilities unprivileged spoofed_setup malformed counters $protection"} ;;
esac
LBD_TESTS=${LBD_TESTS:-"topology load_order $road egress_filter vlans tags paged_probes rate_limit
	no_daemon capabilities unprivileged spoofed_setup malformed concurrency counters unload_reload $protection"}
export LBD_TESTS
. /vm-scenarios.sh
