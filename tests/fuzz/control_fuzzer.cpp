// SPDX-License-Identifier: GPL-2.0-only
/*
 * Fuzzer: the control handler, with any sequence of any buffers from privileged and unprivileged sockets.
 *
 * The input is a list of operations. Each starts with one byte:
 *   op & 3 == 0, 1, 2   a netlink send from socket A (CAP_NET_ADMIN, port id 100), B (CAP_NET_ADMIN, port
 *                       id 200) or C (no CAP_NET_ADMIN, port id 300): a 16-bit little-endian length (low 10
 *                       bits), then that many bytes, or as many as are left;
 *   op & 3 == 3         a change of the world around the module, chosen by op >> 2: lanmux's view of a
 *                       port, adminnet's VLAN, a packet socket or send fault, an unload and reload (through
 *                       a load whose hook registration or control socket fails, or not).
 *
 * After every operation the fuzzer compares the module against its own model (fuzz_model.h):
 *   - the whole state: a message changes exactly what its type may change, to exactly the bytes the
 *     protocol gives; a rejected message (no capability, short buffer, bad length, short payload, someone
 *     else's port id, unknown type) changes nothing;
 *   - the log: exactly the lines the message calls for, in the module's format;
 *   - the probes a send request puts on the packet socket: count, order, address and every byte;
 *   - nothing is ever answered: no unicast, nothing queued on any socket.
 * Every netlink buffer is an exact-size heap copy (the hosted kernel's), so ASan catches a read past it.
 */
#include <map>

#include "fuzz_model.h"
#include "lbd_module.h"

