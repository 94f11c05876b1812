// SPDX-License-Identifier: GPL-2.0-only
// The module frame and the control channel: load and unload with their failure paths, every message type,
// the header checks on malformed and boundary buffers, peer registration, the capability check, the mesh
// names, and the port lookup. Every buffer is sent at its exact size, so a read past its end shows under
// ASan.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lbd_unit.h"

namespace {

using namespace lbdtest;

const int kHookPoints[] = {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING};

void expect_nothing_registered()
{
    for (int h = 0; h < 6; ++h)
        EXPECT_EQ(0u, hk::hooks_registered(h)) << "hook point " << h;
    EXPECT_FALSE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
}

// ---- load and unload ----------------------------------------------------------------------------------------

TEST(ModuleLifecycle, LoadRegistersOneHookAtEachOfThreePointsOpensTheUnitAndStartsZeroed)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_LOCAL_OUT));
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_POST_ROUTING));
    EXPECT_EQ(0u, hk::hooks_registered(1));
    EXPECT_EQ(0u, hk::hooks_registered(2));
    EXPECT_TRUE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
    EXPECT_TRUE(log_is({}));

    Snapshot s = Snapshot::take();
    EXPECT_EQ(Bytes(180, 0), s.pktInfo);
    EXPECT_EQ(Bytes(6, 0), s.ourMac);
    EXPECT_EQ(Bytes(32, 0), s.mesh);
    EXPECT_EQ(0, s.enable);
    EXPECT_EQ(0u, s.userPid);

    // A probe of the zeroed state (source 0, slot 0, token 0) headed for a port in no record: the hooks
    // pass it while detection is off, and local-out drops it once it is on, so the pass was the flag's.
    int other = hk::add_device("eth9");
    const std::uint8_t zeroToken[16] = {};
    Bytes zeroProbe = probe(Mac{{0, 0, 0, 0, 0, 0}}, 0, zeroToken);
    for (int h : kHookPoints)
        EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(h, zeroProbe, h == LBDK_NF_BR_PRE_ROUTING ? other : 0,
                                               h == LBDK_NF_BR_PRE_ROUTING ? 0 : other));
    int sock = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(sock, 0);
    const int on = 1;
    ASSERT_EQ(20, hk::nl_send(sock, nlmsg(LBD_NL_MSG_TYPE_ENABLE_LBD, &on, 4, hk::nl_portid(sock))));
    EXPECT_EQ(LBDK_NF_DROP, hk::run_hook(LBDK_NF_BR_LOCAL_OUT, zeroProbe, 0, other));
    hk::reset();
}

TEST(ModuleLifecycle, UnloadLeavesNothingAndTheNextLoadStartsFromZero)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    int br = hk::add_bridge("br0");
    int eth2 = hk::add_port(br, "eth2");
    int eth4 = hk::add_port(br, "eth4");
    int sock = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(sock, 0);
    const std::uint32_t pid = hk::nl_portid(sock);
    std::vector<LBD_PKT_INFO> t = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {br, br, br, br, br});
    const int on = 1;
    for (const Bytes &m :
         {nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, pid), nlmsg(LBD_NL_MSG_TYPE_SET_AP_MAC, kMac.b, 6, pid),
          nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(t), pid),
          nlmsg(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, Bytes(32, 'r'), pid), nlmsg(LBD_NL_MSG_TYPE_ENABLE_LBD, &on, 4, pid)})
        ASSERT_EQ(static_cast<int>(m.size()), hk::nl_send(sock, m));
    hk::set_seconds(1000);
    EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_PRE_ROUTING, probe(kMac, 2, t[2].hmac), eth4, 0));
    ASSERT_EQ(1u, hk::nl_queued(sock));
    ASSERT_EQ(1000u, stamp(2, 4));
    (void)eth2;

    hk::nl_close(sock);
    ASSERT_EQ(0, hk::unload());
    expect_nothing_registered();
    EXPECT_EQ(-EPROTONOSUPPORT, hk::nl_open(NETLINK_LBD_CAP));
    EXPECT_EQ(nullptr, *hk::state().capNlfd);

    ASSERT_EQ(0, hk::load());
    Snapshot s = Snapshot::take();
    EXPECT_EQ(Bytes(180, 0), s.pktInfo);
    EXPECT_EQ(Bytes(6, 0), s.ourMac);
    EXPECT_EQ(Bytes(32, 0), s.mesh);
    EXPECT_EQ(0, s.enable);
    EXPECT_EQ(0u, s.userPid);
    EXPECT_EQ(std::vector<unsigned long>(25, 0), s.stamps);
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    EXPECT_TRUE(log_is({}));
    hk::reset();
}

