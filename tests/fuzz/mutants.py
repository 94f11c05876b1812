#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Checks that the fuzzers catch real faults: builds each fuzzer against copies of the module core with one
planted fault each, and runs the seeds and then a short fuzz on every copy. A fault the fuzzer does not
report within the time is a hole in its invariants.

    tests/fuzz/mutants.py [-b build/fuzz] [-t SECONDS] [-j JOBS]

Needs a configured and built fuzz build (make build-fuzz). Prints one line per fault and a closing
"mutants: N passed, N failed" line (passed = the fault was caught); exits non-zero when one survived.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from planted import CORE, ROOT, hosted_with, plant  # noqa: E402

# (fuzzer, what the fault is, text in lbd_core.cpp, replacement)
MUTANTS = [
    ("control", "no capability check",
     "if (!lbdk_netlink_capable_net_admin(pSkb)) {\n        lbdk_count(LBD_CNT_CTL_NO_CAP);\n        return;\n    }", ""),
    ("control", "nlmsg_len may exceed the buffer by one",
     "nlmsgLen > skbLen)", "nlmsgLen > skbLen + 1)"),
    ("control", "payload may be one byte short",
     "if (payloadLen < lbd_payload_len(nlmsgType)) {", "if (payloadLen + 1 < lbd_payload_len(nlmsgType)) {"),
    ("control", "SET_UP takes any port id",
     "if (nlmsgPid != 0 && nlmsgPid != senderPid) {", "if (nlmsgPid != 0 && nlmsgPid == 1) {"),
    ("control", "mesh names keep 16 characters",
     "i < LBD_IFNAMSIZ - 1 && pSrc[i]", "i < LBD_IFNAMSIZ && pSrc[i]"),
    ("control", "SET_MESH_IFNAME does not clear the old names",
     "__builtin_memset(&mesh, 0, sizeof(mesh));\n        lbd_copy_ifname",
     "__builtin_memcpy(&mesh, &g_mesh_ifname, sizeof(mesh));\n        lbd_copy_ifname"),
    ("control", "tagged count not clamped to the list",
     "if (count > LBD_TAGGED_VLAN_MAX)\n        count = LBD_TAGGED_VLAN_MAX;", ""),
    ("control", "VLAN ID not masked to 12 bits",
     "static_cast<unsigned short>(vlanid & 0x0FFF)", "static_cast<unsigned short>(vlanid & 0xFFFF)"),
    ("control", "management VLAN also sent on a port with a PVID",
     "        lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, pvid);\n    }",
     "        lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, pvid);\n"
     "        if (adminnet_get_vid())\n            lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, 1);\n    }"),
    ("control", "slot 5 accepted",
     "if (slot >= LBD_PORT_NUM) {\n            lbdk_count", "if (slot > LBD_PORT_NUM) {\n            lbdk_count"),
    ("control", "a failed control socket leaves the hooks registered",
     "lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);\n        return -1;", "return -1;"),
    ("hooks", "no line for a report without a buffer",
     'LBD_ERROR("pSkb is NULL.");', ""),
    ("hooks", "interval of 9 seconds",
     "if (now - last < LBD_REPORT_INTERVAL ||", "if (now - last < LBD_REPORT_INTERVAL - 1 ||"),
    ("hooks", "only one order of the pair stamped",
     "__atomic_store_n(&l_timestamp[hi][lo], now, __ATOMIC_RELAXED);", ""),
    ("hooks", "source MAC compared over 5 bytes",
     "if (!lbd_cfg_equal(l_ourMac, pEthHdr + LBD_MAC_LEN, LBD_MAC_LEN))",
     "if (!lbd_cfg_equal(l_ourMac, pEthHdr + LBD_MAC_LEN, LBD_MAC_LEN - 1))"),
    ("hooks", "token compared over 15 bytes",
     "pLbdData + __builtin_offsetof(LBD_PACKET_DATA, hmac), LBD_HMAC_LEN))",
     "pLbdData + __builtin_offsetof(LBD_PACKET_DATA, hmac), LBD_HMAC_LEN - 1))"),
    ("hooks", "payload may reach one byte past the linear data",
     "if (len < hdrLen - LBD_ETH_HLEN + sizeof(LBD_PACKET_DATA))",
     "if (len < hdrLen - LBD_ETH_HLEN + sizeof(LBD_PACKET_DATA) - 1)"),
    ("hooks", "local-out lets a probe out of an interface in no record",
     "|| ports.rxPortIndex == ports.txPortIndex)",
     "|| ports.rxPortIndex == ports.txPortIndex || ports.rxPortIndex == LBD_NO_PORT)"),
    ("hooks", "wireless test against the mesh station name",
     "lbd_cfg_name_equal(pIntfName, g_mesh_ifname.meshApName) ? LBD_IF_TYPE_MESH : LBD_IF_TYPE_WIRELESS",
     "lbd_cfg_name_equal(pIntfName, g_mesh_ifname.meshStaName) ? LBD_IF_TYPE_MESH : LBD_IF_TYPE_WIRELESS"),
    ("hooks", "receive port taken from the slot, not the record's portIndex",
     "return lbd_cfg_load16(&l_pktInfo[slot].portIndex);", "return static_cast<unsigned short>(slot);"),
    ("hooks", "pre-routing ignores the enable flag",
     "extern \"C\" unsigned int lbd_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)\n{\n"
     "    (void)skb;\n    (void)state;\n    if (!lbd_relaxed_load(&l_lbdEnable))\n        return LBDK_NF_ACCEPT;\n",
     "extern \"C\" unsigned int lbd_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)\n{\n"
     "    (void)skb;\n    (void)state;\n"),
    ("hooks", "post-routing looks through two tags",
     "    *pHdrLen = LBD_VLAN_ETH_HLEN;\n    return lbd_get_be16(pEthHdr + 16);",
     "    *pHdrLen = LBD_VLAN_ETH_HLEN;\n    if (lbd_get_be16(pEthHdr + 16) == LBD_ETH_P_8021Q && len >= 8)\n"
     "        return lbd_get_be16(pEthHdr + 20);\n    return lbd_get_be16(pEthHdr + 16);"),
    ("control", "a refused SET_UP counted as a bad slot",
     "            lbdk_count(LBD_CNT_CTL_BAD_PID);", "            lbdk_count(LBD_CNT_CTL_BAD_SLOT);"),
    ("hooks", "a report without a buffer counted as one without a daemon",
     "        lbdk_count(LBD_CNT_REPORT_LOST_OTHER);\n        LBD_ERROR(\"pSkb is NULL.\");",
     "        lbdk_count(LBD_CNT_REPORT_LOST_NO_DAEMON);\n        LBD_ERROR(\"pSkb is NULL.\");"),
    ("hooks", "a probe held to its port not counted", "    lbdk_count(LBD_CNT_HELD_TO_PORT);\n", "\n"),
]

