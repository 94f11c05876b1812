#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Writes the fuzzers' seed corpus: every control message type, well formed and broken, from privileged and
unprivileged sockets, and for the hooks a configured device with probes at every hook point.

The files are committed under tests/fuzz/corpus/; run this again after a change of either input format
(see the comments at the head of control_fuzzer.cpp and hooks_fuzzer.cpp).
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOCK_A, SOCK_B, SOCK_C = 0, 1, 2  # port ids 100, 200 (both CAP_NET_ADMIN) and 300 (without)

SET_UP, SET_AP_MAC, SET_LBD_PKT_INFO, SEND_PKT, LOOP_INFO, ENABLE_LBD, SET_MESH_IFNAME = range(7)
MAC = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
NAMES = [b"lan1", b"lan2", b"lan3", b"lan4", b"wan"]
MESH = b"ra1".ljust(16, b"\0") + b"apclii0".ljust(16, b"\0")


def token(slot):
    return bytes((slot * 16 + i) & 0xFF for i in range(16))


def table(names=NAMES, ifindexes=(1, 2, 3, 1, 2)):
    out = b""
    for slot, name in enumerate(names):
        out += name.ljust(16, b"\0")[:16] + struct.pack("<HH", ifindexes[slot], slot) + token(slot)
    return out


def nlmsg(msg_type, payload=b"", pid=0, length=None):
    if length is None:
        length = 16 + len(payload)
    return struct.pack("<IHHII", length, msg_type, 0, 0, pid) + payload


# ---- control fuzzer: [op][u16 length][bytes] per send; op 3 | (n << 2) changes the world ----

def send(sock, buf):
    return bytes([sock]) + struct.pack("<H", len(buf)) + buf


def lanmux(slot, pvid, count, vlans):
    return bytes([3 | (0 << 2), slot]) + struct.pack("<HbB", pvid, count, len(vlans)) + b"".join(
        struct.pack("<H", v) for v in vlans)


def adminnet(vid):
    return bytes([3 | (1 << 2)]) + struct.pack("<H", vid)


def socket_fault(count, err):
    return bytes([3 | (2 << 2), count, err])


def send_fault(count, result):
    return bytes([3 | (3 << 2), count, result & 0xFF])


RELOAD = bytes([3 | (4 << 2), 0])
RELOAD_HOOKS_FAIL = bytes([3 | (4 << 2), 1, 1])  # the second of the three hooks fails to register
RELOAD_SOCKET_FAIL = bytes([3 | (4 << 2), 2])
CLEAR_FAULTS = bytes([3 | (5 << 2)])

ROAD = (send(SOCK_A, nlmsg(SET_UP, pid=100)) + send(SOCK_A, nlmsg(SET_AP_MAC, MAC)) +
        send(SOCK_A, nlmsg(SET_LBD_PKT_INFO, table())) + send(SOCK_A, nlmsg(SET_MESH_IFNAME, MESH)) +
        send(SOCK_A, nlmsg(ENABLE_LBD, struct.pack("<i", 1))))