class ModuleLoadFailure : public testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { hk::reset(); }
    void TearDown() override { hk::reset(); }
};

// Registration failing at any of the three entries: the load fails, nothing stays registered, the control
// socket was never opened, and the next load works.
TEST_P(ModuleLoadFailure, HookRegistrationFailsAndNothingIsLeft)
{
    hk::fail_hook_register(-12, GetParam());
    EXPECT_EQ(-1, hk::load());
    EXPECT_FALSE(hk::loaded());
    EXPECT_TRUE(log_is({{"init", "register l_lbd_nfhook fail"}}));
    expect_nothing_registered();

    hk::log_clear();
    ASSERT_EQ(0, hk::load());
    EXPECT_TRUE(log_is({}));
    EXPECT_TRUE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
}

INSTANTIATE_TEST_SUITE_P(AtEachEntry, ModuleLoadFailure, testing::Values(0u, 1u, 2u));

TEST(ModuleLifecycle, ControlSocketFailsAndTheHooksAreUnregistered)
{
    hk::reset();
    hk::fail_netlink_kernel_create(1);
    EXPECT_EQ(-1, hk::load());
    EXPECT_TRUE(log_is({{"init", "create netlink socket fail"}}));
    expect_nothing_registered();
    EXPECT_EQ(nullptr, *hk::state().capNlfd);

    hk::log_clear();
    ASSERT_EQ(0, hk::load());
    EXPECT_TRUE(log_is({}));
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_POST_ROUTING));
    hk::reset();
}

// The mesh names are cleared before the control socket opens, so a mesh-name message handled as soon as
// the socket exists is kept. Seen from outside the order shows only when the socket fails: the names are
// cleared all the same. (init is called directly, on a state left dirty on purpose; the loader would
// zero it first.)
TEST(ModuleLifecycle, MeshNamesAreClearedBeforeTheControlSocketIsCreated)
{
    hk::reset();
    std::memset(hk::state().meshIfname, 'x', sizeof(LDB_MESH_IFNAME));
    hk::fail_netlink_kernel_create(1);
    EXPECT_EQ(-1, init());
    EXPECT_EQ(Bytes(32, 0), Snapshot::take().mesh);
    expect_nothing_registered();
    hk::reset();
}

// ---- every message type ---------------------------------------------------------------------------------------

class Control : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        br_ = hk::add_bridge("br0");
        table_ = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {br_, br_, br_, br_, br_});
    }

    // Every piece of configuration set to something a rejected message would visibly change.
    void configure()
    {
        register_daemon();
        set_mac(kMac);
        set_table(table_);
        set_enable(1);
        set_mesh("ra1", "mesh0");
        ASSERT_TRUE(log_is({}));
    }

    // Nothing changed, nothing sent, nothing answered since `before`.
    void expect_untouched(const Snapshot &before)
    {
        EXPECT_TRUE(Snapshot::take() == before) << "the module's state changed";
        EXPECT_EQ(0u, hk::packet_sockets_created());
        EXPECT_TRUE(hk::packet_sends().empty());
        EXPECT_TRUE(hk::unicasts().empty());
        EXPECT_EQ(0u, hk::nl_queued(daemon_));
    }

    int br_ = 0;
    std::vector<LBD_PKT_INFO> table_;
};

