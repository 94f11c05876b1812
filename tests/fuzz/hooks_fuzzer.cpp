// SPDX-License-Identifier: GPL-2.0-only
/*
 * Fuzzer: the three bridge hooks, on any frame of any length and any linear length, against a fuzzed
 * configuration that the real control handler applied first.
 *
 * The input begins with the configuration (short inputs are padded with zeros):
 *   flags (1: which of SET_UP, MAC, table, mesh names, enable to send), MAC (6), port table (180), mesh
 *   names (32), enable (4), wall clock (4).
 * The devices are the interfaces the table and the mesh names name, plus a few fixed ones (ra0, ra1, rai0,
 * eth0, Ra0), all ports of one bridge. Then a list of operations, one byte each and its arguments:
 *   op % 8 == 0, 1, 2   a frame at pre-routing, local-out or post-routing: device (1; 0 = none), linear
 *                       length (1; 0 = all), form (1), length (1), then for a raw frame its bytes; the other
 *                       forms are a probe built from the configuration (untagged, tagged, or tagged twice;
 *                       any slot 0..7) with up to three bytes changed, cut or padded to the length;
 *                       with op % 16 == 8 instead, that frame arrives from the wire on a port (device: the
 *                       port, modulo their number) in a buffer of that linear length and then fragments of
 *                       the sizes in one more byte (after the linear length: two 4-bit sizes, the rest in
 *                       a last fragment), and takes the bridge's receive path: an outer tag moves into the
 *                       buffer's metadata before pre-routing, the bridge floods the frame to the other
 *                       ports through post-routing and puts the tag back on the wire;
 *   op % 8 == 3         the clock moves by a signed byte times (op >> 3) + 1 seconds; with op >> 3 == 31,
 *                       instead, the next 1 to 3 report buffers cannot be allocated;
 *   op % 8 == 4..7      a new record for one slot, the enable flag, the MAC, the mesh names, through the
 *                       control handler.
 *
 * Checked for every frame, against the fuzzer's own reading of the rules (fuzz_model.h):
 *   - a loop report arrives exactly when the frame is a valid own probe for the configured MAC, slot and
 *     token, seen on a port of the table, and the pair's interval has passed; it is the exact 20-byte
 *     message, to the registered daemon, or the "not init" line when there is none;
 *   - the pair's stamps, in both orders, and nothing else of the state change;
 *   - the verdicts: pre-routing always accepts; local-out drops an own probe headed for another port than
 *     its slot's; post-routing drops a probe-EtherType frame headed for a plain wireless interface;
 *   - no hook logs anything else, and no netlink buffer is left behind;
 *   - on the receive path: the hooks see the frame without its outer tag (skb->len 4 less), pre-routing
 *     once on the port it came in by, or not at all when the bridge drops it first; each post-routing
 *     verdict is the model's for its port, and a port carries the frame, tag and all, exactly when its
 *     verdict accepted it.
 * The frame's linear head and its fragments are exact-size heap buffers (the hosted kernel's): ASan catches
 * a read past any of them; the verdicts do not depend on where the buffer is split.
 */
#include <map>
#include <memory>

#include "fuzz_model.h"
#include "lbd_module.h"