namespace {

constexpr std::uint32_t kPortIds[3] = {100, 200, 300};
constexpr bool kCapable[3] = {true, true, false};

struct Lanmux {
    std::uint16_t pvid = 0;
    std::vector<std::uint16_t> list;
    int count = 0;
};

struct World {
    int socks[3] = {0, 0, 0};
    fz::State model;
    std::map<std::string, Lanmux> lanmux; /* by interface name */
    std::uint16_t adminVid = 0;
    unsigned socketFails = 0; /* pending packet socket creation faults */
    unsigned sendFails = 0;   /* pending kernel_sendmsg faults */
    int sendFailResult = 0;
};

/* One log line the module must write: from `function`, with exactly `text`, or (prefix) beginning with it,
 * or (mentions) containing each of `words`. */
struct LogExpect {
    const char *function;
    std::string text;
    enum { Exact, Prefix, Mentions } kind = Exact;
    std::vector<std::string> words;
};

struct SendExpect {
    bool tagged;
    std::uint16_t vlan;
};

void open_sockets(World &w)
{
    for (int i = 0; i < 3; i++) {
        hk::NlOptions o;
        o.capNetAdmin = kCapable[i];
        o.portid = kPortIds[i];
        w.socks[i] = hk::nl_open(NETLINK_LBD_CAP, o);
        FZ_CHECK(w.socks[i] > 0, "nl_open %d failed: %d", i, w.socks[i]);
    }
}

void expect_nothing_registered(const char *when)
{
    for (int hook : {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING})
        FZ_CHECK(hk::hooks_registered(hook) == 0, "%s, a hook is still registered at %d", when, hook);
    FZ_CHECK(!hk::netlink_kernel_socket(NETLINK_LBD_CAP), "%s, the control socket is still open", when);
}

void load_module(World &w)
{
    FZ_CHECK(hk::load() == 0, "the module did not load");
    for (int hook : {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING})
        FZ_CHECK(hk::hooks_registered(hook) == 1, "after load, %u hooks at point %d", hk::hooks_registered(hook), hook);
    FZ_CHECK(hk::netlink_kernel_socket(NETLINK_LBD_CAP), "after load, no control socket");
    w.model = fz::zero_state();
    w.model.nlSock = fz::read_state().nlSock;
    FZ_CHECK(w.model.nlSock != nullptr, "after load, no control socket in the state");
    fz::expect_state(w.model, "after load");
    open_sockets(w);
}

std::uint32_t get32(const fz::Bytes &b, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

std::uint16_t get16(const fz::Bytes &b, std::size_t at)
{
    std::uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}

std::string record_name(const LBD_PKT_INFO &rec) { return std::string(rec.ifname, strnlen(rec.ifname, LBD_IFNAMSIZ)); }

/* A send request for a valid slot: the probes, the sibling calls and the log lines of the send itself. */
void expect_send(World &w, std::uint16_t slot, std::size_t logBefore, unsigned createdBefore, unsigned releasedBefore)
{
    const LBD_PKT_INFO &rec = w.model.table[slot];
    const std::string name = record_name(rec);

    if (w.socketFails > 0) {
        w.socketFails--;
        w.model.counts[LBD_CNT_PROBE_SEND_FAILED]++;
        fz::expect_state(w.model, "after a send without a socket");
        FZ_CHECK(hk::packet_sends().empty(), "SEND_PKT %u sent probes without a socket", slot);
        FZ_CHECK(hk::sibling_calls().empty(), "SEND_PKT %u asked the siblings without a socket", slot);
        FZ_CHECK(hk::packet_sockets_created() == createdBefore, "socket count moved on a failed creation");
        std::vector<std::string> lines = fz::new_lines(logBefore);
        FZ_CHECK(lines.size() == 1 && fz::module_line(lines[0], "send_lbd", "socket create failed"),
                 "SEND_PKT %u with a failing socket: not exactly one \"socket create failed\" line", slot);
        return;
    }

    /* What the siblings say, and so which probes go out, in order. */
    Lanmux port;
    auto it = w.lanmux.find(name);
    if (it != w.lanmux.end())
        port = it->second;
    std::vector<SendExpect> want;
    std::vector<std::string> calls = {"lanmux_getPvid"};
    if (port.pvid == 0) {
        want.push_back({false, 0});
        calls.push_back("adminnet_get_vid");
        if (w.adminVid != 0)
            want.push_back({true, w.adminVid});
    } else {
        want.push_back({true, port.pvid});
    }
    calls.push_back("lanmux_getTaggedVlan");
    int n = port.count > LBD_TAGGED_VLAN_MAX ? LBD_TAGGED_VLAN_MAX : port.count;
    for (int i = 0; i < n; i++) /* entries lanmux did not write stay 0 */
        want.push_back({true, static_cast<std::size_t>(i) < port.list.size() ? port.list[static_cast<std::size_t>(i)]
                                                                             : static_cast<std::uint16_t>(0)});

    std::vector<hk::SiblingCall> sib = hk::sibling_calls();
    FZ_CHECK(sib.size() == calls.size(), "SEND_PKT %u: %zu sibling calls, want %zu", slot, sib.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); i++) {
        FZ_CHECK(sib[i].function == calls[i], "SEND_PKT %u: sibling call %zu is %s, want %s", slot, i,
                 sib[i].function.c_str(), calls[i].c_str());
        if (calls[i] != "adminnet_get_vid")
            FZ_CHECK(sib[i].ifname == name, "SEND_PKT %u: %s asked for \"%s\", want \"%s\"", slot, calls[i].c_str(),
                     sib[i].ifname.c_str(), name.c_str());
    }

    FZ_CHECK(hk::packet_sockets_created() == createdBefore + 1 && hk::packet_sockets_released() == releasedBefore + 1,
             "SEND_PKT %u: sockets created %u->%u, released %u->%u", slot, createdBefore, hk::packet_sockets_created(),
             releasedBefore, hk::packet_sockets_released());
    std::vector<std::uint16_t> protocols = hk::packet_socket_protocols();
    FZ_CHECK(!protocols.empty() && protocols.back() == ETH_P_LBD, "SEND_PKT %u: socket protocol", slot);

    std::vector<hk::PacketSend> sends = hk::packet_sends();
    FZ_CHECK(sends.size() == want.size(), "SEND_PKT %u: %zu probes sent, want %zu", slot, sends.size(), want.size());
    std::vector<std::string> wantLines;
    for (std::size_t i = 0; i < sends.size(); i++) {
        const hk::PacketSend &s = sends[i];
        fz::Bytes frame = fz::build_probe(w.model, slot, want[i].tagged, want[i].vlan);
        FZ_CHECK(s.frame == frame, "SEND_PKT %u probe %zu:\n  got  %s\n  want %s", slot, i,
                 fz::hex(s.frame.data(), s.frame.size()).c_str(), fz::hex(frame.data(), frame.size()).c_str());
        FZ_CHECK(s.addrlen == 20 && hk::sll_family(s) == 17 && hk::sll_ifindex(s) == rec.ifindex &&
                     hk::sll_protocol(s) == (want[i].tagged ? LBD_ETH_P_8021Q : ETH_P_LBD),
                 "SEND_PKT %u probe %zu: address len %d family %u ifindex %d protocol 0x%04x", slot, i, s.addrlen,
                 hk::sll_family(s), hk::sll_ifindex(s), hk::sll_protocol(s));
        FZ_CHECK(s.socket == sends[0].socket, "SEND_PKT %u: probes on two sockets", slot);
        if (w.sendFails > 0) {
            w.sendFails--;
            FZ_CHECK(s.result == w.sendFailResult, "SEND_PKT %u probe %zu: the injected result was not seen", slot, i);
        }
        if (s.result != static_cast<int>(frame.size())) {
            wantLines.push_back("send lbd packet failed, ret is " + std::to_string(s.result));
            w.model.counts[LBD_CNT_PROBE_SEND_FAILED]++;
        } else {
            w.model.counts[LBD_CNT_PROBE_SENT]++;
        }
    }
    fz::expect_state(w.model, "after a send");
    std::vector<std::string> lines = fz::new_lines(logBefore);
    FZ_CHECK(lines.size() == wantLines.size(), "SEND_PKT %u: %zu log lines, want %zu", slot, lines.size(),
             wantLines.size());
    for (std::size_t i = 0; i < wantLines.size(); i++) {
        const std::string &line = lines[i];
        FZ_CHECK(fz::module_line(line, "send_one_lbd_pkt", wantLines[i]), "SEND_PKT %u: log line \"%s\", want \"%s\"",
                 slot, line.c_str(), wantLines[i].c_str());
    }
}

/* Applies one buffer sent from socket `which` to the model, and checks the module did the same. */
void send_buffer(World &w, int which, const fz::Bytes &buf)
{
    const std::size_t logBefore = hk::log().size();
    const std::size_t unicastsBefore = hk::unicasts().size();
    const unsigned createdBefore = hk::packet_sockets_created(), releasedBefore = hk::packet_sockets_released();
    hk::clear_packet_sends();
    hk::clear_sibling_calls();

    int r = hk::nl_send(w.socks[which], buf);
    FZ_CHECK(r == static_cast<int>(buf.size()), "nl_send of %zu bytes gave %d", buf.size(), r);

    std::vector<LogExpect> logs;
    bool sendRequest = false;
    std::uint16_t sendSlot = 0;
    fz::State &m = w.model;

    /* The header checks: each failure is silent and changes nothing but its counter. */
    bool accepted = kCapable[which] && buf.size() >= 16;
    if (!kCapable[which])
        m.counts[LBD_CNT_CTL_NO_CAP]++;
    else if (!accepted)
        m.counts[LBD_CNT_CTL_BAD_LEN]++;
    std::uint32_t nlmsgLen = accepted ? get32(buf, 0) : 0;
    if (accepted && (nlmsgLen < 16 || nlmsgLen > buf.size())) {
        accepted = false;
        m.counts[LBD_CNT_CTL_BAD_LEN]++;
    }
    if (accepted) {
        std::uint16_t type = get16(buf, 4);
        std::uint32_t pid = get32(buf, 12);
        std::size_t payloadLen = nlmsgLen - 16;
        const std::uint8_t *payload = buf.data() + 16;
        std::size_t need = 0;
        switch (type) {
        case LBD_NL_MSG_TYPE_SET_AP_MAC: need = 6; break;
        case LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO: need = 180; break;
        case LBD_NL_MSG_TYPE_SEND_PKT: need = 2; break;
        case LBD_NL_MSG_TYPE_ENABLE_LBD: need = 4; break;
        case LBD_NL_MSG_TYPE_SET_MESH_IFNAME: need = 32; break;
        default: break;
        }
        if (payloadLen < need) {
            m.counts[LBD_CNT_CTL_SHORT_PAYLOAD]++;
            logs.push_back(
                {"lbd_cap_nl_handle", "", LogExpect::Mentions, {std::to_string(nlmsgLen), std::to_string(type)}});
        } else {
            switch (type) {
            case LBD_NL_MSG_TYPE_SET_UP:
                if (pid == 0) {
                    m.userPid = 0;
                    logs.push_back({"lbd_cap_nl_handle", "error user pid(0)", LogExpect::Exact, {}});
                } else if (pid == kPortIds[which]) {
                    m.userPid = pid;
                } else {
                    m.counts[LBD_CNT_CTL_BAD_PID]++;
                    logs.push_back({"lbd_cap_nl_handle",
                                    "error user pid(" + std::to_string(static_cast<int>(pid)) + ")",
                                    LogExpect::Prefix,
                                    {}});
                }
                break;
            case LBD_NL_MSG_TYPE_SET_AP_MAC: std::memcpy(m.mac, payload, 6); break;
            case LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO: std::memcpy(m.table, payload, 180); break;
            case LBD_NL_MSG_TYPE_SEND_PKT: {
                std::uint16_t slot = get16(buf, 16);
                if (slot >= LBD_PORT_NUM) {
                    m.counts[LBD_CNT_CTL_BAD_SLOT]++;
                    logs.push_back({"lbd_cap_nl_handle", "portIndex:" + std::to_string(slot), LogExpect::Exact, {}});
                } else {
                    sendRequest = true;
                    sendSlot = slot;
                }
                break;
            }
            case LBD_NL_MSG_TYPE_ENABLE_LBD: std::memcpy(&m.enable, payload, 4); break;
            case LBD_NL_MSG_TYPE_SET_MESH_IFNAME:
                fz::store_name(m.mesh.meshApName, payload);
                fz::store_name(m.mesh.meshStaName, payload + 16);
                break;
            default:
                m.counts[LBD_CNT_CTL_BAD_TYPE]++;
                logs.push_back(
                    {"lbd_cap_nl_handle", "error nl msg type(" + std::to_string(type) + ")", LogExpect::Exact, {}});
                break;
            }
        }
    }

    if (!sendRequest) /* a send request's counters move with its sends: expect_send checks the state */
        fz::expect_state(m, "after a control message");
    FZ_CHECK(hk::unicasts().size() == unicastsBefore, "a control message was answered");
    for (int s : w.socks)
        FZ_CHECK(hk::nl_queued(s) == 0, "something was queued on a user socket");

    if (sendRequest) {
        expect_send(w, sendSlot, logBefore, createdBefore, releasedBefore);
        return;
    }
    FZ_CHECK(hk::packet_sends().empty() && hk::packet_sockets_created() == createdBefore,
             "probes sent without a valid send request");
    FZ_CHECK(hk::sibling_calls().empty(), "siblings asked without a send request");
    std::vector<std::string> lines = fz::new_lines(logBefore);
    FZ_CHECK(lines.size() == logs.size(), "%zu new log lines, want %zu (first: %s)", lines.size(), logs.size(),
             lines.empty() ? "none" : lines[0].c_str());
    for (std::size_t i = 0; i < logs.size(); i++) {
        const LogExpect &e = logs[i];
        const std::string &line = lines[i];
        std::string text = fz::line_text(line);
        bool ok = false;
        switch (e.kind) {
        case LogExpect::Exact: ok = fz::module_line(line, e.function, e.text); break;
        case LogExpect::Prefix:
            ok = fz::module_line(line, e.function, text) && text.compare(0, e.text.size(), e.text) == 0;
            break;
        case LogExpect::Mentions:
            ok = fz::module_line(line, e.function, text) && !text.empty();
            for (const std::string &word : e.words)
                ok = ok && text.find(word) != std::string::npos;
            break;
        }
        FZ_CHECK(ok, "log line \"%s\" is not the expected one (\"%s\")", line.c_str(), e.text.c_str());
    }
}

/* op & 3 == 3: the world changes. */
void world_op(World &w, std::uint8_t op, fz::Input &in)
{
    switch ((op >> 2) % 6) {
    case 0: { /* lanmux's view of the port a slot's record names */
        std::string name = record_name(w.model.table[in.u8() % LBD_PORT_NUM]);
        Lanmux port;
        port.pvid = in.u16();
        port.count = static_cast<std::int8_t>(in.u8()) % 12;
        std::size_t n = in.u8() % 10;
        for (std::size_t i = 0; i < n; i++)
            port.list.push_back(in.u16());
        hk::lanmux_set_pvid(name, port.pvid);
        hk::lanmux_set_tagged(name, port.list, port.count);
        w.lanmux[name] = port;
        break;
    }
    case 1:
        w.adminVid = in.u16();
        hk::adminnet_set_vid(w.adminVid);
        break;
    case 2:
        w.socketFails = in.u8() % 3 + 1;
        hk::fail_packet_socket(-(in.u8() % 120 + 1), w.socketFails);
        break;
    case 3: {
        w.sendFails = in.u8() % 4 + 1;
        /* A negative error, or a count short of the frame. */
        std::int8_t r = static_cast<std::int8_t>(in.u8());
        w.sendFailResult = r < 0 ? r : r % 40;
        hk::fail_sendmsg(w.sendFailResult, w.sendFails);
        break;
    }
    case 4: { /* unload and load again, perhaps through a load that fails: everything starts from zero */
        for (int &s : w.socks) {
            hk::nl_close(s);
            s = 0;
        }
        FZ_CHECK(hk::unload() == 0, "unload refused");
        expect_nothing_registered("after unload");
        std::uint8_t how = in.u8() % 3;
        if (how != 0) {
            const std::size_t logBefore = hk::log().size();
            const char *line = how == 1 ? "register l_lbd_nfhook fail" : "create netlink socket fail";
            if (how == 1)
                hk::fail_hook_register(-12, in.u8() % 3);
            else
                hk::fail_netlink_kernel_create(1);
            FZ_CHECK(hk::load() == -1, "a load whose %s did not fail", how == 1 ? "hook registration" : "socket");
            expect_nothing_registered("after a failed load");
            std::vector<std::string> lines = fz::new_lines(logBefore);
            FZ_CHECK(lines.size() == 1 && fz::module_line(lines[0], "init", line),
                     "a failed load logged %zu lines, want \"%s\"", lines.size(), line);
        }
        load_module(w);
        break;
    }
    default:
        hk::clear_faults();
        w.socketFails = w.sendFails = 0;
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    hk::reset();
    /* Interfaces a record's ifindex may name: one up, one down; any other index names none. */
    hk::add_device("eth0", 1);
    hk::add_device("eth1", 2);
    hk::set_up(2, false);
    hk::add_device("lan3", 3);

    World w;
    load_module(w);

    fz::Input in(data, size);
    while (!in.empty()) {
        std::uint8_t op = in.u8();
        int which = op & 3;
        if (which == 3) {
            world_op(w, op, in);
            continue;
        }
        std::size_t len = in.u16() & 0x3FF;
        send_buffer(w, which, in.take(len));
    }
    return 0;
}