TEST_F(Control, SetUpRegistersTheSendersOwnPortIdAndASecondSocketTakesItOver)
{
    register_daemon();
    EXPECT_EQ(pid(), *hk::state().lbdUserPid);
    int second = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(second, 0);
    ASSERT_NE(pid(), hk::nl_portid(second));
    send(LBD_NL_MSG_TYPE_SET_UP, {}, second);
    EXPECT_EQ(hk::nl_portid(second), *hk::state().lbdUserPid);
    EXPECT_TRUE(log_is({}));
    EXPECT_TRUE(hk::unicasts().empty()) << "a control message was answered";
}

TEST_F(Control, SetUpWithPortIdZeroIsStoredAndLogged)
{
    register_daemon();
    send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, 0));
    EXPECT_EQ(0u, *hk::state().lbdUserPid);
    EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "error user pid(0)"}}));
}

// Registration is the sender's own: another socket's id, or one nobody holds, would send loop reports
// elsewhere. Rejected with a line, and the registration stays.
TEST_F(Control, SetUpNamingAnotherPortIdIsRejected)
{
    configure();
    int victim = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(victim, 0);
    int attacker = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(attacker, 0);
    const Snapshot before = Snapshot::take();
    for (std::uint32_t claimed : {hk::nl_portid(victim), pid() + 12345u}) {
        hk::log_clear();
        send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, claimed), attacker);
        const std::string text = "error user pid(" + std::to_string(static_cast<int>(claimed)) +
                                 "), not the sender's port id(" +
                                 std::to_string(static_cast<int>(hk::nl_portid(attacker))) + ")";
        EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", text}}));
        expect_untouched(before);
    }
}

TEST_F(Control, SetApMacTakesTheFirstSixBytes)
{
    configure();
    Snapshot want = Snapshot::take();
    const Bytes payload = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x77, 0x88};
    send(LBD_NL_MSG_TYPE_SET_AP_MAC, payload);
    want.ourMac = Bytes(payload.begin(), payload.begin() + 6);
    EXPECT_TRUE(Snapshot::take() == want);
    EXPECT_TRUE(log_is({}));
}

// The 180 bytes after the header land on the table as they are; a second table replaces the first whole.
TEST_F(Control, PortTableIsReplacedWholeFromThePayload)
{
    configure();
    Snapshot want = Snapshot::take();
    Bytes payload(180);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    send(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, payload);
    want.pktInfo = payload;
    EXPECT_TRUE(Snapshot::take() == want);

    std::vector<LBD_PKT_INFO> shorter = table({"a", "b", "c", "d", "e"}, {1, 2, 3, 4, 5});
    send(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(shorter));
    EXPECT_EQ(table_bytes(shorter), Snapshot::take().pktInfo);
    EXPECT_EQ(3u, lbd_find_port_index_by_name("d"));
    EXPECT_TRUE(log_is({}));
}

// The flag is the whole int: a value whose low byte is zero enables too.
TEST_F(Control, EnableTakesTheWholeInt)
{
    for (int v : {2, 0, 0x100, -1, 0x01000000, 0}) {
        set_enable(v);
        EXPECT_EQ(v, *hk::state().lbdEnable);
    }
    EXPECT_TRUE(log_is({}));
}

TEST_F(Control, SendPktInRangeSendsAndOutOfRangeLogsTheSlot)
{
    configure();
    send_pkt(4);
    ASSERT_EQ(1u, hk::packet_sends().size());
    EXPECT_EQ(br_, hk::sll_ifindex(hk::packet_sends()[0]));
    EXPECT_TRUE(log_is({}));

    hk::clear_packet_sends();
    hk::clear_sibling_calls();
    const unsigned created = hk::packet_sockets_created();
    for (std::uint16_t slot : {5, 6, 0x100, 0xFFFF}) {
        hk::log_clear();
        send_pkt(slot);
        EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "portIndex:" + std::to_string(slot)}}));
    }
    EXPECT_EQ(created, hk::packet_sockets_created());
    EXPECT_TRUE(hk::packet_sends().empty());
    EXPECT_TRUE(hk::sibling_calls().empty());
}