def control_seeds():
    s = {}
    s["set_up"] = send(SOCK_A, nlmsg(SET_UP, pid=100))
    s["set_up_pid0"] = send(SOCK_A, nlmsg(SET_UP, pid=0))
    s["set_up_other_socket"] = send(SOCK_A, nlmsg(SET_UP, pid=200))
    s["set_up_move"] = send(SOCK_A, nlmsg(SET_UP, pid=100)) + send(SOCK_B, nlmsg(SET_UP, pid=200))
    s["mac"] = send(SOCK_A, nlmsg(SET_AP_MAC, MAC))
    s["table"] = send(SOCK_A, nlmsg(SET_LBD_PKT_INFO, table()))
    s["enable"] = send(SOCK_A, nlmsg(ENABLE_LBD, struct.pack("<i", 2))) + send(
        SOCK_A, nlmsg(ENABLE_LBD, struct.pack("<i", 0)))
    s["mesh_16_chars"] = send(SOCK_A, nlmsg(SET_MESH_IFNAME, b"r" * 16 + b"apcli0123456789x"))
    s["mesh_replaced"] = send(SOCK_A, nlmsg(SET_MESH_IFNAME, b"rai0123456789ab\0" + b"apcli0123456789\0")) + send(
        SOCK_A, nlmsg(SET_MESH_IFNAME, MESH))
    for slot in (0, 2, 4, 5, 0xFFFF):
        s["send_slot_%d" % slot] = send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", slot)))
    for t in (LOOP_INFO, 7, 9, 0xFFFF):
        s["type_%d" % t] = send(SOCK_A, nlmsg(t, struct.pack("<HH", 2, 4)))
    for t, need in ((SET_AP_MAC, 6), (SET_LBD_PKT_INFO, 180), (SEND_PKT, 2), (ENABLE_LBD, 4),
                    (SET_MESH_IFNAME, 32)):
        s["short_payload_%d" % t] = send(SOCK_A, nlmsg(t, bytes(need - 1)))
    s["two_messages"] = send(SOCK_A, nlmsg(SET_AP_MAC, MAC) + nlmsg(ENABLE_LBD, struct.pack("<i", 1)))
    s["len_past_buffer"] = send(SOCK_A, nlmsg(SET_AP_MAC, MAC, length=40))
    s["len_one_past_buffer"] = send(SOCK_A, nlmsg(SET_AP_MAC, MAC, length=23))
    s["len_below_header"] = send(SOCK_A, nlmsg(SET_AP_MAC, MAC, length=15))
    s["short_buffer"] = send(SOCK_A, nlmsg(SET_UP, pid=100)[:15])
    s["empty_buffer"] = send(SOCK_A, b"")
    s["unprivileged"] = b"".join(send(SOCK_C, m) for m in (
        nlmsg(SET_UP, pid=300), nlmsg(SET_AP_MAC, MAC), nlmsg(SET_LBD_PKT_INFO, table()),
        nlmsg(SEND_PKT, struct.pack("<H", 1)), nlmsg(LOOP_INFO, bytes(4)), nlmsg(ENABLE_LBD, struct.pack("<i", 1)),
        nlmsg(SET_MESH_IFNAME, MESH)))
    s["road"] = ROAD + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 2)))
    s["vlans"] = (ROAD + lanmux(2, 0, 2, [20, 30]) + adminnet(1) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 2))) +
                  lanmux(1, 10, 9, [20, 30, 40, 50, 60, 70, 80, 90, 100]) +
                  send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 1))) +
                  lanmux(0, 0, -1, [5]) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 0))) +
                  lanmux(3, 0x1234, 1, [0xF00A]) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 3))))
    s["faults"] = (ROAD + socket_fault(1, 12) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 3))) +
                   send_fault(1, -5) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 3))) +
                   send_fault(2, 20) + adminnet(7) + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 4))) +
                   CLEAR_FAULTS + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 4))))
    s["failed_loads"] = ROAD + RELOAD_HOOKS_FAIL + send(SOCK_A, nlmsg(SET_AP_MAC, MAC)) + RELOAD_SOCKET_FAIL + send(
        SOCK_A, nlmsg(SET_UP, pid=100))
    s["reload"] = ROAD + RELOAD + send(SOCK_A, nlmsg(SEND_PKT, struct.pack("<H", 2))) + send(
        SOCK_B, nlmsg(SET_UP, pid=200))
    return s


# ---- hooks fuzzer: configuration prefix, then operations ----

PRE, OUT, POST = 0, 1, 2
# Devices, in the fuzzer's order: the table's names, the mesh names, then ra0 rai0 eth0 Ra0 (ra1 is the
# mesh access point already). Selector 0 = no device.
DEVICES = [b"lan1", b"lan2", b"lan3", b"lan4", b"wan", b"ra1", b"apclii0", b"ra0", b"rai0", b"eth0", b"Ra0"]


def dev(name):
    return DEVICES.index(name) + 1


def config(flags=0x1F, enable=1, clock=1000):
    return (bytes([flags]) + MAC + table() + MESH + struct.pack("<i", enable) + struct.pack("<I", clock))