namespace {

constexpr std::uint32_t kDaemonPortid = 100;

struct Device {
    std::string name;
    int ifindex;
};

constexpr const char *kBridgeName = "br-fz";

struct World {
    fz::State model;
    int daemon = 0;
    int bridge = 0;
    std::vector<Device> devices;
    unsigned allocFails = 0; /* pending report buffer allocation faults */
};

void send_config(World &w, std::uint16_t type, const void *payload, std::size_t len)
{
    fz::Bytes m = fz::nl_message(type, payload, len, type == LBD_NL_MSG_TYPE_SET_UP ? kDaemonPortid : 0);
    int r = hk::nl_send(w.daemon, m);
    FZ_CHECK(r == static_cast<int>(m.size()), "configuration send of type %u gave %d", type, r);
}

void set_mesh(World &w, const std::uint8_t raw[32])
{
    send_config(w, LBD_NL_MSG_TYPE_SET_MESH_IFNAME, raw, 32);
    fz::store_name(w.model.mesh.meshApName, raw);
    fz::store_name(w.model.mesh.meshStaName, raw + 16);
}

void add_device(World &w, const std::string &name)
{
    if (name.empty() || name.size() >= LBD_IFNAMSIZ || name == kBridgeName)
        return;
    for (const Device &d : w.devices)
        if (d.name == name)
            return;
    w.devices.push_back({name, hk::add_port(w.bridge, name)});
}

void configure(World &w, fz::Input &in)
{
    std::uint8_t flags = in.u8();
    std::uint8_t mac[6], table[180], mesh[32];
    std::int32_t enable;
    in.fill(mac, sizeof mac);
    in.fill(table, sizeof table);
    in.fill(mesh, sizeof mesh);
    in.fill(&enable, sizeof enable);
    hk::set_seconds(in.u32());

    if (flags & 1) {
        send_config(w, LBD_NL_MSG_TYPE_SET_UP, nullptr, 0);
        w.model.userPid = kDaemonPortid;
    }
    if (flags & 2) {
        send_config(w, LBD_NL_MSG_TYPE_SET_AP_MAC, mac, sizeof mac);
        std::memcpy(w.model.mac, mac, sizeof mac);
    }
    if (flags & 4) {
        send_config(w, LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table, sizeof table);
        std::memcpy(w.model.table, table, sizeof table);
    }
    if (flags & 8)
        set_mesh(w, mesh);
    if (flags & 16) {
        send_config(w, LBD_NL_MSG_TYPE_ENABLE_LBD, &enable, sizeof enable);
        w.model.enable = enable;
    }
    fz::expect_state(w.model, "after the configuration");
    FZ_CHECK(hk::log().empty(), "the configuration logged: %s", hk::log()[0].c_str());

    for (const LBD_PKT_INFO &rec : w.model.table)
        add_device(w, std::string(rec.ifname, strnlen(rec.ifname, LBD_IFNAMSIZ)));
    add_device(w, w.model.mesh.meshApName);
    add_device(w, w.model.mesh.meshStaName);
    for (const char *name : {"ra0", "ra1", "rai0", "eth0", "Ra0"})
        add_device(w, name);
}

/* The frame of a frame operation. */
fz::Bytes make_frame(const World &w, fz::Input &in)
{
    std::uint8_t form = in.u8();
    std::size_t len = in.u8();
    if ((form & 3) == 0)
        return in.take(len);

    bool tagged = (form & 3) >= 2;
    std::uint16_t slot = (form >> 2) & 7;
    std::uint16_t vlan = tagged ? in.u16() : 0;
    fz::Bytes f = fz::build_probe(w.model, slot, tagged, vlan);
    if ((form & 3) == 3) /* a second tag in front: never a probe */
        f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x01});
    for (int i = (form >> 5) & 3; i > 0; i--) {
        std::size_t at = in.u8() % f.size();
        f[at] = static_cast<std::uint8_t>(f[at] ^ in.u8());
    }
    if (len != 0)
        f.resize(len, 0);
    return f;
}

/* What a hook must do with a frame, from the rules alone. Moves the model's stamps when it reports, and its
 * counters of what the hook sees and drops (those of the report's delivery: check_report). */
struct Expect {
    unsigned verdict = LBDK_NF_ACCEPT;
    bool report = false;
    LBD_PORTS ports = {LBD_NO_PORT, LBD_NO_PORT};
};

Expect predict(World &w, int hooknum, const Device *dev, const fz::Bytes &f)
{
    fz::State &m = w.model;
    const bool enabled = m.enable != 0;
    const std::string name = dev ? dev->name : "";
    const std::uint16_t slot = fz::own_probe_slot(m, f);
    const unsigned long now = hk::seconds();
    Expect e;
    e.ports.txPortIndex = slot;
    if (enabled && hooknum == LBDK_NF_BR_PRE_ROUTING && slot != LBD_NO_PORT) {
        e.ports.rxPortIndex = fz::lookup_port(m, dev != nullptr, name);
        m.counts[LBD_CNT_PROBE_SEEN_0 + slot]++;
        if (e.ports.rxPortIndex < LBD_PORT_NUM && now - m.stamps[slot][e.ports.rxPortIndex] >= LBD_REPORT_INTERVAL) {
            e.report = true;
            m.stamps[slot][e.ports.rxPortIndex] = m.stamps[e.ports.rxPortIndex][slot] = now;
        } else if (e.ports.rxPortIndex < LBD_PORT_NUM) {
            m.counts[LBD_CNT_REPORT_HELD]++;
        }
    }
    std::size_t hdr;
    const bool probeType =
        f.size() >= LBD_ETH_HLEN && fz::inner_ethertype(f, fz::readable_after_header(f.size()), &hdr) == ETH_P_LBD;
    if (enabled && hooknum == LBDK_NF_BR_PRE_ROUTING && slot == LBD_NO_PORT && probeType)
        m.counts[LBD_CNT_FOREIGN]++;
    if (enabled && hooknum == LBDK_NF_BR_LOCAL_OUT && slot != LBD_NO_PORT &&
        fz::lookup_port(m, dev != nullptr, name) != slot) {
        e.verdict = LBDK_NF_DROP;
        m.counts[LBD_CNT_HELD_TO_PORT]++;
    }
    if (enabled && hooknum == LBDK_NF_BR_POST_ROUTING && probeType && fz::plain_wireless(m, dev != nullptr, name)) {
        e.verdict = LBDK_NF_DROP;
        m.counts[LBD_CNT_DROP_WIRELESS]++;
    }
    return e;
}