// The type field is read as an unsigned 16-bit number; 4 is the module's own report, 7 and up are no type.
TEST_F(Control, TypesThatAreNotDaemonMessagesAreLoggedAndChangeNothing)
{
    configure();
    const Snapshot before = Snapshot::take();
    const LBD_PORTS ports = {2, 4};
    for (std::uint16_t type : {4, 7, 9, 0x100, 0x8000, 0xFFFF}) {
        hk::log_clear();
        send_buffer(nlmsg(type, &ports, sizeof ports, pid()));
        EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "error nl msg type(" + std::to_string(type) + ")"}}));
        expect_untouched(before);
    }
}

TEST(ControlNullBuffer, IsLogged)
{
    hk::reset();
    lbd_cap_nl_handle(nullptr);
    EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "pSkb is null"}}));
    hk::reset();
}

// ---- the mesh names --------------------------------------------------------------------------------------------

struct MeshCase {
    const char *name;
    Bytes ap, sta;  // the 16 bytes of each field as sent
    std::string apWant, staWant;
};

Bytes field(const std::string &s)
{
    Bytes b(16, 0);
    std::memcpy(b.data(), s.data(), std::min<std::size_t>(s.size(), 16));
    return b;
}

TEST_F(Control, MeshNamesAreCutToFifteenCharactersAndStopAtTheirNul)
{
    Bytes afterNul = field("ra1");
    std::memcpy(&afterNul[4], "junk", 4);
    const MeshCase cases[] = {
        {"plain", field("ra1"), field("mesh0"), "ra1", "mesh0"},
        {"sixteen characters", field("abcdefghijklmnop"), field("ABCDEFGHIJKLMNOP"), "abcdefghijklmno",
         "ABCDEFGHIJKLMNO"},
        {"fifteen characters", field("abcdefghijklmno"), field(""), "abcdefghijklmno", ""},
        {"bytes after the NUL", afterNul, afterNul, "ra1", "ra1"},
        {"empty after long", field(""), field(""), "", ""},
    };
    set_mesh("0123456789abcdef", "0123456789abcdef");
    for (const MeshCase &c : cases) {
        SCOPED_TRACE(c.name);
        send(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, concat(c.ap, c.sta));
        Bytes want(32, 0);
        std::memcpy(&want[0], c.apWant.data(), c.apWant.size());
        std::memcpy(&want[16], c.staWant.data(), c.staWant.size());
        EXPECT_EQ(want, Snapshot::take().mesh);
    }
    EXPECT_TRUE(log_is({}));
}

// ---- the header checks -------------------------------------------------------------------------------------------

// A buffer the handler must not act on, sent at exactly its size: silent where the header is broken, one
// line where the message is too short for its type.
struct BadBuffer {
    std::string name;
    Bytes buffer;
    std::vector<Line> log;
};

