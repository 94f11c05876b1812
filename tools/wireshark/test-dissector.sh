#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The dissector against a capture the simulator wrote: port 1's four probes of the vlan-loop scenario
# (untagged, then behind 802.1Q tags 1, 20 and 30), decoded field by field by tshark; and against frames
# written here that carry the EtherType but are not probes as they stand (two tags, an
# 802.1ad tag, a short payload), each marked with its reason.
#
#   tools/wireshark/test-dissector.sh LBD_SIM
set -euo pipefail

sim=${1:?usage: test-dissector.sh path/to/lbd-sim}
here=$(cd "$(dirname "$0")" && pwd)
scenario=$here/../lbd-sim/scenarios/vlan-loop.yaml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
check() { # name expected actual
    if [ "$2" == "$3" ]; then
        echo "ok   $1"; passed=$((passed + 1))
    else
        echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failed=$((failed + 1))
    fi
}

"$sim" --max-frames 0 --pcap "$work/vlan.pcap" "$scenario" >/dev/null
fields() { # capture, then tshark options
    local cap=$1; shift
    tshark -r "$cap" "$@" -T fields -E separator=, -e vlan.id -e lbd.reserved -e lbd.devmac -e lbd.slot \
        -e lbd.token -e _ws.col.Info 2>/dev/null | head -n 4
}

# The scenario's port 1 token is the simulator's default for slot 1: a0 + 0x11 + 7*i, byte i.
token=b1b8bfc6cdd4dbe2e9f0f7fe050c131a
expected=""
for vid in "" 1 20 30; do
    expected+="$vid,0x0000,02:11:22:33:44:55,1,$token,lbd probe for slot 1 from 02:11:22:33:44:55"$'\n'
done
check "eth1's probes: untagged and behind tags 1, 20, 30, every field decoded" \
    "${expected%$'\n'}" "$(fields "$work/vlan-eth1.pcap" -X "lua_script:$here/lbd.lua")"

# Only the VLAN-30 probe crossed the VLAN-aware switch to port 3.
check "eth3 saw only the VLAN-30 probe" "30,1" \
    "$(tshark -r "$work/vlan-eth3.pcap" -X "lua_script:$here/lbd.lua" -Y 'lbd' -T fields -E separator=, \
        -e vlan.id -e lbd.slot 2>/dev/null | sort -u)"

# The display filter works on the fields, and without the script tshark knows none of them.
check "filter lbd.slot == 1 && vlan.id == 20 finds one frame" "1" \
    "$(tshark -r "$work/vlan-eth1.pcap" -X "lua_script:$here/lbd.lua" -Y 'lbd.slot == 1 && vlan.id == 20' \
        -T fields -e frame.number 2>/dev/null | wc -l | tr -d ' ')"
if tshark -r "$work/vlan-eth1.pcap" -Y lbd >/dev/null 2>&1; then known=yes; else known=no; fi
check "without the script tshark knows no lbd protocol" "no" "$known"

# The name of the EtherType, which the Ethernet layer does not know, is in the lbd layer.
check "the lbd layer names EtherType 0x9900" "    [EtherType: lbd loop-detection probe (0x9900)]" \
    "$(tshark -n -r "$work/vlan-eth1.pcap" -X "lua_script:$here/lbd.lua" -V -c 1 2>/dev/null | grep -F '[EtherType:')"

# Frames of the EtherType that are not probes as they stand: each is marked, with the reason.
# Written here byte by byte: an untagged probe, one behind two 802.1Q tags, one behind an 802.1ad tag, one
# behind a single tag, and one whose payload is 20 bytes.
python3 - "$work/crafted.pcap" <<'PY'
import struct, sys
mac = bytes.fromhex("021122334455")
payload = bytes(2) + mac + struct.pack(">H", 1) + bytes(range(16))
head = b"\xff" * 6 + mac
def tag(tpid, vid): return struct.pack(">HH", tpid, vid)
frames = [
    head + struct.pack(">H", 0x9900) + payload,
    head + tag(0x8100, 10) + tag(0x8100, 20) + struct.pack(">H", 0x9900) + payload,
    head + tag(0x88a8, 10) + struct.pack(">H", 0x9900) + payload,
    head + tag(0x8100, 30) + struct.pack(">H", 0x9900) + payload,
    head + struct.pack(">H", 0x9900) + payload[:20],
]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i, fr in enumerate(frames):
        f.write(struct.pack("<IIII", 100, i, len(fr), len(fr)) + fr)
PY
check "frames that are not probes as they stand are marked, with the reason" \
"1,lbd probe for slot 1 from 02:11:22:33:44:55
0,lbd: not a probe as it stands: 2 VLAN tags (the module looks through one; a port that receives it takes the outer one off first) (slot 1 from 02:11:22:33:44:55)
0,lbd: not a probe as it stands: outer tag 0x88a8 (the module looks through 802.1Q only; a port that receives it takes this tag off first) (slot 1 from 02:11:22:33:44:55)
1,lbd probe for slot 1 from 02:11:22:33:44:55
0,lbd: not a probe as it stands: 20 bytes of payload, not 26" \
    "$(tshark -n -r "$work/crafted.pcap" -X "lua_script:$here/lbd.lua" -T fields -E separator=, -e lbd.probe \
        -e _ws.col.Info 2>/dev/null)"
check "filter lbd.probe == 0 finds the three" "2 3 5" \
    "$(tshark -n -r "$work/crafted.pcap" -X "lua_script:$here/lbd.lua" -Y 'lbd.probe == 0' -T fields \
        -e frame.number 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