const char *hook_name(int hooknum)
{
    return hooknum == LBDK_NF_BR_PRE_ROUTING ? "pre-routing"
           : hooknum == LBDK_NF_BR_LOCAL_OUT ? "local-out"
                                             : "post-routing";
}

/* The reports and log lines since `logBefore` / `unicastsBefore` are exactly what `e` calls for. */
void check_report(World &w, const Expect &e, const char *where, const std::string &name, const fz::Bytes &f,
                  std::size_t logBefore, std::size_t unicastsBefore)
{
    fz::State &m = w.model;
    std::vector<hk::Unicast> unicasts = hk::unicasts();
    std::vector<std::string> lines = fz::new_lines(logBefore);
    /* A report goes out unless there is no daemon, or no buffer for it; either is one log line. */
    bool noBuffer = e.report && m.userPid != 0 && w.allocFails > 0;
    if (noBuffer)
        w.allocFails--;
    std::size_t wantUnicasts = e.report && m.userPid != 0 && !noBuffer ? 1 : 0;
    std::size_t wantLines = e.report && wantUnicasts == 0 ? 1 : 0;
    if (e.report)
        m.counts[wantUnicasts ? LBD_CNT_REPORT_SENT
                 : noBuffer   ? LBD_CNT_REPORT_LOST_OTHER
                              : LBD_CNT_REPORT_LOST_NO_DAEMON]++;
    fz::expect_state(m, where);
    FZ_CHECK(unicasts.size() == unicastsBefore + wantUnicasts,
             "%s on \"%s\" (slot %u, rx %u, now %lu), frame %s: %zu reports, want %zu", where, name.c_str(),
             e.ports.txPortIndex, e.ports.rxPortIndex, hk::seconds(), fz::hex(f.data(), f.size()).c_str(),
             unicasts.size() - unicastsBefore, wantUnicasts);
    FZ_CHECK(lines.size() == wantLines, "%s: %zu log lines, want %zu (first: %s)", where, lines.size(), wantLines,
             lines.empty() ? "none" : lines[0].c_str());
    if (wantLines)
        FZ_CHECK(fz::module_line(lines[0], "lbd_send_message_to_user",
                                 noBuffer ? "pSkb is NULL." : "l_lbdUserPid not init."),
                 "a report without a %s logged \"%s\"", noBuffer ? "buffer" : "daemon", lines[0].c_str());
    if (wantUnicasts) {
        const hk::Unicast &u = unicasts.back();
        FZ_CHECK(u.unit == NETLINK_LBD_CAP && u.portid == m.userPid && u.len == 20 && u.result >= 0,
                 "report unicast: unit %d port id %u len %u result %d", u.unit, u.portid, u.len, u.result);
        hk::NlMessage msg;
        FZ_CHECK(hk::nl_recv(w.daemon, &msg), "the daemon got no report");
        fz::Bytes want = fz::nl_message(LBD_NL_MSG_TYPE_LOOP_INFO, &e.ports, sizeof e.ports);
        FZ_CHECK(msg.bytes == want, "report %s, want %s", fz::hex(msg.bytes.data(), msg.bytes.size()).c_str(),
                 fz::hex(want.data(), want.size()).c_str());
        FZ_CHECK(msg.senderPortid == 0 && msg.dstGroup == 0 && msg.markedKernel, "report not marked as the kernel's");
    }
    FZ_CHECK(hk::nl_queued(w.daemon) == 0, "an unexpected message is queued for the daemon");
    FZ_CHECK(hk::skbs_live() == 0, "%u netlink buffers left behind", hk::skbs_live());
}