Bytes truncated(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

std::vector<BadBuffer> bad_buffers()
{
    // Payloads unlike the configuration of Control::configure(), so that any use of them shows.
    const Bytes mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    Bytes tbl(180, 0x5A);
    const Bytes slot0 = {0, 0};
    const Bytes off = {0, 0, 0, 0};
    const Bytes mesh = concat(field("ra7"), field("mesh7"));
    auto too_short = [](unsigned len, unsigned type) {
        return std::vector<Line>{{"lbd_cap_nl_handle", "error nl msg len(" + std::to_string(len) + ") for type(" +
                                                           std::to_string(type) + ")"}};
    };
    const std::uint32_t p = 0;  // the registration check is not reached; the header's pid is unused here
    std::vector<BadBuffer> v = {
        {"EmptyBuffer", {}, {}},
        {"FifteenBytes", truncated(nlmsg(1, mac, p), 15), {}},
        {"LenZero", nlmsg(1, mac, p, 0), {}},
        {"LenFifteen", nlmsg(1, mac, p, 15), {}},
        {"LenOnePastTheBuffer", nlmsg(1, mac, p, 23), {}},
        {"LenFarPastTheBuffer", nlmsg(1, mac, p, 0xFFFFFFFFll), {}},
        {"TableLenOnePastTheBuffer", nlmsg(2, tbl, p, 197), {}},
        {"HeaderOnlyWithLenOfAFullMac", truncated(nlmsg(1, mac, p), 16), {}},
    };
    // Each type's payload one byte short, and missing altogether, in a buffer of exactly that size.
    struct Typed {
        unsigned type;
        Bytes payload;
    };
    for (const Typed &t : {Typed{1, mac}, Typed{2, tbl}, Typed{3, slot0}, Typed{5, off}, Typed{6, mesh}}) {
        const unsigned full = 16 + static_cast<unsigned>(t.payload.size());
        const std::string n = std::to_string(t.type);
        v.push_back({"Type" + n + "OneByteShort",
                     truncated(nlmsg(static_cast<std::uint16_t>(t.type), t.payload, p, full - 1), full - 1),
                     too_short(full - 1, t.type)});
        v.push_back({"Type" + n + "NoPayload", nlmsg(static_cast<std::uint16_t>(t.type), nullptr, 0, p),
                     too_short(16, t.type)});
        // The buffer holds the whole payload, but the message says it is shorter: nlmsg_len is what counts.
        v.push_back({"Type" + n + "ShortLenInALongerBuffer",
                     nlmsg(static_cast<std::uint16_t>(t.type), t.payload, p, full - 1), too_short(full - 1, t.type)});
    }
    return v;
}

TEST_F(Control, MalformedAndShortBuffersAreNotActedOn)
{
    configure();
    const Snapshot before = Snapshot::take();
    for (const BadBuffer &c : bad_buffers()) {
        SCOPED_TRACE(testing::Message() << c.name << " (" << c.buffer.size() << " bytes)");
        hk::log_clear();
        send_buffer(c.buffer);
        EXPECT_TRUE(log_is(c.log));
        expect_untouched(before);
    }
}

// The same messages at their exact full length are applied: the checks above sit on the boundary.
TEST_F(Control, MessagesOfExactlyTheirLengthAreApplied)
{
    configure();
    send_buffer(nlmsg(1, Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, pid()));
    EXPECT_EQ((Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}), Snapshot::take().ourMac);
    send_buffer(nlmsg(2, Bytes(180, 0x5A), pid()));
    EXPECT_EQ(Bytes(180, 0x5A), Snapshot::take().pktInfo);
    send_buffer(nlmsg(5, Bytes{0, 0, 0, 0}, pid()));
    EXPECT_EQ(0, *hk::state().lbdEnable);
    send_buffer(nlmsg(6, concat(field("ra7"), field("mesh7")), pid()));
    EXPECT_EQ(concat(field("ra7"), field("mesh7")), Snapshot::take().mesh);
    set_table(table_);                          // a port that sends to a real device
    send_buffer(nlmsg(3, Bytes{1, 0}, pid()));  // slot 1 in host order (little-endian) or 256 (big-endian)
    const std::uint8_t one[2] = {1, 0};
    std::uint16_t host;
    std::memcpy(&host, one, 2);
    const bool little = host == 1;
    if (little) {
        EXPECT_EQ(1u, hk::packet_sends().size());
        EXPECT_TRUE(log_is({}));
    } else {
        EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "portIndex:256"}}));
    }
    send_buffer(nlmsg(0, nullptr, 0, pid()));
    EXPECT_EQ(pid(), *hk::state().lbdUserPid);
}

// ---- the capability check and buffers of two messages -----------------------------------------------------------------

