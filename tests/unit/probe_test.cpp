// SPDX-License-Identifier: GPL-2.0-only
// Probe frames: the two forms byte for byte, the frames a send request puts out for each kind of VLAN
// membership, the frames that must not be taken for one of ours (every short length around the
// thresholds, paged payloads), and the send path's failures with their log lines.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lbd_unit.h"

namespace {

using namespace lbdtest;

// Slot 3 of the table carries this token.
const std::uint8_t kToken3[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The untagged probe for slot 3 of device 02:11:22:33:44:55, as a capture shows it.
const std::uint8_t kGolden40[40] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,              // da: broadcast
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // sa: the device
    0x99, 0x00,                                      // EtherType
    0x00, 0x00,                                      // reserved
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // devMac
    0x00, 0x03,                                      // slot, big-endian
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,  // token
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
};

// The same probe tagged with VLAN 0x123.
const std::uint8_t kGolden44[44] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x81, 0x00,  // 802.1Q
    0x01, 0x23,  // tci: priority 0, DEI 0, VLAN 0x123
    0x99, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x03, 0xA0, 0xA1,
    0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
};

class Probe : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // Each slot sends on its own device, so sll_ifindex shows which record was read.
        for (int i = 0; i < LBD_PORT_NUM; ++i)
            dev_[i] = hk::add_device("eth" + std::to_string(i), 10 + i);
        table_ = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {dev_[0], dev_[1], dev_[2], dev_[3], dev_[4]});
        std::memcpy(table_[3].hmac, kToken3, 16);
        register_daemon();
        set_mac(kMac);
        set_table(table_);
        hk::log_clear();
        hk::clear_sibling_calls();
    }

    int dev_[LBD_PORT_NUM] = {};
    std::vector<LBD_PKT_INFO> table_;
};

TEST_F(Probe, SendRequestPutsOutTheGoldenFramesThroughOnePacketSocket)
{
    hk::adminnet_set_vid(0x123);
    send_pkt(3);
    const std::vector<hk::PacketSend> sent = hk::packet_sends();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Bytes(kGolden40, kGolden40 + 40), sent[0].frame);
    EXPECT_EQ(Bytes(kGolden44, kGolden44 + 44), sent[1].frame);

    // sockaddr_ll: family AF_PACKET, protocol in network order, the record's ifindex, the rest zero.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(20, sent[i].addrlen);
        Bytes want(20, 0);
        const std::uint16_t family = 17;
        const std::int32_t ifindex = dev_[3];
        std::memcpy(&want[0], &family, 2);
        want[2] = i == 0 ? 0x99 : 0x81;
        want[3] = 0x00;
        std::memcpy(&want[4], &ifindex, 4);
        EXPECT_EQ(want, sent[i].addr);
        EXPECT_EQ(static_cast<int>(sent[i].frame.size()), sent[i].result);
        EXPECT_EQ(sent[0].socket, sent[i].socket) << "one socket per request";
    }
    EXPECT_EQ(1u, hk::packet_sockets_created());
    EXPECT_EQ(1u, hk::packet_sockets_released());
    EXPECT_EQ(std::vector<std::uint16_t>{0x9900}, hk::packet_socket_protocols());
    EXPECT_EQ(Bytes(kGolden40, kGolden40 + 40), hk::tx_frames(dev_[3]).at(0));
    EXPECT_TRUE(log_is({}));

    // A second request opens and releases a socket of its own.
    send_pkt(3);
    EXPECT_EQ(2u, hk::packet_sockets_created());
    EXPECT_EQ(2u, hk::packet_sockets_released());
}