void frame_op(World &w, int hooknum, fz::Input &in)
{
    std::size_t pick = in.u8() % (w.devices.size() + 1);
    const Device *dev = pick ? &w.devices[pick - 1] : nullptr;
    std::size_t linear = in.u8();
    fz::Bytes f = make_frame(w, in);
    const std::string name = dev ? dev->name : "";
    const std::size_t logBefore = hk::log().size(), unicastsBefore = hk::unicasts().size();

    Expect e = predict(w, hooknum, dev, f);

    /* The predicate itself, on an exact-size copy of a hook's view. */
    if (f.size() >= LBD_ETH_HLEN) {
        std::size_t readable = fz::readable_after_header(f.size());
        std::unique_ptr<unsigned char[]> copy(new unsigned char[LBD_ETH_HLEN + readable]);
        std::memcpy(copy.get(), f.data(), LBD_ETH_HLEN + readable);
        std::uint16_t got = lbd_match_own_probe(copy.get(), static_cast<unsigned>(readable));
        FZ_CHECK(got == e.ports.txPortIndex, "lbd_match_own_probe on %s (%zu readable): %u, want %u",
                 fz::hex(f.data(), f.size()).c_str(), readable, got, e.ports.txPortIndex);
    }

    int in_ = hooknum == LBDK_NF_BR_PRE_ROUTING && dev ? dev->ifindex : 0;
    int out = hooknum != LBDK_NF_BR_PRE_ROUTING && dev ? dev->ifindex : 0;
    unsigned verdict = hk::run_hook(hooknum, f, in_, out, linear);

    const char *where = hook_name(hooknum);
    FZ_CHECK(verdict == e.verdict, "%s on \"%s\", linear %zu, frame %s: verdict %u, want %u", where, name.c_str(),
             linear, fz::hex(f.data(), f.size()).c_str(), verdict, e.verdict);
    check_report(w, e, where, name, f, logBefore, unicastsBefore);
}