// CAP_NET_RAW does not stand in for CAP_NET_ADMIN: with it or without it, such a sender is ignored.
TEST_F(Control, SenderWithoutNetAdminChangesNothingAndSendsNothing)
{
    configure();
    const Snapshot before = Snapshot::take();
    for (bool netRaw : {true, false}) {
        SCOPED_TRACE(netRaw ? "with CAP_NET_RAW" : "without CAP_NET_RAW");
        hk::NlOptions noCap;
        noCap.capNetAdmin = false;
        noCap.capNetRaw = netRaw;
        int sock = hk::nl_open(NETLINK_LBD_CAP, noCap);
        ASSERT_GT(sock, 0);
        const std::uint32_t p = hk::nl_portid(sock);
        const Bytes messages[] = {
            nlmsg(0, nullptr, 0, p),
            nlmsg(0, nullptr, 0, 0),
            nlmsg(1, Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, p),
            nlmsg(2, Bytes(180, 0x5A), p),
            nlmsg(3, bytes_of(std::uint16_t{2}), p),
            nlmsg(3, bytes_of(std::uint16_t{9}), p),
            nlmsg(5, Bytes{0, 0, 0, 0}, p),
            nlmsg(6, concat(field("ra7"), field("mesh7")), p),
            nlmsg(9, nullptr, 0, p),
            nlmsg(1, nullptr, 0, p),
        };
        for (const Bytes &m : messages)
            send_buffer(m, sock);
        EXPECT_TRUE(log_is({}));
        expect_untouched(before);
        EXPECT_TRUE(hk::sibling_calls().empty());
        hk::nl_close(sock);
    }
}

TEST_F(Control, OnlyTheFirstMessageOfABufferIsProcessed)
{
    configure();
    const Snapshot before = Snapshot::take();
    const Bytes newMac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    const Bytes off = {0, 0, 0, 0};

    send_buffer(concat(nlmsg(1, newMac, pid()), nlmsg(5, off, pid())));
    Snapshot want = before;
    want.ourMac = newMac;
    EXPECT_TRUE(Snapshot::take() == want) << "the second message was applied";
    EXPECT_TRUE(log_is({}));

    hk::log_clear();
    send_buffer(concat(nlmsg(9, nullptr, 0, pid()), nlmsg(1, Bytes(6, 0x33), pid())));
    EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "error nl msg type(9)"}}));
    EXPECT_TRUE(Snapshot::take() == want);

    hk::log_clear();
    send_buffer(concat(nlmsg(3, bytes_of(std::uint16_t{5}), pid()), nlmsg(3, bytes_of(std::uint16_t{1}), pid())));
    EXPECT_TRUE(log_is({{"lbd_cap_nl_handle", "portIndex:5"}}));
    EXPECT_TRUE(hk::packet_sends().empty());

    // The first message is shorter than the buffer; what follows it is not a message at all.
    hk::log_clear();
    send_buffer(concat(nlmsg(5, bytes_of(int{7}), pid()), Bytes(9, 0xEE)));
    EXPECT_EQ(7, *hk::state().lbdEnable);
    EXPECT_TRUE(log_is({}));
}

// ---- the port lookup ----------------------------------------------------------------------------------------------------

struct Lookup {
    const char *name;  // nullptr: no device
    unsigned short port;
};

TEST_F(Control, PortLookupComparesAtMostSixteenCharactersAndTheLowerSlotWins)
{
    std::vector<LBD_PKT_INFO> t = table({"eth0", "abcdefghijklmnop", "dup", "dup", ""}, {});
    t[4].portIndex = 7;  // the record's portIndex is the answer, not its slot
    t[3].portIndex = 9;
    set_table(t);
    const Lookup cases[] = {
        {"eth0", 0},
        {"abcdefghijklmnop", 1},
        {"abcdefghijklmnopXYZ", 1},  // equal in the first 16 characters
        {"abcdefghijklmno", LBD_NO_PORT},
        {"dup", 2},
        {"eth", LBD_NO_PORT},
        {"eth00", LBD_NO_PORT},
        {"", 7},
        {nullptr, LBD_NO_PORT},
    };
    for (const Lookup &c : cases)
        EXPECT_EQ(c.port, lbd_find_port_index_by_name(c.name)) << (c.name ? c.name : "(null)");
}

TEST_F(Control, PortLookupOnTheZeroTableMatchesOnlyTheEmptyName)
{
    EXPECT_EQ(0u, lbd_find_port_index_by_name(""));
    EXPECT_EQ(LBD_NO_PORT, lbd_find_port_index_by_name("eth0"));
    EXPECT_EQ(LBD_NO_PORT, lbd_find_port_index_by_name(nullptr));
}

}  // namespace