// The builders, called directly: the tag keeps the VLAN ID's low 12 bits only, VLAN 0 is a tag of 0, and
// every byte of the frame is written.
TEST_F(Probe, BuildersWriteEveryByteAndKeepTwelveBitsOfTheVlan)
{
    LBD_PACKET pkt;
    std::memset(&pkt, 0xCC, sizeof pkt);
    build_lbd_packet(&pkt, 3);
    EXPECT_EQ(0, std::memcmp(&pkt, kGolden40, 40));

    struct Tag {
        unsigned short vid;
        std::uint8_t tci[2];
    };
    for (const Tag &t : {Tag{0x123, {0x01, 0x23}}, Tag{0xF123, {0x01, 0x23}}, Tag{0, {0, 0}}, Tag{0x0FFF, {0x0F, 0xFF}},
                         Tag{0xFFFF, {0x0F, 0xFF}}}) {
        LBD_VLAN_PACKET v;
        std::memset(&v, 0xCC, sizeof v);
        build_lbd_vlan_packet(&v, 3, t.vid);
        Bytes want(kGolden44, kGolden44 + 44);
        want[14] = t.tci[0];
        want[15] = t.tci[1];
        const std::uint8_t *got = reinterpret_cast<const std::uint8_t *>(&v);
        EXPECT_EQ(want, Bytes(got, got + 44)) << "vlan 0x" << std::hex << t.vid;
    }
    build_lbd_vlan_packet(nullptr, 3, 1);  // does nothing
}

// Before the device MAC is set, probes carry source 0 and only such frames are recognised.
TEST_F(Probe, BeforeTheMacIsSetProbesCarrySourceZero)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    LBD_PACKET pkt;
    build_lbd_packet(&pkt, 0);
    const std::uint8_t zero16[16] = {};
    const Bytes want = probe(Mac{{0, 0, 0, 0, 0, 0}}, 0, zero16);
    EXPECT_EQ(0, std::memcmp(&pkt, want.data(), 40));
    EXPECT_EQ(0u, lbd_match_own_probe(want.data(), 26));
    EXPECT_EQ(LBD_NO_PORT, lbd_match_own_probe(probe(kMac, 0, zero16).data(), 26));
}

// ---- VLAN membership ----------------------------------------------------------------------------------------

constexpr int U = -1;  // the untagged probe

struct Membership {
    const char *name;
    std::uint16_t pvid, mgmt;
    std::vector<std::uint16_t> tagged;
    int count;                // what lanmux_getTaggedVlan returns
    std::vector<int> frames;  // U or the VLAN ID in each frame's tag, in order
};

void PrintTo(const Membership &m, std::ostream *os) { *os << m.name; }

