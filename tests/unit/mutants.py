#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Checks that the unit tests catch real faults: plants one fault at a time in a copy of the module core,
relinks lbd_unit_tests against it (the test objects and the hosted kernel are the build's own), and runs
it. A fault that no test reports is a hole in the tests.

    tests/unit/mutants.py [-b build/asan] [-j JOBS] [-k WORD]

Needs a configured and built build directory (make build-asan, or build-tsan to see the races of the
concurrency tests). Uses the faults of tests/fuzz/mutants.py too, when it is there. Prints one line per
fault and a closing "mutants: N passed, N failed" line (passed = the fault was caught); exits non-zero
when one survived. Every fault is caught on every run: the concurrency faults through interleavings the
tests choose (hk::at), and through the concurrency tests' real races besides.
"""
import argparse
import concurrent.futures
import importlib.util
import json
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from planted import CORE, ROOT, hosted_with, plant  # noqa: E402

# (what the fault is, text in lbd_core.cpp, replacement)
MUTANTS = [
    ("configuration written outside the write section",
     "    lbdk_cfg_write_begin();\n    for (lbdk_size_t i = 0; i < n; i++)\n"
     "        __atomic_store_n(&pTo[i], pFrom[i], __ATOMIC_RELAXED);\n    lbdk_cfg_write_end();",
     "    for (lbdk_size_t i = 0; i < n; i++)\n        __atomic_store_n(&pTo[i], pFrom[i], __ATOMIC_RELAXED);"),
    ("probe hooks read without retrying",
     "lbd_find_port_index_by_name(pDevName);\n    } while (lbdk_cfg_read_retry(seq));",
     "lbd_find_port_index_by_name(pDevName);\n    } while (0 && lbdk_cfg_read_retry(seq));"),
    ("hooks' port lookup outside the read section",
     "        pPorts->rxPortIndex = pPorts->txPortIndex == LBD_NO_PORT ? LBD_NO_PORT : lbd_find_port_index_by_name(pDevName);\n"
     "    } while (lbdk_cfg_read_retry(seq));",
     "    } while (lbdk_cfg_read_retry(seq));\n"
     "    pPorts->rxPortIndex = pPorts->txPortIndex == LBD_NO_PORT ? LBD_NO_PORT : lbd_find_port_index_by_name(pDevName);"),
    ("send_lbd's record copied without retrying",
     "            pPortBytes[i] = lbd_relaxed_load(&pCfgBytes[i]);\n    } while (lbdk_cfg_read_retry(seq));",
     "            pPortBytes[i] = lbd_relaxed_load(&pCfgBytes[i]);\n    } while (0 && lbdk_cfg_read_retry(seq));"),
    ("probe's MAC and token read without retrying",
     "            pLbdData->hmac[i] = lbd_relaxed_load(&l_pktInfo[portIndex].hmac[i]);\n    } while (lbdk_cfg_read_retry(seq));",
     "            pLbdData->hmac[i] = lbd_relaxed_load(&l_pktInfo[portIndex].hmac[i]);\n"
     "    } while (0 && lbdk_cfg_read_retry(seq));"),
    ("test-and-stamp without compare-and-swap",
     " || !lbdk_cmpxchg_ulong(&l_timestamp[lo][hi], last, now)) {",
     " || (__atomic_store_n(&l_timestamp[lo][hi], now, __ATOMIC_RELAXED), false)) {"),
    ("packet socket not released", "    lbdk_sock_release(sock);\n}", "}"),
    ("post-routing reads without retrying",
     "        ifType = lbd_get_if_type(pOutName);\n    } while (lbdk_cfg_read_retry(seq));",
     "        ifType = lbd_get_if_type(pOutName);\n    } while (0 && lbdk_cfg_read_retry(seq));"),
    ("unload does not wait for hooks still running",
     "    lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);\n    lbdk_synchronize_net();",
     "    lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);"),
    ("packet socket created on the sender's credentials",
     "        const struct cred *pSenderCreds = lbdk_override_creds(pKernelCreds);\n"
     "        err = lbdk_packet_socket_create(protocol, &sock);\n        lbdk_revert_creds(pSenderCreds);\n",
     "        err = lbdk_packet_socket_create(protocol, &sock);\n"),
    ("sender's credentials not restored after the socket",
     "        lbdk_revert_creds(pSenderCreds);\n", "\n"),
    # The order that was right while override_creds took a reference of its own (up to 6.13).
    ("kernel's credentials put while the task runs on them",
     "        const struct cred *pSenderCreds = lbdk_override_creds(pKernelCreds);\n"
     "        err = lbdk_packet_socket_create(protocol, &sock);\n"
     "        lbdk_revert_creds(pSenderCreds);\n        lbdk_put_cred(pKernelCreds);\n",
     "        const struct cred *pSenderCreds = lbdk_override_creds(pKernelCreds);\n"
     "        lbdk_put_cred(pKernelCreds);\n"
     "        err = lbdk_packet_socket_create(protocol, &sock);\n"
     "        lbdk_revert_creds(pSenderCreds);\n"),
    ("kernel's credentials never put", "        lbdk_put_cred(pKernelCreds);\n", "\n"),
    ("tagged frames sent with sll_protocol 0x9900",
     "    lbd_put_be16(&pAddr->sll_protocol, LBD_ETH_P_8021Q);", ""),
    ("report pair swapped",
     "        lbd_send_message_to_user(reinterpret_cast<char *>(&ports), sizeof(ports), LBD_NL_MSG_TYPE_LOOP_INFO);",
     "        { LBD_PORTS t_ = {ports.rxPortIndex, ports.txPortIndex};"
     " lbd_send_message_to_user(reinterpret_cast<char *>(&t_), sizeof(t_), LBD_NL_MSG_TYPE_LOOP_INFO); }"),
    ("report size not rounded to 4",
     "unsigned int msgSize = (kNlmsgHdrLen + len + 3u) & ~3u;", "unsigned int msgSize = kNlmsgHdrLen + len + 4u;"),
    ("SET_AP_MAC copies 5 bytes",
     "lbd_cfg_write(l_ourMac, pPayload, sizeof(l_ourMac));", "lbd_cfg_write(l_ourMac, pPayload, sizeof(l_ourMac) - 1);"),
    ("table copied from 4 bytes early",
     "lbd_cfg_write(l_pktInfo, pPayload, sizeof(l_pktInfo));", "lbd_cfg_write(l_pktInfo, pPayload - 4, sizeof(l_pktInfo));"),
    ("enable flag read as one byte",
     "        __builtin_memcpy(&enable, pPayload, sizeof(enable));", "        enable = pPayload[0];"),
    ("a port in no record taken as port 0",
     "    if (tx >= LBD_PORT_NUM || rx >= LBD_PORT_NUM)\n        return 0;",
     "    if (tx >= LBD_PORT_NUM)\n        return 0;\n    if (rx >= LBD_PORT_NUM)\n        rx = 0;"),
    ("no untagged probe without a PVID", "        send_one_lbd_pkt(sock, &addr, &pkt, sizeof(pkt));\n", "\n"),
    ("tagged list not zeroed",
     "unsigned short vlanList[LBD_TAGGED_VLAN_MAX] = {};",
     "unsigned short vlanList[LBD_TAGGED_VLAN_MAX];\n    __builtin_memset(vlanList, 0x11, sizeof(vlanList));"),
    ("post-routing ignores the enable flag",
     "lbd_post_routing_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)\n{\n"
     "    (void)skb;\n    (void)state;\n    if (!lbd_relaxed_load(&l_lbdEnable))\n        return LBDK_NF_ACCEPT;",
     "lbd_post_routing_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)\n{\n"
     "    (void)skb;\n    (void)state;"),
    ("mesh names not cleared at load",
     "    lbd_cfg_write(&g_mesh_ifname, &noMeshNames, sizeof(g_mesh_ifname));\n", "    (void)noMeshNames;\n"),
    ("hooks left registered when the socket fails",
     "        LBD_ERROR(\"create netlink socket fail\");\n        lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);",
     "        LBD_ERROR(\"create netlink socket fail\");"),
    ("slot read in host order",
     "unsigned short slot = lbd_get_be16(pLbdData + __builtin_offsetof(LBD_PACKET_DATA, index));",
     "unsigned short slot;\n    __builtin_memcpy(&slot, pLbdData + __builtin_offsetof(LBD_PACKET_DATA, index), 2);"),
    ("a report lost to a full queue counted as a gone socket",
     "    else if (ret == -LBDK_EAGAIN)\n        lbdk_count(LBD_CNT_REPORT_LOST_FULL);",
     "    else if (ret == -LBDK_EAGAIN)\n        lbdk_count(LBD_CNT_REPORT_LOST_GONE);"),
    ("every frame the core is handed counted as foreign",
     "    } else if (lbd_probe_type(pFrame->eth, pFrame->len)) {\n        lbdk_count(LBD_CNT_FOREIGN);",
     "    } else {\n        lbdk_count(LBD_CNT_FOREIGN);"),
    ("own probes counted by the port they came in by",
     "LBD_CNT_PROBE_SEEN_0 + ports.txPortIndex)",
     "LBD_CNT_PROBE_SEEN_0 + (ports.rxPortIndex < LBD_PORT_NUM ? ports.rxPortIndex : ports.txPortIndex))"),
    ("a held report not counted",
     "        lbdk_count(LBD_CNT_REPORT_HELD);\n", "\n"),
]


def fuzz_mutants():
    path = os.path.join(ROOT, "tests", "fuzz", "mutants.py")
    if not os.path.exists(path):
        return []
    found = importlib.util.spec_from_file_location("fuzz_mutants", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return [(what, old, new) for _, what, old, new in getattr(module, "MUTANTS", [])]


def run(build, index, mutant, tmp):
    what, old, new = mutant
    source = open(CORE).read()
    planted = plant(source, old, new)
    if planted is None:
        return index, False, "the planted change no longer applies to lbd_core.cpp"
    d = os.path.join(tmp, "m%02d" % index)
    os.makedirs(d)
    with open(os.path.join(d, "core.cpp"), "w") as f:
        f.write(planted)
    commands = json.load(open(os.path.join(build, "compile_commands.json")))
    compile_cmd = next(e for e in commands if e["file"].endswith("lbd_core/lbd_core.cpp"))["command"]
    args = shlex.split(compile_cmd)
    args = [a for a in args if a != "-Werror"]
    args[args.index("-o") + 1] = os.path.join(d, "core.o")
    args[args.index("-c") + 1] = os.path.join(d, "core.cpp")
    unit = os.path.join(build, "tests", "unit")
    link = shlex.split(open(os.path.join(unit, "CMakeFiles", "lbd_unit_tests.dir", "link.txt")).read())
    lib = os.path.join(d, "liblbd_hosted.a")
    link = [lib if a.endswith("liblbd_hosted.a") else a for a in link]
    link[link.index("-o") + 1] = os.path.join(d, "tests")
    try:
        subprocess.run(args, check=True, capture_output=True)
        hosted_with(os.path.join(d, "core.o"), os.path.join(build, "hosted", "liblbd_hosted.a"), lib)
        subprocess.run(link, check=True, capture_output=True, cwd=unit)
    except subprocess.CalledProcessError as e:
        return index, False, "build failed: " + e.stderr.decode(errors="replace")[:200]
    r = subprocess.run([os.path.join(d, "tests"), "--gtest_brief=1"], capture_output=True, text=True, errors="replace")
    if r.returncode == 0:
        return index, False, "SURVIVED"
    failed = sorted({l.split("]", 1)[1].split("(")[0].split(",")[0].strip() for l in r.stdout.splitlines()
                     if l.startswith("[  FAILED  ]") and "listed below" not in l})
    if failed:
        return index, True, "caught by %d: %s" % (len(failed), ", ".join(failed[:2]))
    complaint = next((l for l in (r.stderr + r.stdout).splitlines() if "ERROR" in l or "BUG" in l
                      or "runtime error" in l or "WARNING" in l), "exit %d" % r.returncode)
    return index, True, "caught: " + complaint.strip()[:110]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-b", "--build", default=os.path.join(ROOT, "build", "asan"))
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("-k", "--only", default="", help="only the faults whose description contains this")
    a = ap.parse_args()
    mutants = [m for m in MUTANTS + fuzz_mutants() if a.only in m[0]]
    results = {}
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [pool.submit(run, a.build, i, m, tmp) for i, m in enumerate(mutants)]
        for fut in concurrent.futures.as_completed(futures):
            i, caught, how = fut.result()
            results[i] = (caught, how)
    for i, (what, _, _) in enumerate(mutants):
        print("%-58s %s" % (what[:58], results[i][1]))
    passed = sum(1 for c, _ in results.values() if c)
    print("mutants: %d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