/* A frame from the wire on a port, through the bridge's receive path and its flooding. */
void receive_op(World &w, fz::Input &in)
{
    const Device &port = w.devices[in.u8() % w.devices.size()];
    std::size_t linear = in.u8();
    std::uint8_t split = in.u8();
    hk::Layout layout(linear, {static_cast<std::size_t>(split & 15), static_cast<std::size_t>(split >> 4)});
    fz::Bytes f = make_frame(w, in);
    const std::size_t logBefore = hk::log().size(), unicastsBefore = hk::unicasts().size();

    /* What the hooks see: the frame less its outer 802.1Q or 802.1ad tag, which the receive path has moved
     * into the buffer's metadata. */
    fz::Bytes seen = f;
    if (f.size() >= LBD_ETH_HLEN + 4 && (fz::be16(&f[12]) == 0x8100 || fz::be16(&f[12]) == 0x88A8))
        seen.erase(seen.begin() + 12, seen.begin() + 16);

    hk::clear_tx();
    const std::size_t traceBefore = hk::hook_trace().size();
    hk::set_hook_trace(true);
    hk::receive(port.ifindex, f, layout);
    hk::run();
    hk::set_hook_trace(false);
    std::vector<hk::HookCall> calls = hk::hook_trace();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(traceBefore));

    const std::string frameHex = fz::hex(f.data(), f.size());
    std::size_t pre = 0;
    for (const hk::HookCall &c : calls)
        if (c.hooknum == LBDK_NF_BR_PRE_ROUTING) {
            pre++;
            FZ_CHECK(c.in == port.ifindex && c.out == 0 && c.len + LBD_ETH_HLEN == seen.size(),
                     "received on \"%s\", frame %s: pre-routing on in %d out %d, len %u; want in %d, len %zu",
                     port.name.c_str(), frameHex.c_str(), c.in, c.out, c.len, port.ifindex, seen.size() - LBD_ETH_HLEN);
        }
    FZ_CHECK(pre <= 1, "received on \"%s\", frame %s: pre-routing ran %zu times", port.name.c_str(), frameHex.c_str(),
             pre);

    Expect e;
    if (pre == 1)
        e = predict(w, LBDK_NF_BR_PRE_ROUTING, &port, seen);
    std::map<int, unsigned> postVerdicts;
    for (const hk::HookCall &c : calls) {
        if (c.hooknum != LBDK_NF_BR_POST_ROUTING)
            continue;
        FZ_CHECK(pre == 1, "received on \"%s\", frame %s: post-routing without pre-routing", port.name.c_str(),
                 frameHex.c_str());
        const Device *out = nullptr;
        for (const Device &d : w.devices)
            if (d.ifindex == c.out)
                out = &d;
        FZ_CHECK(out && out != &port && c.in == 0 && c.len + LBD_ETH_HLEN == seen.size() && !postVerdicts.count(c.out),
                 "received on \"%s\", frame %s: post-routing out %d in %d len %u", port.name.c_str(), frameHex.c_str(),
                 c.out, c.in, c.len);
        unsigned want = predict(w, LBDK_NF_BR_POST_ROUTING, out, seen).verdict;
        FZ_CHECK(c.verdict == want,
                 "received on \"%s\", forwarded to \"%s\", frame %s: post-routing verdict %u, want %u",
                 port.name.c_str(), out->name.c_str(), frameHex.c_str(), c.verdict, want);
        postVerdicts[c.out] = c.verdict;
    }
    for (const Device &d : w.devices) {
        std::vector<fz::Bytes> tx = hk::tx_frames(d.ifindex);
        auto v = postVerdicts.find(d.ifindex);
        bool carried = v != postVerdicts.end() && v->second == LBDK_NF_ACCEPT;
        FZ_CHECK(tx.size() == (carried ? 1u : 0u) && (!carried || tx[0] == f),
                 "received on \"%s\", frame %s: \"%s\" sent %zu frames (first %s), want %s", port.name.c_str(),
                 frameHex.c_str(), d.name.c_str(), tx.size(),
                 tx.empty() ? "none" : fz::hex(tx[0].data(), tx[0].size()).c_str(),
                 carried ? "the frame as received" : "none");
    }
    check_report(w, e, "the receive path", port.name, f, logBefore, unicastsBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    hk::reset();
    FZ_CHECK(hk::load() == 0, "the module did not load");
    World w;
    w.bridge = hk::add_bridge(kBridgeName);
    w.model = fz::zero_state();
    w.model.nlSock = fz::read_state().nlSock;
    hk::NlOptions o;
    o.portid = kDaemonPortid;
    w.daemon = hk::nl_open(NETLINK_LBD_CAP, o);
    FZ_CHECK(w.daemon > 0, "nl_open failed: %d", w.daemon);

    fz::Input in(data, size);
    configure(w, in);

    static const int kHooks[3] = {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING};
    while (!in.empty()) {
        std::uint8_t op = in.u8();
        switch (op % 8) {
        case 0:
            if (op % 16 == 8)
                receive_op(w, in);
            else
                frame_op(w, kHooks[0], in);
            break;
        case 1:
        case 2: frame_op(w, kHooks[op % 8], in); break;
        case 3:
            if ((op >> 3) == 31) {
                w.allocFails = in.u8() % 3 + 1;
                hk::fail_alloc(w.allocFails);
            } else {
                hk::advance(static_cast<long>(static_cast<std::int8_t>(in.u8())) * ((op >> 3) + 1));
            }
            break;
        case 4: {
            std::uint8_t slot = in.u8() % LBD_PORT_NUM;
            in.fill(&w.model.table[slot], sizeof(LBD_PKT_INFO));
            send_config(w, LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, w.model.table, sizeof w.model.table);
            break;
        }
        case 5:
            in.fill(&w.model.enable, sizeof w.model.enable);
            send_config(w, LBD_NL_MSG_TYPE_ENABLE_LBD, &w.model.enable, sizeof w.model.enable);
            break;
        case 6:
            in.fill(w.model.mac, sizeof w.model.mac);
            send_config(w, LBD_NL_MSG_TYPE_SET_AP_MAC, w.model.mac, sizeof w.model.mac);
            break;
        default: {
            std::uint8_t raw[32];
            in.fill(raw, sizeof raw);
            set_mesh(w, raw);
            break;
        }
        }
        fz::expect_state(w.model, "after an operation");
    }
    return 0;
}