const Membership kMemberships[] = {
    {"NoPvidNoMgmtNoTagged", 0, 0, {}, 0, {U}},
    {"NoPvidMgmtVlan", 0, 1, {}, 0, {U, 1}},
    {"NoPvidMgmtAndTagged", 0, 5, {20, 30}, 2, {U, 5, 20, 30}},
    {"PvidAndTagged", 10, 0, {20, 30}, 2, {10, 20, 30}},
    {"PvidIgnoresTheMgmtVlan", 10, 1, {}, 0, {10}},
    {"DuplicatesOfPvidAndListAreKept", 10, 0, {10, 7, 7}, 3, {10, 10, 7, 7}},
    {"DuplicateOfMgmtVlanIsKept", 0, 5, {5}, 1, {U, 5, 5}},
    {"NegativeCountSendsNoListFrames", 0, 0, {20}, -3, {U}},
    {"NegativeCountWithPvid", 10, 0, {20}, -1, {10}},
    {"ZeroCountSendsNoListFrames", 0, 0, {20}, 0, {U}},
    {"CountAboveEightSendsEight", 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 12, {U, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"CountOfEightSendsEight", 10, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {10, 1, 2, 3, 4, 5, 6, 7, 8}},
    // lanmux wrote two entries and counted three: the third is the zeroed list's own.
    {"UnwrittenEntriesAreZero", 0, 0, {20, 30}, 3, {U, 20, 30, 0}},
    {"VlanIdsKeepTwelveBits", 0x1064, 0, {0xF00F}, 1, {0x064, 0x00F}},
};

class ProbeMembership : public Probe, public testing::WithParamInterface<Membership> {};

TEST_P(ProbeMembership, FramesOrderTagsLengthsAndAddresses)
{
    const Membership &m = GetParam();
    hk::lanmux_set_pvid("eth2", m.pvid);
    hk::lanmux_set_tagged("eth2", m.tagged, m.count);
    hk::adminnet_set_vid(m.mgmt);
    // Another port's membership must not be consulted.
    hk::lanmux_set_pvid("eth1", 99);
    hk::lanmux_set_tagged("eth1", {98}, 1);

    send_pkt(2);  // detection is off: a send request is carried out all the same
    const std::vector<hk::PacketSend> sent = hk::packet_sends();
    ASSERT_EQ(m.frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const int tag = m.frames[i];
        const Bytes want = probe(kMac, 2, table_[2].hmac, tag == U ? -1 : tag);
        EXPECT_EQ(want, sent[i].frame);
        EXPECT_EQ(tag == U ? 0x9900 : 0x8100, hk::sll_protocol(sent[i]));
        EXPECT_EQ(17, hk::sll_family(sent[i]));
        EXPECT_EQ(dev_[2], hk::sll_ifindex(sent[i]));
        EXPECT_EQ(static_cast<int>(want.size()), sent[i].result);
    }
    EXPECT_EQ(1u, hk::packet_sockets_released());
    EXPECT_TRUE(log_is({}));

    // The siblings were asked about this port's record, and a port with a PVID never asks adminnet.
    std::vector<std::string> want = {"lanmux_getPvid"};
    if (m.pvid == 0)
        want.push_back("adminnet_get_vid");
    want.push_back("lanmux_getTaggedVlan");
    const std::vector<hk::SiblingCall> calls = hk::sibling_calls();
    ASSERT_EQ(want.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(want[i], calls[i].function);
        if (calls[i].function != "adminnet_get_vid") {
            EXPECT_EQ("eth2", calls[i].ifname);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeMembership, testing::ValuesIn(kMemberships),
                         [](const testing::TestParamInfo<Membership> &p) { return std::string(p.param.name); });

// ---- the send path's failures ----------------------------------------------------------------------------------

// The socket, or the kernel's credentials it is created with, cannot be had.
TEST_F(Probe, SocketCreateFailureIsLoggedAndNothingIsSentOrAsked)
{
    for (const auto &fault : {std::function<void()>([] { hk::fail_packet_socket(-12, 1); }),
                              std::function<void()>([] { hk::fail_kernel_creds(1); })}) {
        hk::log_clear();
        hk::adminnet_set_vid(1);
        fault();
        send_pkt(2);
        EXPECT_TRUE(log_is({{"send_lbd", "socket create failed"}}));
        EXPECT_TRUE(hk::packet_sends().empty());
        EXPECT_TRUE(hk::sibling_calls().empty());
        EXPECT_EQ(0u, hk::packet_sockets_created());
        EXPECT_EQ(0u, hk::packet_sockets_released());
        EXPECT_EQ(0u, hk::kernel_creds_held());
    }
}

// Creating a packet socket takes CAP_NET_RAW, sending a request only CAP_NET_ADMIN: a sender with
// CAP_NET_ADMIN gets its probes whether it holds CAP_NET_RAW or not (the module's socket is the kernel's,
// not the sender's), and runs on its own credentials again afterwards (the hosted kernel checks that). The
// copy of the kernel's credentials lives while the task runs on it (the hosted kernel's override_creds takes
// no reference, as Linux's from 6.14: freeing it earlier is a bug there) and is freed afterwards.
TEST_F(Probe, SenderWithNetAdminGetsItsProbesWithOrWithoutNetRaw)
{
    hk::adminnet_set_vid(0x123);
    for (bool netRaw : {true, false}) {
        SCOPED_TRACE(netRaw ? "with CAP_NET_RAW" : "without CAP_NET_RAW");
        hk::clear_packet_sends();
        hk::NlOptions caps;
        caps.capNetRaw = netRaw;
        const int sender = hk::nl_open(NETLINK_LBD_CAP, caps);
        ASSERT_GT(sender, 0);
        send(LBD_NL_MSG_TYPE_SEND_PKT, bytes_of(std::uint16_t{3}), sender);
        const std::vector<hk::PacketSend> sent = hk::packet_sends();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(Bytes(kGolden40, kGolden40 + 40), sent[0].frame);
        EXPECT_EQ(Bytes(kGolden44, kGolden44 + 44), sent[1].frame);
        EXPECT_TRUE(log_is({}));
        EXPECT_EQ(0u, hk::kernel_creds_held());
        hk::nl_close(sender);
    }
    EXPECT_EQ(2u, hk::packet_sockets_released());
}

// A short send and an error are each logged with the value returned, and the next frame still goes out.
TEST_F(Probe, FailedOrShortSendIsLoggedAndTheSequenceGoesOn)
{
    hk::adminnet_set_vid(1);
    hk::lanmux_set_tagged("eth2", {20}, 1);
    hk::fail_sendmsg(39, 1);
    send_pkt(2);
    EXPECT_TRUE(log_is({{"send_one_lbd_pkt", "send lbd packet failed, ret is 39"}}));
    std::vector<hk::PacketSend> sent = hk::packet_sends();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(39, sent[0].result);
    EXPECT_EQ(44, sent[1].result);
    EXPECT_EQ(44, sent[2].result);
    EXPECT_EQ(2u, hk::tx_frames(dev_[2]).size());

    hk::log_clear();
    hk::clear_packet_sends();
    hk::fail_sendmsg(-ENETDOWN, 2);
    send_pkt(2);
    const std::string text = "send lbd packet failed, ret is " + std::to_string(-ENETDOWN);
    EXPECT_TRUE(log_is({{"send_one_lbd_pkt", text}, {"send_one_lbd_pkt", text}}));
    ASSERT_EQ(3u, hk::packet_sends().size());
    EXPECT_EQ(44, hk::packet_sends()[2].result);
    EXPECT_EQ(2u, hk::packet_sockets_released());
}

// A tagged frame one byte short is short too.
TEST_F(Probe, ShortTaggedSendIsLogged)
{
    hk::lanmux_set_pvid("eth2", 10);
    hk::fail_sendmsg(43, 1);
    send_pkt(2);
    EXPECT_TRUE(log_is({{"send_one_lbd_pkt", "send lbd packet failed, ret is 43"}}));
}

TEST_F(Probe, SendOneRefusesMissingArgumentsSilently)
{
    socket *sock = nullptr;
    ASSERT_EQ(0, lbdk_packet_socket_create(0x0099, &sock));
    unsigned char addr[20] = {};
    LBD_PACKET pkt;
    build_lbd_packet(&pkt, 0);
    sockaddr_ll *pAddr = reinterpret_cast<sockaddr_ll *>(addr);
    EXPECT_EQ(-1, send_one_lbd_pkt(nullptr, pAddr, &pkt, sizeof pkt));
    EXPECT_EQ(-1, send_one_lbd_pkt(sock, nullptr, &pkt, sizeof pkt));
    EXPECT_EQ(-1, send_one_lbd_pkt(sock, pAddr, nullptr, sizeof pkt));
    EXPECT_EQ(-1, send_one_lbd_pkt(sock, pAddr, &pkt, 0));
    lbdk_sock_release(sock);
    EXPECT_TRUE(hk::packet_sends().empty());
    EXPECT_TRUE(log_is({}));
}

// ---- recognition ---------------------------------------------------------------------------------------------------

// A frame held in a heap block of exactly its size: ASan reports a read one byte past it.
struct Exact {
    explicit Exact(const Bytes &b) : size(b.size()), data(new std::uint8_t[b.size() ? b.size() : 1])
    {
        if (size)
            std::memcpy(data.get(), b.data(), size);
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

unsigned short match(const Bytes &frame)
{
    Exact e(frame);
    return lbd_match_own_probe(e.data.get(), static_cast<unsigned>(frame.size() - 14));
}

struct Recognition {
    std::string name;
    Bytes frame;
    unsigned short slot;  // LBD_NO_PORT: must not match
};

Bytes with(Bytes f, std::size_t at, std::uint8_t v)
{
    f.at(at) = v;
    return f;
}

Bytes cut(Bytes f, std::size_t n)
{
    f.resize(n);
    return f;
}

std::vector<Recognition> recognition_cases()
{
    const std::vector<LBD_PKT_INFO> t = table({}, {});
    const Bytes u1 = probe(kMac, 1, t[1].hmac);         // payload at 14, slot bytes at 22..23, token at 24
    const Bytes g1 = probe(kMac, 1, t[1].hmac, 0x00A);  // payload at 18, slot at 26..27, token at 28
    std::vector<Recognition> v = {
        {"Untagged", u1, 1},
        {"Tagged", g1, 1},
        {"TaggedWithPriorityAndDei", probe(kMac, 1, t[1].hmac, 0xF00A), 1},
        {"TaggedVlanZero", probe(kMac, 1, t[1].hmac, 0), 1},
        {"LongerThanAProbe", concat(u1, Bytes(20, 0)), 1},
        // Not examined: the destination, reserved and devMac.
        {"UnicastDestination", with(u1, 0, 0x00), 1},
        {"ReservedSet", with(with(u1, 14, 0xFF), 15, 0xFF), 1},
        {"DevMacOfAnotherDevice", with(u1, 16, 0x0E), 1},
        {"Slot4", probe(kMac, 4, t[4].hmac), 4},
        {"Slot0", probe(kMac, 0, t[0].hmac), 0},

        {"DoubleTag",
         [&] {
             Bytes f = g1;
             const std::uint8_t tag[4] = {0x81, 0x00, 0x00, 0x0B};
             f.insert(f.begin() + 12, tag, tag + 4);
             return f;
         }(),
         LBD_NO_PORT},
        {"OuterTagIs8021ad", with(g1, 12, 0x88), LBD_NO_PORT},
        {"OuterTagIs88a8", with(with(g1, 12, 0x88), 13, 0xA8), LBD_NO_PORT},
        {"EtherTypeByteSwapped", with(with(u1, 12, 0x00), 13, 0x99), LBD_NO_PORT},
        {"InnerEtherTypeNotProbe", with(g1, 16, 0x08), LBD_NO_PORT},
        {"ForeignSourceFirstByte", with(u1, 6, 0x03), LBD_NO_PORT},
        {"ForeignSourceLastByte", with(u1, 11, 0x56), LBD_NO_PORT},
        {"ForeignSourceTagged", with(g1, 11, 0x56), LBD_NO_PORT},
        {"StaleTokenFirstByte", with(u1, 24, static_cast<std::uint8_t>(u1[24] ^ 1)), LBD_NO_PORT},
        {"StaleTokenLastByte", with(u1, 39, static_cast<std::uint8_t>(u1[39] ^ 0x80)), LBD_NO_PORT},
        {"StaleTokenTagged", with(g1, 43, static_cast<std::uint8_t>(g1[43] ^ 1)), LBD_NO_PORT},
        {"AnotherSlotsToken", probe(kMac, 1, t[2].hmac), LBD_NO_PORT},
        {"Slot5", probe(kMac, 5, t[0].hmac), LBD_NO_PORT},
        {"Slot0xFFFF", probe(kMac, 0xFFFF, t[0].hmac), LBD_NO_PORT},
        // Slot bytes 01 00: 256 on the wire; read in the host's little-endian order it would be slot 1.
        {"Slot256", probe(kMac, 0x0100, t[1].hmac), LBD_NO_PORT},
        {"Slot256Tagged", probe(kMac, 0x0100, t[1].hmac, 10), LBD_NO_PORT},
    };
    // Every length short of the whole payload, down to a bare header; the tagged form from its 14 bytes on
    // (a tag whose inner EtherType is past the end among them).
    for (std::size_t n = 14; n < 40; ++n)
        v.push_back({"UntaggedCutTo" + std::to_string(n), cut(u1, n), LBD_NO_PORT});
    for (std::size_t n = 14; n < 44; ++n)
        v.push_back({"TaggedCutTo" + std::to_string(n), cut(g1, n), LBD_NO_PORT});
    return v;
}

class ProbeRecognition : public Probe {
protected:
    void SetUp() override
    {
        Probe::SetUp();
        set_table(table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {dev_[0], dev_[1], dev_[2], dev_[3], dev_[4]}));
        set_enable(1);
        hk::log_clear();
    }
};

// The predicate itself, on exact-size buffers.
TEST_F(ProbeRecognition, PredicateTable)
{
    EXPECT_EQ(LBD_NO_PORT, lbd_match_own_probe(nullptr, 26));
    for (const Recognition &c : recognition_cases())
        EXPECT_EQ(c.slot, match(c.frame)) << c.name << " (" << c.frame.size() << " bytes)";
}

// The same table through local-out, as the bridge calls it: a probe for slot 1 or 4 headed for port 0's
// interface is dropped when it is recognised and passes when it is not; every frame is copied into an
// exact-size buffer by the hosted kernel.
TEST_F(ProbeRecognition, LocalOutDropsExactlyTheRecognisedProbesHeadedElsewhere)
{
    for (const Recognition &c : recognition_cases()) {
        if (c.slot == 0)
            continue;  // would be headed for its own port
        const unsigned want = c.slot == LBD_NO_PORT ? LBDK_NF_ACCEPT : LBDK_NF_DROP;
        EXPECT_EQ(want, hk::run_hook(LBDK_NF_BR_LOCAL_OUT, c.frame, 0, dev_[0])) << c.name;
    }
    // Shorter than an Ethernet header: the buffer has none.
    for (std::size_t n = 0; n < 14; ++n)
        EXPECT_EQ(LBDK_NF_ACCEPT,
                  hk::run_hook(LBDK_NF_BR_LOCAL_OUT, cut(probe(kMac, 1, table({}, {})[1].hmac), n), 0, dev_[0]))
            << n << " bytes";
    EXPECT_TRUE(log_is({}));
}

// Recognition does not depend on how the buffer holds the frame: every case of the table, with a head of
// any length from the header on and the rest in one fragment, or in fragments of one byte, gets the verdict
// it gets whole. Every part is an exact-size block, so a read past one shows under ASan.
TEST_F(ProbeRecognition, VerdictsHoldWhereverTheBufferIsSplit)
{
    for (const Recognition &c : recognition_cases()) {
        if (c.slot == 0)
            continue;  // would be headed for its own port
        const unsigned want = c.slot == LBD_NO_PORT ? LBDK_NF_ACCEPT : LBDK_NF_DROP;
        std::vector<hk::Layout> layouts;
        for (std::size_t head = 14; head < c.frame.size(); head++)
            layouts.push_back(head);
        layouts.push_back({14, std::vector<std::size_t>(c.frame.size(), 1)});
        for (const hk::Layout &l : layouts)
            ASSERT_EQ(want, hk::run_hook(LBDK_NF_BR_LOCAL_OUT, c.frame, 0, dev_[0], l))
                << c.name << ", head " << l.linear << ", " << l.frags.size() << " fragments";
    }
    EXPECT_TRUE(log_is({}));
}

// A table replaced after a probe left makes that probe a stranger.
TEST_F(ProbeRecognition, ProbeOfAReplacedTableIsNotRecognised)
{
    const Bytes old = probe(kMac, 1, table({}, {})[1].hmac);
    ASSERT_EQ(1u, match(old));
    std::vector<LBD_PKT_INFO> t = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {});
    t[1].hmac[7] ^= 0x10;
    set_table(t);
    EXPECT_EQ(LBD_NO_PORT, match(old));
    EXPECT_EQ(1u, match(probe(kMac, 1, t[1].hmac)));
}

}  // namespace
