#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Writes DOCS/performance.md, DOCS/performance.png (the hooks) and DOCS/performance-vm.png (the kernel's
# forwarding, when the run had the VM) from the results of one bench/run.sh:
#   RESULTS/hooks.tsv   id, label, ns, ratio, above_floor_ns   (lbd_bench --table)
#   RESULTS/icount.tsv  id, path_ir, hook_ir                    (callgrind)
#   RESULTS/vm.txt      the guest's lines (bench/vm/guest.sh); may be empty
#   RESULTS/vmmips.txt  the same in the mipsel 6.1 VM (bench/vm/run-mips.sh); may be missing or empty
#   RESULTS/vm44.txt    the same in the 4.4 MIPS VM (bench/vm/run-mips.sh -k); missing or empty without the kit
#   RESULTS/machine.txt the machine of the run (cpu, cores, kernel, compiler, when: "key: value" lines);
#                       this machine and the time now where it is missing; "note: TEXT" lines go under the
#                       document's first paragraph (what happened to the run, when it did not go as planned)
#   A VM's file that holds no figures but a line "missing: TEXT" says why that VM is not in the run.
# With LBD_REPORT_CHARTS=0 the charts are not drawn (bench/doc-in-step.sh regenerates the text alone).
#
#   bench/report.sh RESULTS DOCS
set -euo pipefail
res=$1
docs=$2
mkdir -p "$docs"
md=$docs/performance.md
png=$docs/performance.png
vm_png=$docs/performance-vm.png

machine() { sed -n "s/^$1: //p" "$res/machine.txt" 2>/dev/null | head -1; }
cpu=$(machine cpu); cores=$(machine cores); host_kernel=$(machine kernel); compiler=$(machine compiler)
when=$(machine when)
[ -n "$cpu" ] || cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
[ -n "$cores" ] || cores=$(nproc)
[ -n "$host_kernel" ] || host_kernel=$(uname -srm)
[ -n "$compiler" ] || compiler=$(g++ --version | head -1)
[ -n "$when" ] || when=$(date -u '+%Y-%m-%d %H:%M UTC')
charts=${LBD_REPORT_CHARTS:-1}

# ---- the plot: ns per frame per case, the floor as a line ------------------------------------------------------
floor_ns=$(awk -F'\t' '$1 == "floor" { print $3 }' "$res/hooks.tsv")
[ "$charts" = 0 ] || gnuplot <<EOF
set terminal pngcairo size 1100,620 font "DejaVu Sans,10"
set output "$png"
set datafile separator "\t"
set title "lbd hooks on the hosted kernel: ns per frame (median), against the do-nothing floor"
set ylabel "ns per frame"
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -40 left noenhanced
set yrange [0:*]
set grid ytics
set bmargin 10
set rmargin 12
set key top left
plot "$res/hooks.tsv" every ::1 using 0:3:xtic(1) with boxes lc rgb "#4a7ab5" title "ns per frame", \
     $floor_ns with lines dt 2 lw 2 lc rgb "#c0392b" title "floor ($floor_ns ns)"
EOF

# ---- figures the targets are judged on ------------------------------------------------------------------------------
tsv() { awk -F'\t' -v id="$2" -v col="$3" '$1 == id { print $col }' "$1"; }
ratio_max() { # the largest ratio among the ids matching a pattern: "ratio id"
	awk -F'\t' -v re="$1" 'NR > 1 && $1 ~ re && $4 + 0 > m { m = $4 + 0; id = $1 } END { printf "%.2f %s\n", m, id }' "$res/hooks.tsv"
}
ir_ratio_max() {
	awk -F'\t' -v re="$1" 'NR == FNR { if ($1 == "floor") f = $2; next }
		FNR > 1 && $1 ~ re && $2 / f > m { m = $2 / f; id = $1 } END { printf "%.2f %s\n", m, id }' \
		"$res/icount.tsv" "$res/icount.tsv"
}
verdict() { # value op limit [points|UNIT] -> "met" / "missed by N %" (or "by N points" of a percentage, "by N UNIT")
	awk -v v="$1" -v op="$2" -v l="$3" -v pts="${4:-}" 'BEGIN {
		ok = (op == "<=") ? (v <= l) : (op == "<") ? (v < l) : (v >= l)
		if (ok) print "**met**"
		else if (pts == "points") printf "**missed** by %.1f percentage points\n", (l - v)
		else if (pts != "") printf "**missed** by %.0f %s\n", (v > l) ? v - l : l - v, pts
		else if (op == ">=") printf "**missed** by %.1f %%\n", (l - v) / l * 100
		else printf "**missed** by %.0f %% (%.2f against %.2f)\n", (v - l) / l * 100, v, l }'
}