def probe(hook, device, slot, tagged=False, vlan=0, linear=0, length=0, patches=()):
    form = (2 if tagged else 1) | (slot << 2) | (len(patches) << 5)
    out = bytes([hook, device, linear, form, length])
    if tagged:
        out += struct.pack("<H", vlan)
    for at, xor in patches:
        out += bytes([at, xor])
    return out


def raw(hook, device, frame, linear=0):
    return bytes([hook, device, linear, 0, len(frame)]) + frame


def double_tagged(hook, device, slot, vlan=5, linear=0):
    return bytes([hook, device, linear, 3 | (slot << 2), 0]) + struct.pack("<H", vlan)


def received(device, slot, tagged=False, vlan=0, linear=0, frags=(0, 0), patches=()):
    """A probe arriving from the wire on a port, in a buffer of a linear head and fragments of the given sizes
    (the receive path: an outer tag goes to metadata)."""
    return bytes([8, device - 1, linear, frags[0] | frags[1] << 4]) + probe(PRE, 0, slot, tagged, vlan, patches=patches)[3:]


def clock(seconds):
    return bytes([3, seconds & 0xFF])


def alloc_fault(count):
    return bytes([3 | (31 << 3), count - 1])


def hooks_seeds():
    s = {}
    s["loop_2_4"] = config() + probe(PRE, dev(b"lan4"), 2) + clock(3) + probe(PRE, dev(b"lan4"), 2) + clock(7) + probe(
        PRE, dev(b"lan4"), 2) + probe(PRE, dev(b"lan2"), 4)
    s["no_buffer"] = config() + alloc_fault(1) + probe(PRE, dev(b"lan4"), 2) + probe(PRE, dev(b"lan3"), 2) + clock(
        10) + probe(PRE, dev(b"lan4"), 2)
    s["interval_edge"] = config() + probe(PRE, dev(b"lan3"), 1) + clock(9) + probe(PRE, dev(b"lan3"), 1) + clock(
        1) + probe(PRE, dev(b"lan3"), 1)
    s["mac_last_byte"] = config() + probe(PRE, dev(b"lan3"), 1, patches=[(11, 1)]) + probe(
        OUT, dev(b"lan3"), 1, patches=[(11, 1)]) + probe(OUT, dev(b"lan2"), 1, patches=[(11, 1)])
    # portIndex fields that are not their slot numbers: lan1 is port 3, lan2 port 7.
    odd = bytearray(table())
    odd[18:20] = struct.pack("<H", 3)
    odd[36 + 18:36 + 20] = struct.pack("<H", 7)
    s["port_index_not_slot"] = bytes([0x1F]) + MAC + bytes(odd) + MESH + struct.pack("<iI", 1, 1000) + probe(
        PRE, dev(b"lan1"), 0) + probe(PRE, dev(b"lan2"), 0) + probe(OUT, dev(b"lan1"), 0) + probe(
        OUT, dev(b"lan1"), 3)
    s["same_port_and_unknown"] = config() + probe(PRE, dev(b"lan1"), 1) + probe(PRE, dev(b"eth0"), 1) + probe(
        PRE, 0, 1) + probe(PRE, dev(b"lan3"), 6)
    s["no_daemon"] = config(flags=0x1E) + probe(PRE, dev(b"lan3"), 0) + probe(PRE, dev(b"lan3"), 0)
    s["disabled"] = config(enable=0) + probe(PRE, dev(b"lan4"), 2) + probe(OUT, dev(b"lan1"), 2) + probe(
        POST, dev(b"ra0"), 2)
    s["early_clock"] = config(clock=3) + probe(PRE, dev(b"lan4"), 2) + clock(7) + probe(PRE, dev(b"lan4"), 2)
    s["clock_back"] = config() + probe(PRE, dev(b"lan4"), 2) + bytes([3 | (20 << 3), 0x80]) + probe(
        PRE, dev(b"lan4"), 2)
    s["tagged"] = config() + probe(PRE, dev(b"lan2"), 3, tagged=True, vlan=0x123) + probe(
        OUT, dev(b"lan3"), 3, tagged=True, vlan=10) + probe(OUT, dev(b"lan4"), 3, tagged=True, vlan=10) + \
        double_tagged(PRE, dev(b"lan2"), 1) + double_tagged(OUT, dev(b"lan3"), 1) + double_tagged(POST, dev(b"ra0"), 1) + \
        double_tagged(POST, dev(b"ra0"), 1, linear=16)  # the inner tag outside the linear data: the core judges it
    s["short_and_paged"] = config() + probe(PRE, dev(b"lan2"), 1, length=39) + probe(
        PRE, dev(b"lan2"), 1, linear=39) + probe(PRE, dev(b"lan2"), 1, linear=40) + probe(
        PRE, dev(b"lan2"), 1, tagged=True, linear=43) + probe(PRE, dev(b"lan2"), 1, length=13) + probe(
        POST, dev(b"ra0"), 1, tagged=True, length=17) + probe(POST, dev(b"ra0"), 1, tagged=True, length=18)
    s["wrong_token_and_mac"] = config() + probe(PRE, dev(b"lan2"), 1, patches=[(30, 1)]) + probe(
        PRE, dev(b"lan2"), 1, patches=[(6, 0x80)]) + probe(OUT, dev(b"lan3"), 1, patches=[(39, 0xFF)])
    s["egress"] = config() + b"".join(probe(OUT, d, 1) for d in range(0, len(DEVICES) + 1)) + b"".join(
        probe(POST, d, 0) for d in range(0, len(DEVICES) + 1))
    s["foreign_9900"] = config() + raw(POST, dev(b"ra0"), bytes(12) + b"\x99\x00" + bytes(4)) + raw(
        POST, dev(b"ra1"), bytes(12) + b"\x99\x00") + raw(POST, dev(b"Ra0"), bytes(12) + b"\x99\x00") + raw(
        POST, dev(b"ra0"), bytes(12) + b"\x81\x00\x00\x05\x99\x00") + raw(POST, dev(b"ra0"), bytes(12) + b"\x08\x00")
    s["reconfigure"] = config() + probe(PRE, dev(b"lan4"), 2) + bytes([4, 2]) + NAMES[2].ljust(16, b"\0") + \
        struct.pack("<HH", 3, 2) + bytes(16) + probe(PRE, dev(b"lan1"), 2) + bytes([6]) + bytes(6) + \
        probe(PRE, dev(b"lan1"), 2) + bytes([7]) + bytes(32) + probe(POST, dev(b"ra1"), 2) + \
        bytes([5]) + struct.pack("<i", 0) + probe(OUT, dev(b"lan1"), 2)
    # From the wire: a tagged probe of slot 2 back on lan4 (reported, flooded with its tag to every other
    # port but the plain radio ra0), the same untagged 10 s later in a 14-byte head and fragments of 1, 1
    # and the rest, a twice-tagged one (the inner tag stays in the frame), a tagged probe of slot 4 on lan2
    # whose tag lies in the fragments, and a foreign 0x9900 frame.
    s["receive_path"] = config() + received(dev(b"lan4"), 2, tagged=True, vlan=7) + clock(10) + received(
        dev(b"lan4"), 2, linear=14, frags=(1, 1)) + clock(10) + bytes([8, dev(b"lan4") - 1, 0, 0, 3 | (2 << 2), 0]) + \
        struct.pack("<H", 9) + received(dev(b"lan2"), 4, tagged=True, vlan=0xFFF, linear=14, frags=(3, 2)) + \
        bytes([8, dev(b"eth0") - 1, 0, 0, 0, 20]) + MAC + MAC + b"\x99\x00\x00\x01\x02\x03\x04\x05"
    s["unconfigured"] = bytes(1 + 6 + 180 + 32 + 4 + 4) + probe(PRE, 0, 0) + raw(PRE, 0, bytes(40))
    return s


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
    print("%s: %d seeds" % (path, len(seeds)), file=sys.stderr)


if __name__ == "__main__":
    write("control", control_seeds())
    write("hooks", hooks_seeds())