CXXFLAGS = ["-DLBD_HOSTED=1", "-I" + os.path.join(ROOT, "kernel_modules", "lbd_core"), "-O1", "-g",
            "-fsanitize=fuzzer-no-link", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
            "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics", "-fno-use-cxa-atexit",
            "-nostdinc++", "-std=gnu++17"]


def first_complaint(log):
    for line in log.splitlines():
        if "invariant violated" in line or "ERROR: " in line or "runtime error" in line:
            return line.strip()[:150]
    return "(no message)"


def run(build, seconds, index, mutant, tmp):
    fuzzer, what, old, new = mutant
    source = open(CORE).read()
    planted = plant(source, old, new)
    if planted is None:
        return index, False, "the planted change no longer applies to lbd_core.cpp"
    d = os.path.join(tmp, "m%02d" % index)
    os.makedirs(os.path.join(d, "corpus"))
    with open(os.path.join(d, "core.cpp"), "w") as f:
        f.write(planted)
    obj = os.path.join(build, "tests", "fuzz", "CMakeFiles", "lbd_fuzz_%s.dir" % fuzzer, "%s_fuzzer.cpp.o" % fuzzer)
    hosted = os.path.join(d, "liblbd_hosted.a")
    binary = os.path.join(d, "fuzz")
    try:
        subprocess.run(["clang++-14"] + CXXFLAGS + ["-c", os.path.join(d, "core.cpp"), "-o", os.path.join(d, "core.o")],
                       check=True, capture_output=True)
        hosted_with(os.path.join(d, "core.o"), os.path.join(build, "hosted", "liblbd_hosted.a"), hosted)
        subprocess.run(["clang++-14", "-fsanitize=address,undefined", "-fsanitize=fuzzer", obj, "-o", binary,
                        hosted], check=True, capture_output=True)
    except subprocess.CalledProcessError as e:
        return index, False, "build failed: " + e.stderr.decode(errors="replace")[:200]
    seeds = os.path.join(ROOT, "tests", "fuzz", "corpus", fuzzer)
    r = subprocess.run([binary, "-runs=0", "-artifact_prefix=" + d + "/", seeds], capture_output=True, text=True,
                       errors="replace")
    if r.returncode != 0:
        return index, True, "caught by the seeds: " + first_complaint(r.stderr)
    r = subprocess.run([binary, "-max_total_time=%d" % seconds, "-max_len=4096",
                        "-artifact_prefix=" + d + "/", os.path.join(d, "corpus"), seeds],
                       capture_output=True, text=True, errors="replace")
    if r.returncode != 0:
        return index, True, "caught by fuzzing: " + first_complaint(r.stderr)
    return index, False, "SURVIVED %d s of fuzzing" % seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-b", "--build", default=os.path.join(ROOT, "build", "fuzz"))
    ap.add_argument("-t", "--seconds", type=int, default=60)
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run, args.build, args.seconds, i, m, tmp) for i, m in enumerate(MUTANTS)]
        for fut in concurrent.futures.as_completed(futures):
            i, caught, how = fut.result()
            results[i] = (caught, how)
    for i, (fuzzer, what, _, _) in enumerate(MUTANTS):
        caught, how = results[i]
        print("%-8s %-60s %s" % (fuzzer, what, how))
    passed = sum(1 for c, _ in results.values() if c)
    print("mutants: %d passed, %d failed" % (passed, len(MUTANTS) - passed))
    return 0 if passed == len(MUTANTS) else 1


if __name__ == "__main__":
    sys.exit(main())