# The rows of the targets' table; the ids of those missed, for the section that says why.
missed=()
declare -A target_name
row() { # ID TARGET FIGURE RESULT
	echo "| $2 | $3 | $4 |"
	target_name[$1]=$2
	case $4 in *missed*) missed+=("$1") ;; esac
}
# What is known of a missed target: why, and what would close it (written for the targets this machine
# has missed; any other gets a line saying that it has no analysis yet).
why_missed() {
	case $1 in
	fwd98) cat <<EOF
- **Forwarding at 98 % of the rate with no module** ($lbd_pct %). The do-nothing hooks alone cost a
  forwarded 60-byte frame more than 2 % here ($noop_pct %, the "do-nothing hooks" row): once a bridge
  hook point has any hook, every frame goes through \`nf_hook_slow()\`, its state and an indirect call, at
  pre-routing and at post-routing. No module that registers hooks at those two points can meet this
  target on this path; lbd's own work is the difference between its row and the do-nothing row, which
  the filter in front of the core keeps to $((lbd_extra - noop_extra)) guest instructions a frame. What would close
  the gap: fewer hook points on the forwarding path (the post-routing filter exists only for wireless
  ports, but bridge netfilter hooks cannot be registered per port), or larger frames and a real driver,
  which make the fixed per-frame cost a smaller share. The nft rule, which needs only one hook point,
  still costs more than lbd's two.
EOF
	;;
	*) echo "- **${target_name[$1]}**: missed in this run; no analysis is written for it yet." ;;
	esac
}

read -r nonprobe_ratio nonprobe_id < <(ratio_max '^(pre|out|post)_ipv4')
read -r foreign_ratio foreign_id < <(ratio_max '_foreign')
read -r nonprobe_irr nonprobe_irid < <(ir_ratio_max '^(pre|out|post)_ipv4')
read -r foreign_irr foreign_irid < <(ir_ratio_max '_foreign')
match_above=$(tsv "$res/hooks.tsv" pre_probe_suppressed 5)
match_total=$(tsv "$res/hooks.tsv" pre_probe_suppressed 3)
match_hook_ir=$(printf "%.0f" "$(tsv "$res/icount.tsv" pre_probe_suppressed 3)")

# VM: medians per mode.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
vm_rate() { awk -v m="$1" -v k="${2:-fwd}" '$1 == k && $2 == m { print $4 }' "$res/vm.txt" | median; }
mode_name() {
	case $1 in none) echo "no module" ;; noop) echo "do-nothing hooks" ;; lower) echo "lower bound" ;;
	lbd) echo "lbd enabled" ;; lbdoff) echo "lbd disabled" ;; nft) echo "nft rule" ;; esac
}
# Any VM's results file: the median rate of a mode for a kind, guest instructions per frame above no module
# (or above another mode), the modes and kinds it has.
frate() { awk -v m="$2" -v k="$3" '$1 == k && $2 == m { print $4 }' "$1" 2>/dev/null | median; }
fextra() { # FILE MODE KIND [BASE_MODE]
	awk -v a="$(frate "$1" "$2" "$3")" -v b="$(frate "$1" "${4:-none}" "$3")" \
		'BEGIN { if (a > 0 && b > 0) printf "%+.0f", 1e9 / a - 1e9 / b; else print "-" }'
}
fmodes() { for m in none noop lower lbd lbdoff nft; do if grep -q "^fwd $m " "$1"; then printf '%s ' $m; fi; done; }
fkinds() { for k in fwd nonip qinq sent foreign; do if grep -q "^$k none " "$1"; then printf '%s ' $k; fi; done; }
kind_name() {
	case $1 in fwd) echo "forwarded, untagged" ;; nonip) echo "forwarded, untagged, not IP" ;;
	qinq) echo "forwarded, QinQ" ;; sent) echo "sent by the device, tagged" ;;
	foreign) echo "forwarded, another device's 0x9900" ;; esac
}
# Hook calls a frame of a kind meets: two (pre-routing, post-routing) when forwarded, four when the device
# sends it (local-out and post-routing on each of the two ports); on a kernel with bridge netfilter an IPv4
# frame skips lbd's pre-routing hook (taken at pre-routing ahead of priority 0), one call.
kind_calls() { # FILE KIND
	case $2 in sent) echo 4 ;; fwd) if grep -q '^note brnf ' "$1"; then echo 1; else echo 2; fi ;; *) echo 2 ;; esac
}
# The table of every kind: guest instructions per frame with no module, then what each mode adds; under
# it, lbd above the lower bound for each kind.
kinds_table() { # FILE
	local f=$1 m k cells head sep per
	head=$(for k in $(fkinds "$f"); do printf ' %s |' "$(kind_name $k)"; done)
	sep=$(for k in $(fkinds "$f"); do printf -- '---:|'; done)
	echo "| mode |$head"
	echo "|---|$sep"
	for m in $(fmodes "$f"); do
		if [ $m = none ]; then
			cells=$(for k in $(fkinds "$f"); do awk -v a="$(frate "$f" none $k)" 'BEGIN { printf " %.0f |", 1e9 / a }'; done)
		else
			cells=$(for k in $(fkinds "$f"); do printf ' %s |' "$(fextra "$f" $m $k)"; done)
		fi
		echo "| $(mode_name $m) |$cells"
	done
	if grep -q '^fwd lower ' "$f"; then
		per=$(for k in $(fkinds "$f"); do
			awk -v d="$(fextra "$f" lbd $k lower)" -v n="$(kind_calls "$f" $k)" -v k="$(kind_name $k)" \
				'BEGIN { printf "%s %s (%+.1f a hook call, %d call%s), ", k, d, d / n, n, (n > 1) ? "s" : "" }'
		done)
		echo
		echo "lbd's hooks above the lower bound, per frame: ${per%, }."
	fi
}

# Guest instructions per frame of a mode above no module, for one kind of traffic (fwd, qinq, sent).
vm_extra() { # MODE KIND
	awk -v a="$(vm_rate "$1" "$2")" -v b="$(vm_rate none "$2")" \
		'BEGIN { if (a > 0 && b > 0) printf "%+.0f", 1e9 / a - 1e9 / b; else print "-" }'
}
vm_rounds=$(awk '$1 == "fwd" && $2 == "none"' "$res/vm.txt" | wc -l)
have_vm=0; [ "$vm_rounds" -gt 0 ] && have_vm=1
vm_modes=$(fmodes "$res/vm.txt")
have_kinds=0; awk '$1 == "sent"' "$res/vm.txt" | grep -q . && have_kinds=1
if [ $have_vm -eq 1 ]; then
	rate_none=$(vm_rate none); rate_lbd=$(vm_rate lbd); rate_nft=$(vm_rate nft)
	lbd_pct=$(awk -v a="$rate_lbd" -v b="$rate_none" 'BEGIN { printf "%.1f", a / b * 100 }')
	nft_pct=$(awk -v a="$rate_nft" -v b="$rate_none" 'BEGIN { printf "%.1f", a / b * 100 }')
	lbd_vs_nft=$(awk -v a="$rate_lbd" -v b="$rate_nft" 'BEGIN { printf "%.1f", a / b * 100 }')
	lat=$(awk '$1 == "latency_us" { print $2 }' "$res/vm.txt" | sort -n)
	lat_n=$(echo "$lat" | grep -c . || true)
	lat_med=$(echo "$lat" | median)
	lat_min=$(echo "$lat" | head -1)
	lat_max=$(echo "$lat" | tail -1)
	lat_lost=$(awk '$1 == "lost" { print $2 }' "$res/vm.txt")
	send_med=$(awk '$1 == "latency_us" { print $4 }' "$res/vm.txt" | median)
	sock_med=$(awk '$1 == "packet_socket_us" { print $2 }' "$res/vm.txt" | median)
	cost_none=$(awk -v a="$rate_none" 'BEGIN { printf "%.0f", 1e9 / a }')
	rate_noop=$(vm_rate noop)
	noop_pct=$(awk -v a="$rate_noop" -v b="$rate_none" 'BEGIN { printf "%.1f", a / b * 100 }')
	noop_extra=$(awk -v a="$rate_noop" -v b="$rate_none" 'BEGIN { printf "%.0f", 1e9 / a - 1e9 / b }')
	lbd_extra=$(awk -v a="$rate_lbd" -v b="$rate_none" 'BEGIN { printf "%.0f", 1e9 / a - 1e9 / b }')
	kfloor_ratio=$(awk -v l="$lbd_extra" -v n="$noop_extra" 'BEGIN { printf "%.2f", (n > 0) ? l / n : 0 }')
	vm_kernel=$(awk '$1 == "kernel" { print $2 }' "$res/vm.txt")
	vm_cpus=$(awk '$1 == "kernel" { print $4 }' "$res/vm.txt")

	# The chart of the VM's table: what each mode adds to a forwarded frame, in guest instructions above no
	# module, each bar labelled with its share of the rate with no module.
	# (the chart's data beside the run's results; not written when the charts are not drawn)
	vm_tsv=$res/vm-modes.tsv
	[ "$charts" = 0 ] || for m in ${vm_modes#none }; do
		name=$(mode_name $m)
		awk -v n="$name" -v a="$(vm_rate $m)" -v b="$rate_none" \
			'BEGIN { printf "%s\t%.0f\t%.1f %%\n", n, 1e9 / a - 1e9 / b, a / b * 100 }'
	done > "$vm_tsv"
	[ "$charts" = 0 ] || gnuplot <<EOF
set terminal pngcairo size 800,480 font "DejaVu Sans,10"
set output "$vm_png"
set datafile separator "\t"
set title "Debian $vm_kernel in qemu (TCG, -icount): what each mode adds to a forwarded 60-byte frame\n(guest instructions above the $cost_none of no module; the label: the share of no module's rate)"
set ylabel "guest instructions per frame above no module"
set style fill solid 0.8 border -1
set boxwidth 0.6
set yrange [0:*]
set offsets 0.3, 0.3, 0, 0
set grid ytics
set key off
plot "$vm_tsv" using 0:2:xtic(1) with boxes lc rgb "#4a7ab5", \
     "" using 0:2:(sprintf("+%d, %s", \$2, strcol(3))) with labels offset 0,1 notitle
EOF
fi

# The 4.4 MIPS VM (bench/vm/run-44.sh): RESULTS/vm44.txt, missing or empty without the kit (LBD_K44).
v44=$res/vm44.txt
v44_rate() { awk -v m="$1" -v k="${2:-fwd}" '$1 == k && $2 == m { print $4 }' "$v44" 2>/dev/null | median; }
v44_extra() { # MODE KIND: guest instructions per frame above no module
	awk -v a="$(v44_rate "$1" "$2")" -v b="$(v44_rate none "$2")" \
		'BEGIN { if (a > 0 && b > 0) printf "%+.0f", 1e9 / a - 1e9 / b; else print "-" }'
}
have_v44=0; [ -s "$v44" ] && grep -q '^fwd none ' "$v44" && have_v44=1
if [ $have_v44 -eq 1 ]; then
	v44_rounds=$(awk '$1 == "fwd" && $2 == "none"' "$v44" | wc -l)
	r44_none=$(v44_rate none); r44_lbd=$(v44_rate lbd); r44_noop=$(v44_rate noop)
	l44_pct=$(awk -v a="$r44_lbd" -v b="$r44_none" 'BEGIN { printf "%.1f", a / b * 100 }')
	n44_pct=$(awk -v a="$r44_noop" -v b="$r44_none" 'BEGIN { printf "%.1f", a / b * 100 }')
	n44_extra=$(v44_extra noop fwd); l44_extra=$(v44_extra lbd fwd); w44_extra=$(v44_extra lower fwd)
	n44_extra=${n44_extra#+}; l44_extra=${l44_extra#+}; w44_extra=${w44_extra#+}
	k44_ratio=$(awk -v l="$l44_extra" -v n="$n44_extra" 'BEGIN { printf "%.2f", (n > 0) ? l / n : 0 }')
	v44_kernel=$(awk '$1 == "kernel" { k = $2 } $1 == "guest:" && g == "" { g = $2; sub(",", "", g) } END { print (k != "") ? k : g }' "$v44")
	v44_nft=$(sed -n 's/^note nft //p' "$v44")
	b44=$(awk '$1 == "calibration" { printf "%.2f", $3 * $5 / 500000 }' "$v44")
fi
	# (bridge netfilter's setting, as the guest found it)
v44_brnf=$(sed -n 's/^note brnf //p' "$v44" 2>/dev/null)

# The mipsel 6.1 VM (bench/vm/run-mips.sh): RESULTS/vmmips.txt, missing or empty when it did not run.
vmm=$res/vmmips.txt
have_vmm=0; [ -s "$vmm" ] && grep -q '^fwd none ' "$vmm" && have_vmm=1
if [ $have_vmm -eq 1 ]; then
	vmm_rounds=$(awk '$1 == "fwd" && $2 == "none"' "$vmm" | wc -l)
	vmm_kernel=$(awk '$1 == "kernel" { k = $2 } $1 == "guest:" && g == "" { g = $2; sub(",", "", g) } END { print (k != "") ? k : g }' "$vmm")
	vmm_nft=$(sed -n 's/^note nft //p' "$vmm")
	bmm=$(awk '$1 == "calibration" { printf "%.2f", $3 * $5 / 500000 }' "$vmm")
fi

# The forwarded frames of one VM, per mode: rate, share of no module, instructions, rounds.
vm_modes_table() { # FILE
	local f=$1 m r all pct cost none
	none=$(frate "$f" none fwd)
	echo "| mode | forwarded frames/s (median) | of no module | guest instructions per frame | above no module | rounds |"
	echo "|---|---:|---:|---:|---:|---|"
	for m in $(fmodes "$f"); do
		r=$(frate "$f" $m fwd)
		all=$(awk -v m=$m '$1 == "fwd" && $2 == m { printf "%s%.0f", s, $4; s = ", " }' "$f")
		pct=$(awk -v a="$r" -v b="$none" 'BEGIN { printf "%.1f %%", a / b * 100 }')
		cost=$(awk -v a="$r" 'BEGIN { printf "%.0f", 1e9 / a }')
		echo "| $(mode_name $m) | $(printf '%.0f' "$r") | $pct | $cost | $(fextra "$f" $m fwd) | $all |"
	done
}
latency_line() { # FILE
	local f=$1 lat
	lat=$(awk '$1 == "latency_us" { print $2 }' "$f" | sort -n)
	if [ -z "$lat" ]; then
		printf '**SEND_PKT to report** was not measured on this kernel in this run.\n\n'
		return
	fi
	cat <<EOF
**SEND_PKT to report** on this kernel (the same veth loop and clock steps): median $(echo "$lat" | median) µs
(min $(echo "$lat" | head -1), max $(echo "$lat" | tail -1)) over $(echo "$lat" | grep -c . || true) requests, \
$(awk '$1 == "lost" { print $2 }' "$f") lost, of which the SEND_PKT send call took a median of \
$(awk '$1 == "latency_us" { print $4 }' "$f" | median) µs; opening and closing one packet socket from user space
takes a median of $(awk '$1 == "packet_socket_us" { print $2 }' "$f" | median) µs here.

EOF
}
# The targets against the lower bound, for one VM: lbd above it for a kind, and the worst of some kinds.
above_lower() { # FILE KIND...: "N kind" for the largest of lbd - lower among the kinds the file has
	local f=$1 k d best=- bk=
	shift
	for k in "$@"; do
		grep -q "^$k lower " "$f" || continue
		d=$(fextra "$f" lbd $k lower)
		if [ "$best" = - ] || [ "${d#+}" -gt "${best#+}" ]; then best=$d bk=$k; fi
	done
	echo "$best $bk"
}

{
	cat <<EOF
# Performance

What the module costs per frame, and what it costs a bridge, measured. Generated by \`make bench\`
(\`bench/run.sh\`) on $when; every figure below is from that one run.
$(sed -n 's/^note: //p' "$res/machine.txt" 2>/dev/null)

**Machine:** $cpu, $cores cores, $host_kernel; $compiler.

## The hooks, per frame (hosted kernel)

Each case runs one frame through \`hk::run_hook\`, the hosted kernel's registered-hook call path (the
devices looked up under their lock, a socket buffer filled with the frame, the hook list walked under its
lock, the hook state, the context checks). The
**floor** is a hook that does nothing, registered at the same point and given the same kind of frame:
what a case costs above the floor is what the module adds. Times are the median of 10 repetitions run in
random order (Google Benchmark); instructions are callgrind's counts per frame, for the whole path and for
the hook function alone (the module's own work, including the kernel services it calls).

| case | frame | ns/frame | × floor | ns above floor | instr./frame | × floor | instr. in the hook |
|---|---|---:|---:|---:|---:|---:|---:|
EOF
	awk -F'\t' 'NR == FNR { if (FNR > 1) { p[$1] = $2; h[$1] = $3 }; if ($1 == "floor") f = $2; next }
		FNR > 1 { printf "| `%s` | %s | %.1f | %.2f | %.1f | %.0f | %.2f | %.0f |\n",
			$1, $2, $3, $4, $5, p[$1], (f > 0 ? p[$1] / f : 0), h[$1] }' "$res/icount.tsv" "$res/hooks.tsv"
	cat <<EOF

![ns per frame per case against the floor](performance.png)

EOF
	if [ $have_vm -eq 1 ]; then
		cat <<EOF
## The kernel (VM)

Debian's kernel $vm_kernel in qemu with **software emulation (TCG)**, $vm_cpus virtual CPU, the guest's
clock counting instructions (\`-icount shift=0\`: one guest instruction is one nanosecond of guest time). A
rate measured in the guest is therefore a count of guest instructions per frame ($cost_none of them with no
module), nearly the same whatever the host's load (compare the rounds). pktgen puts 60-byte IPv4 frames
into the receive path of bridge port lan0 (\`xmit_mode netif_receive\`), and the bridge forwards them out
of lan1 (a veth pair each), meeting the pre-routing and post-routing hooks on the way. The modes,
alternating round by round ($vm_rounds rounds, median shown):

- **no module**;
- **do-nothing hooks**: a module of three hooks at lbd's points that accept every frame (\`bench/vm/noop\`):
  what netfilter itself costs once the points have a hook, the kernel's floor;
- **lower bound**: the same three hooks, each reading the frame's EtherType (through one 802.1Q tag, as
  lbd must) and comparing it with the probe's, and nothing else (\`bench/vm/lower\`): the least a module
  with lbd's hooks can cost, written as the kernel's own code would be (a compare for 0x8100, then one for
  0x9900);
- **lbd enabled**: lbd loaded, configured and enabled (the frames are not probes);
- **lbd disabled**: lbd loaded and configured, detection off;
- **nft rule**: instead of lbd, the nftables rule an integrator would write for the wireless filter, at
  bridge post-routing:

      oifname "ra*" ether type 0x9900 drop
      oifname "ra*" vlan type 0x9900 drop

Emulated x86 is not the MIPS access point: absolute rates mean nothing, only the ratios between the
modes of this one run do.

| mode | frames/s (median) | of no module | guest instructions per frame | above no module | rounds |
|---|---:|---:|---:|---:|---|
EOF
		for m in $vm_modes; do
			r=$(vm_rate $m)
			all=$(awk -v m=$m '$1 == "fwd" && $2 == m { printf "%s%s", s, $4; s = ", " }' "$res/vm.txt")
			pct=$(awk -v a="$r" -v b="$rate_none" 'BEGIN { printf "%.1f %%", a / b * 100 }')
			cost=$(awk -v a="$r" 'BEGIN { printf "%.0f", 1e9 / a }')
			extra=$(awk -v a="$r" -v b="$rate_none" 'BEGIN { printf "%+.0f", 1e9 / a - 1e9 / b }')
			echo "| $(mode_name $m) | $r | $pct | $cost | $extra | $all |"
		done
		cat <<EOF

![guest instructions per forwarded frame in each mode](performance-vm.png)
EOF
		if [ $have_kinds -eq 1 ]; then
			cat <<EOF

**Every kind of traffic.** More kinds of frames, in the same rounds: pktgen's frames tagged twice (802.1Q
in 802.1Q), forwarded lan0 to lan1 (the receive path takes the outer tag into metadata, so the hooks see
one tag inline, and the inner EtherType is IPv4); 60-byte 802.1Q-tagged IPv4 frames the device sends
itself through a packet socket on br0 (\`lbdperf send\`), which the bridge floods to its two ports, so
that each frame meets local-out and post-routing twice with its tag inline; and another device's frames of
the probe's EtherType forwarded lan0 to lan1 (from a packet socket on p0, lan0's veth peer: \`lbdperf
forward\`, 64 to a system call, so each also costs the system call and p0's transmit), which get past the
filter into the core, where the source address tells them apart. **lbd disabled** is lbd loaded and
configured with detection off. Guest instructions per frame (the first row) and what each mode adds:

EOF
			kinds_table "$res/vm.txt"
		fi
		cat <<EOF

**SEND_PKT to report** over a veth loop (a probe sent for the slot of lan2 comes back in on lan4; the
clock is stepped 11 s before each request so that each one is reported): median $lat_med µs (min $lat_min,
max $lat_max) over $lat_n requests, $lat_lost lost, in guest time. Of that, the SEND_PKT send call itself
took a median of $send_med µs (the module handles the request synchronously, inside that call). For
comparison, opening and closing one packet socket from user space takes a median of $sock_med µs here.

EOF
	fi
	if [ $have_vmm -eq 1 ]; then
		cat <<EOF
## Debian's mipsel kernel (6.1 MIPS VM)

Debian's mipsel Malta kernel $vmm_kernel (little-endian MIPS32r2) in \`qemu-system-mipsel -M malta\`, one
CPU (24Kf), with the modules built against its headers as \`make test-vm-mips\` builds them (unit 31:
a mainline kernel has no 48; \`bench/vm/run-mips.sh\`, the same guest script), in the same run as the
figures above. The guest's clock and its RTC count instructions as in the 4.4 VM below (the kernel's
delay-loop calibration: $bmm BogoMIPS). This kernel has pktgen, so the forwarded kinds are the x86 VM's;
bridge netfilter is a module here and is not loaded. There is no nft row: ${vmm_nft:-no nft in the guest}.
The modes alternate round by round ($vmm_rounds rounds, median shown).

EOF
		vm_modes_table "$vmm"
		echo
		kinds_table "$vmm"
		echo
		latency_line "$vmm"
	else
		echo "Debian's mipsel kernel (the 6.1 MIPS VM) is not in this run$(sed -n 's/^missing: /: /p' "$vmm" 2>/dev/null)."
		echo
	fi
	if [ $have_v44 -eq 1 ]; then
		cat <<EOF
## The device's kernel (4.4 MIPS VM)

The Linux $v44_kernel kit's kernel (little-endian MIPS32r2, Malta board, bridge netfilter built in) in
\`qemu-system-mipsel -M malta -cpu 24Kf\`, one CPU, with the modules built for it as for the device (unit
48; \`bench/vm/run-mips.sh -k\`, the same guest script), in the same run as the figures above. What
differs from the x86 VM:

- the guest's clock counts instructions as in the x86 VM (\`-icount shift=0\`), and so does its RTC
  (\`-rtc clock=vm\`): the Malta kernel calibrates its timer against the RTC, which on the host's clock
  under \`-icount\` gives a frequency about 70 times too low. The kernel's own delay-loop calibration,
  $b44 BogoMIPS (two instructions a turn of the MIPS delay loop), shows its nanoseconds are instructions
  here. The modes alternate round by round ($v44_rounds rounds, median shown);
- the kernel has no pktgen: the forwarded frames come from a packet socket on p0, lan0's veth peer
  (\`lbdperf forward\`, 64 to a system call), so each also costs the system call and p0's transmit. There
  is no QinQ kind (it needs pktgen);
- bridge netfilter is built into this kernel ($v44_brnf), and it takes every IPv4 frame at pre-routing
  ahead of the hooks of priority 0: lbd's pre-routing hook (and the do-nothing and lower-bound ones) never
  sees a forwarded IPv4 frame, which meets one hook call of lbd's, at post-routing, not two. The
  "not IP" kind (EtherType 0x88B5, the same frames otherwise) meets both, as every frame does on a
  kernel without bridge netfilter;
- there is no nft row: ${v44_nft:-no nft in the guest}.

Forwarded IPv4 frames, per mode:

EOF
		vm_modes_table "$v44"
		echo
		echo "Every kind (guest instructions per frame with no module, then what each mode adds):"
		echo
		kinds_table "$v44"
		echo
		latency_line "$v44"
	else
		if grep -q '^missing: ' "$v44" 2>/dev/null; then
			echo "The device's kernel (the 4.4 MIPS VM) is not in this run$(sed -n 's/^missing: /: /p' "$v44")."
		else
			echo "The device's kernel (the 4.4 MIPS VM) is not in this run: \`make bench LBD_K44=<the 4.4 kit>\` adds it."
		fi
		echo
	fi
	cat <<EOF
## Against the targets

| target | figure | result |
|---|---|---|
EOF
	# Judged on instruction counts: the hosted nanoseconds are noisy (shown for comparison).
	row nonprobe "non-probe frame, enabled: at most 1.5 × the floor" "worst case \`$nonprobe_irid\`: $nonprobe_irr × in instructions (time: $nonprobe_ratio × in \`$nonprobe_id\`)" "$(verdict "$nonprobe_irr" "<=" 1.5)"
	row foreign "foreign 0x9900 frame: at most 2 × the floor" "worst case \`$foreign_irid\`: $foreign_irr × in instructions (time: $foreign_ratio × in \`$foreign_id\`)" "$(verdict "$foreign_irr" "<=" 2)"
	row match "match of an own probe: under 100 ns" "\`pre_probe_suppressed\`: $match_above ns above the floor ($match_total ns with the hosted call path; $match_hook_ir instructions in \`lbd_hook\`)" "$(verdict "$match_above" "<" 100)"
	if [ $have_vm -eq 1 ]; then
		row kfloor "non-probe frame, enabled: at most 1.5 × the floor, against the kernel's floor (VM)" "lbd's hooks add $lbd_extra guest instructions to a forwarded frame, do-nothing hooks $noop_extra: $kfloor_ratio ×" "$(verdict "$kfloor_ratio" "<=" 1.5)"
		row fwd98 "forwarding with lbd enabled: at least 98 % of no module" "$lbd_pct % (do-nothing hooks alone: $noop_pct %)" "$(verdict "$lbd_pct" ">=" 98 points)"
		[ -z "$rate_nft" ] || [ "$rate_nft" = 0 ] || row nft "forwarding with lbd enabled: at least the nft rule's rate" "$lbd_vs_nft % of the nft rule's rate (the rule: $nft_pct % of no module)" "$(verdict "$lbd_vs_nft" ">=" 100)"
	fi
	# lbd against the lower bound (both read the EtherType through one 802.1Q tag), on every VM.
	lower_rows() { # ID_PREFIX VM_NAME FILE UNTAGGED_KINDS...
		local id=$1 vm=$2 f=$3 v k
		shift 3
		grep -q '^fwd lower ' "$f" || return 0
		read -r v k < <(above_lower "$f" "$@")
		row ${id}low "forwarded untagged: at most the lower bound + 2 guest instructions a frame ($vm)" "lbd's hooks $v against the lower bound ($(kind_name $k), the worst of the untagged kinds)" "$(verdict "${v#+}" "<=" 2 instructions)"
		for k in qinq sent; do
			grep -q "^$k lower " "$f" || continue
			v=$(fextra "$f" lbd $k lower)
			row ${id}low$k "$(kind_name $k): at most the lower bound + 20 guest instructions a frame ($vm)" "lbd's hooks $v against the lower bound" "$(verdict "${v#+}" "<=" 20 instructions)"
		done
	}
	[ $have_vm -eq 0 ] || lower_rows x86 "x86 VM" "$res/vm.txt" fwd
	[ $have_vmm -eq 0 ] || lower_rows mm "mipsel 6.1 VM" "$vmm" fwd
	[ $have_v44 -eq 0 ] || lower_rows k44 "4.4 MIPS VM" "$v44" fwd nonip
	if [ $have_v44 -eq 1 ]; then
		row k44floor "non-probe frame, enabled: at most 1.5 × the floor, against the kernel's floor (4.4 MIPS VM)" "lbd's hooks add $l44_extra guest instructions to a forwarded frame, do-nothing hooks $n44_extra, the lower bound $w44_extra: $k44_ratio ×" "$(verdict "$k44_ratio" "<=" 1.5)"
		row k44fwd98 "forwarding with lbd enabled: at least 98 % of no module (4.4 MIPS VM)" "$l44_pct % (do-nothing hooks alone: $n44_pct %)" "$(verdict "$l44_pct" ">=" 98 points)"
	fi
	cat "$(dirname "$0")/performance-notes.md"
	echo
	echo "## Targets missed, by how much, and what would close them"
	echo
	if [ ${#missed[@]} -eq 0 ]; then
		echo "Every target was met in this run."
	else
		echo "The targets the table above marks missed in this run:"
		echo
		for id in "${missed[@]}"; do why_missed "$id"; done
	fi
} > "$md"
