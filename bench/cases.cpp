// SPDX-License-Identifier: GPL-2.0-only
/*
 * The benchmark cases: one bridge with five wired ports in the port table and two wireless ones outside it,
 * the module configured as a daemon would configure it, and one frame per case.
 */
#include "cases.h"

#include "protocol.h"

#include <cstdint>
#include <cstring>

namespace lbdbench {

// Turns a row of the case list into a ready hosted kernel and proves that the row behaves as
// declared before it is measured. prepare() resets the kernel, builds the bridge and the frame,
// then registers the do-nothing hook or has configure() set up the module over netlink, and
// finally runs check frames through run_frame(). What it sets up is kept in Prepared, which the
// measuring loop, drain() and teardown() then share. The hosted kernel is global state, so one
// case must be torn down before the next is prepared.
const Case kCases[] = {
#define LBD_BENCH_CASE_ROW(id, label, hook, frame, dev, enabled, clock, verdict, reports)                              \
    {#id, label, hook, frame, dev, enabled, clock, verdict, reports},
    LBD_BENCH_CASES(LBD_BENCH_CASE_ROW)
#undef LBD_BENCH_CASE_ROW
};
const std::size_t kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

namespace {

const std::uint8_t kOurMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const std::uint8_t kOtherMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};
const char *const kSlotNames[LBD_PORT_NUM] = {"eth0", "eth1", "eth2", "eth3", "eth4"};
constexpr unsigned short kProbeSlot = 2; /* probes are sent for slot 2; the loop brings them in on eth4 */

unsigned floor_hook(void *, struct sk_buff *, const struct nf_hook_state *) { return LBDK_NF_ACCEPT; }

const lbdk_hook_ops kFloorOps[] = {
    {floor_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, 0},
};

// Gives each slot its own run of bytes: slot 2 starts at 0xC0, slot 4 at 0xE0. configure() puts
// these in the port table and make_frame() puts slot 2's in the probe, so the two match only while
// both use this function.
void token(unsigned slot, std::uint8_t *out)
{
    for (unsigned i = 0; i < LBD_HMAC_LEN; i++)
        out[i] = static_cast<std::uint8_t>(0xA0 + slot * 16 + i);
}

hk::Bytes make_frame(Frame kind)
{
    hk::Bytes f;
    auto put = [&f](const void *p, std::size_t n) {
        const std::uint8_t *b = static_cast<const std::uint8_t *>(p);
        f.insert(f.end(), b, b + n);
    };
    // Network byte order, high byte first: 0x8100 is appended as 81 00.
    auto put16 = [&f](unsigned v) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    };
    const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    switch (kind) {
    case Frame::Ipv4:
    case Frame::Ipv4Tagged: {
        const std::uint8_t dst[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x02};
        put(dst, 6);
        put(kOtherMac, 6);
        if (kind == Frame::Ipv4Tagged) {
            put16(0x8100);
            put16(10);
        }
        put16(0x0800);
        // The 64 bytes count an untagged Ethernet header of 14, leaving 50; a tag adds its 4 bytes
        // on top, giving 68.
        std::size_t payload = 64 - 14; /* an IPv4 header and a small UDP datagram */
        // Version 4 with a five-word header. This byte is the first of the payload, so the resize
        // adds one less, all zeros.
        f.push_back(0x45);
        f.resize(f.size() + payload - 1, 0);
        break;
    }
    case Frame::Foreign:
    case Frame::Probe:
    case Frame::ProbeTagged: {
        // A foreign frame differs from an own probe only in its MAC, used both as Ethernet source
        // and as devMac; slot and token stay valid, so the address alone sets the two cases apart.
        const std::uint8_t *src = kind == Frame::Foreign ? kOtherMac : kOurMac;
        put(broadcast, 6);
        put(src, 6);
        if (kind == Frame::ProbeTagged) {
            put16(0x8100);
            put16(20);
        }
        put16(ETH_P_LBD);
        put16(0);          /* reserved */
        put(src, 6);       /* devMac */
        put16(kProbeSlot); /* index */
        std::uint8_t t[LBD_HMAC_LEN];
        token(kProbeSlot, t);
        put(t, sizeof t);
        break;
    }
    }
    return f;
}

int device(Dev d)
{
    switch (d) {
    case Dev::Eth0: return hk::ifindex_of("eth0");
    case Dev::Eth2: return hk::ifindex_of("eth2");
    case Dev::Eth4: return hk::ifindex_of("eth4");
    case Dev::Ra0: return hk::ifindex_of("ra0");
    }
    return 0;
}

bool configure(const Case &c, Prepared *p, std::string *err)
{
    if (hk::load() != 0) {
        *err = "the module did not load";
        return false;
    }
    p->daemon = hk::nl_open(NETLINK_LBD_CAP);
    if (p->daemon <= 0) {
        *err = "no netlink socket on the module's unit";
        return false;
    }
    std::uint32_t pid = hk::nl_portid(p->daemon);

    LBD_PKT_INFO table[LBD_PORT_NUM];
    // The array is sent as raw bytes, so name tails and any padding must be zero rather than stack
    // contents.
    std::memset(table, 0, sizeof table);
    for (unsigned slot = 0; slot < LBD_PORT_NUM; slot++) {
        std::strncpy(table[slot].ifname, kSlotNames[slot], LBD_IFNAMSIZ);
        // The index is looked up by name, so prepare() has to add the ports before it calls
        // configure().
        table[slot].ifindex = static_cast<unsigned short>(hk::ifindex_of(kSlotNames[slot]));
        table[slot].portIndex = static_cast<unsigned short>(slot);
        token(slot, table[slot].hmac);
    }
    LDB_MESH_IFNAME mesh;
    std::memset(&mesh, 0, sizeof mesh);
    std::strncpy(mesh.meshApName, "ra1", LBD_IFNAMSIZ);
    std::strncpy(mesh.meshStaName, "apcli1", LBD_IFNAMSIZ);
    int enable = c.enabled ? 1 : 0;

    // Sent in array order, with the enable message last so that the address, port table and mesh
    // names are in place before detection is switched on. A disabled case sends the same messages
    // with a 0 there, so only the switch differs.
    const hk::Bytes messages[] = {
        lbdctl::encode_set_up(pid),
        lbdctl::encode_message(LBD_NL_MSG_TYPE_SET_AP_MAC, kOurMac, sizeof kOurMac, {0, pid}),
        lbdctl::encode_message(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table, sizeof table, {0, pid}),
        lbdctl::encode_message(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, &mesh, sizeof mesh, {0, pid}),
        lbdctl::encode_message(LBD_NL_MSG_TYPE_ENABLE_LBD, &enable, sizeof enable, {0, pid}),
    };
    for (const hk::Bytes &m : messages)
        if (hk::nl_send(p->daemon, m) != static_cast<int>(m.size())) {
            *err = "a configuration message was not taken";
            return false;
        }
    if (!hk::log().empty()) {
        *err = "configuring the module logged: " + hk::log().front();
        return false;
    }
    return true;
}

/* Runs one frame and checks its verdict and the reports it caused. */
bool check_frame(const Prepared &p, unsigned verdict, unsigned reports, const char *which, std::string *err)
{
    // The floor case opens no socket, so both counts are 0 and it can only match an expectation of
    // 0 reports. Comparing before with after leaves out reports already queued by earlier frames.
    std::size_t before = p.daemon ? hk::nl_queued(p.daemon) : 0;
    unsigned got = run_frame(p);
    std::size_t after = p.daemon ? hk::nl_queued(p.daemon) : 0;
    if (got != verdict || after - before != reports) {
        *err = std::string(which) + " frame: verdict " + std::to_string(got) + " (expected " + std::to_string(verdict) +
               "), " + std::to_string(after - before) + " reports (expected " + std::to_string(reports) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool prepare(const Case &c, Prepared *p, std::string *err)
{
    hk::reset();
    *p = Prepared{};
    p->c = &c;

    int br = hk::add_bridge("br0");
    for (const char *name : kSlotNames)
        hk::add_port(br, name);
    hk::add_port(br, "ra0"); /* a plain wireless interface */
    hk::add_port(br, "ra1"); /* the mesh access point */

    switch (c.hook) {
    case Hook::Floor:
    case Hook::Pre: p->hooknum = LBDK_NF_BR_PRE_ROUTING; break;
    case Hook::Out: p->hooknum = LBDK_NF_BR_LOCAL_OUT; break;
    case Hook::Post: p->hooknum = LBDK_NF_BR_POST_ROUTING; break;
    }
    // Only one of the two devices is set; the other keeps the 0 from the fresh Prepared.
    if (c.hook == Hook::Pre || c.hook == Hook::Floor)
        p->in = device(c.dev);
    else
        p->out = device(c.dev);
    p->frame = make_frame(c.frame);

    if (c.hook == Hook::Floor) {
        if (lbdk_nf_register_hooks(kFloorOps, 1) != 0) {
            *err = "the do-nothing hook did not register";
            return false;
        }
    } else if (!configure(c, p, err)) {
        return false;
    }

    /* Stamps start at 0 and the clock must be 10 s past them before anything is reported. */
    hk::set_seconds(1000000);
    // A suppressed probe case declares 0 reports, yet its first frame yields 1 because the clock
    // is far past the initial stamp. That frame is used up here, so the checks below and the
    // measured frames all fall within the interval.
    if (c.clock == Clock::Fixed && c.hook == Hook::Pre && c.enabled &&
        (c.frame == Frame::Probe || c.frame == Frame::ProbeTagged)) {
        /* The first probe of the pair is reported; the case is every one after it within the interval. */
        if (!check_frame(*p, c.verdict, 1, "first", err))
            return false;
        drain(*p);
    }
    // Must precede the checks below: run_frame() moves the clock on before each frame only when
    // this is set, and an advancing case expects a report from both.
    p->advance = c.clock == Clock::Advancing;
    // The second frame shows that the result repeats once the first has left its state behind, as
    // it must for a loop of identical frames.
    if (!check_frame(*p, c.verdict, c.reports, "a", err) || !check_frame(*p, c.verdict, c.reports, "next", err))
        return false;
    // Measurement starts with an empty report queue.
    drain(*p);
    if (!hk::log().empty()) {
        *err = "the hook logged: " + hk::log().front();
        return false;
    }
    return true;
}

// Callers also use this after prepare() has failed, so it looks at what was filled in. The final
// reset of *p makes a second call find neither hook nor socket to release.
void teardown(Prepared *p)
{
    if (p->c && p->c->hook == Hook::Floor)
        lbdk_nf_unregister_hooks(kFloorOps, 1);
    if (p->daemon)
        hk::nl_close(p->daemon);
    hk::reset();
    *p = Prepared{};
}

// Without a socket, as in the floor case, the loop ends at once and the result is 0.
std::size_t drain(const Prepared &p)
{
    std::size_t n = 0;
    hk::NlMessage m;
    while (p.daemon && hk::nl_recv(p.daemon, &m))
        n++;
    return n;
}

}  // namespace lbdbench
