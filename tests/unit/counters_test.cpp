// SPDX-License-Identifier: GPL-2.0-only
// The module's counters (lbd_counters.h): a table of frames at the hooks, probe sends and control messages,
// each with the counters it must move and by how much, every other counter unchanged; the frames of every
// other EtherType, which the filter accepts before the core, move none. Then the per-CPU copies and the
// netlink unit as a module parameter.
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lbd_unit.h"

namespace {

using namespace lbdtest;

using Counts = std::map<lbd_counter, unsigned long>;

// The counters that moved between two reads, by name, for a readable failure.
std::string moved(const std::vector<unsigned long> &before, const std::vector<unsigned long> &after)
{
    // Each counter that moved adds a space, its name, a plus sign and the difference, so the text
    // follows "moved:" directly in the failure message. The subtraction is unsigned: a counter
    // that fell would show as a huge number.
    std::string s;
    for (unsigned c = 0; c < LBD_CNT_NUM; ++c)
        if (after[c] != before[c])
            s += " " + hk::counter_names()[c] + "+" + std::to_string(after[c] - before[c]);
    return s.empty() ? " none" : s;
}

// br0 with ports eth0..eth4 (the five records), eth9 (in no record), ra0 (plain wireless) and ra1 (the mesh
// access point); the module configured and enabled, a daemon registered, the clock at 1000.
class Counters : public ModuleTest {
protected:
    // TearDown() and SetUp() are also called by hand between the rows of the table test, so
    // everything a row relies on has to be put in place here.
    void SetUp() override
    {
        ModuleTest::SetUp();
        br_ = hk::add_bridge("br0");
        for (int i = 0; i < LBD_PORT_NUM; ++i)
            eth_[i] = hk::add_port(br_, "eth" + std::to_string(i));
        eth9_ = hk::add_port(br_, "eth9");
        ra0_ = hk::add_port(br_, "ra0");
        ra1_ = hk::add_port(br_, "ra1");
        // The second list gives the interface each slot sends on. Here it is the port itself,
        // where the Detect fixture sends by way of br0.
        table_ = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {eth_[0], eth_[1], eth_[2], eth_[3], eth_[4]});
        register_daemon();
        set_mac(kMac);
        set_table(table_);
        set_mesh("ra1", "mesh0");
        set_enable(1);
        // Report stamps start at zero, so a clock below ten seconds would hold back even the first
        // report of a pair. 1000 is well past that.
        hk::set_seconds(1000);
    }

    // Builds the probe the module would send for this slot, with its address and the slot's
    // current token. The slot indexes table_, so it must be below LBD_PORT_NUM; a test of a slot
    // beyond the table calls probe() directly. A tci of -1 leaves the frame untagged.
    Bytes own(std::uint16_t slot, int tci = -1) const { return probe(kMac, slot, table_[slot].hmac, tci); }
    unsigned pre(const Bytes &f, int in, const hk::Layout &layout = {})
    {
        return hk::run_hook(LBDK_NF_BR_PRE_ROUTING, f, in, 0, layout);
    }
    unsigned out(const Bytes &f, int dev) { return hk::run_hook(LBDK_NF_BR_LOCAL_OUT, f, 0, dev); }
    unsigned post(const Bytes &f, int dev) { return hk::run_hook(LBDK_NF_BR_POST_ROUTING, f, 0, dev); }

    int br_ = 0, eth_[LBD_PORT_NUM] = {}, eth9_ = 0, ra0_ = 0, ra1_ = 0;
    std::vector<LBD_PKT_INFO> table_;
};

// A frame of another EtherType: IPv4, untagged or behind one tag, 60 bytes.
Bytes other_frame(bool tagged)
{
    Bytes f(60, 0);
    for (int i = 0; i < 6; ++i)
        f[i] = 0xFF;
    // The source is the module's own address, so it is the EtherType that sets this frame apart
    // from a probe.
    std::memcpy(&f[6], kMac.b, 6);
    if (tagged) {
        // Byte 13 is already zero, giving the 802.1Q tag type 0x8100. Bytes 14 and 15 hold VLAN 7,
        // and the real EtherType, 0x0800, moves to bytes 16 and 17.
        f[12] = 0x81;
        f[14] = 0x00;
        f[15] = 0x07;
        f[16] = 0x08;
    } else {
        f[12] = 0x08;
    }
    return f;
}

// The cases are lambdas in a free function and cannot reach protected members, so the
// using-declarations make those members public. TEST_F derives its test class from this one, which
// is why the test body can hand itself to a case.
class CountersTable : public Counters {
public:
    // The table's cases reach the fixture's helpers through these.
    using Counters::eth9_;
    using Counters::eth_;
    using Counters::out;
    using Counters::own;
    using Counters::post;
    using Counters::pre;
    using Counters::ra0_;
    using Counters::ra1_;
    using Counters::send;
    using Counters::send_buffer;
    using Counters::send_pkt;
    using Counters::set_enable;
    using Counters::table_;
    using ModuleTest::daemon_;
    using ModuleTest::pid;
};

// One row of the table. The counters are read after setup and again after act, and the difference
// must equal want. A counter that want leaves out must not move.
struct Case {
    const char *what;
    std::function<void(CountersTable &)> setup;  // counted neither way
    std::function<void(CountersTable &)> act;
    Counts want;
};

const Mac kOther = {{0x02, 0x99, 0x99, 0x99, 0x99, 0x99}};
// Setup is called for each row without a check, and calling an empty std::function would throw, so
// a row with nothing to prepare needs this.
const auto kNothing = [](CountersTable &) {};

// The control messages a daemon may send, each well formed: none of them counts.
void valid_messages(CountersTable &t)
{
    t.send(LBD_NL_MSG_TYPE_SET_UP);
    t.send(LBD_NL_MSG_TYPE_SET_AP_MAC, Bytes(kMac.b, kMac.b + 6));
    t.send(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(t.table_));
    Bytes mesh(32, 0);
    // The buffer is zero-filled, so the copied three characters are followed by a terminating
    // zero.
    std::memcpy(&mesh[0], "ra1", 3);
    t.send(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, mesh);
    t.set_enable(1);
    t.send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, Bytes{}, 0));  // pid 0: stored (and logged), not refused
    // Port id 0 above left no daemon registered; this registers the test's own socket again.
    t.send(LBD_NL_MSG_TYPE_SET_UP);
}

std::vector<Case> cases()
{
    using T = CountersTable;
    auto c = [](std::function<void(T &)> f) { return f; };
    return {
        // ---- pre-routing: own probes, foreign frames, reports --------------------------------------------------
        {"own probe back in on another port: seen for its slot, reported",
         kNothing,
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_SENT, 1}}},
        {"tagged own probe, its bytes in fragments",
         kNothing,
         c([](T &t) {
             // The 14 linear bytes end just after the tag type. The first fragment holds bytes 14
             // to 16 and the second starts at 17, so the inner EtherType at 16 and 17 is split
             // between two fragments.
             t.pre(t.own(4, 10), t.eth_[0], hk::Layout(14, {3, 3}));
         }),
         {{LBD_CNT_PROBE_SEEN_4, 1}, {LBD_CNT_REPORT_SENT, 1}}},
        {"the same pair again within ten seconds, and in the other order: held",
         c([](T &t) {
             // This first report stamps the pair at 1000. The clock then moves to 1009, and nine
             // seconds is still inside the interval.
             t.pre(t.own(2), t.eth_[4]);
             hk::advance(9);
         }),
         c([](T &t) {
             t.pre(t.own(2), t.eth_[4]);
             // Both orders of a pair share one stamp, so 4 to 2 is held back by the report of 2 to
             // 4. Each probe still counts as seen for the slot it was sent for.
             t.pre(t.own(4), t.eth_[2]);
         }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_PROBE_SEEN_4, 1}, {LBD_CNT_REPORT_HELD, 2}}},
        {"ten seconds later: reported again",
         c([](T &t) {
             t.pre(t.own(2), t.eth_[4]);
             // 1010 - 1000 is exactly ten: the interval ends at ten seconds, not after it.
             hk::advance(10);
         }),
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_SENT, 1}}},
        {"own probe in on a port in no record: seen, no report",
         kNothing,
         c([](T &t) { t.pre(t.own(1), t.eth9_); }),
         {{LBD_CNT_PROBE_SEEN_1, 1}}},
        {"foreign: another device's probe, a stale token, a slot beyond the table, a cut probe, tagged",
         kNothing,
         c([](T &t) {
             t.pre(probe(kOther, 1, t.table_[1].hmac), t.eth_[0]);
             std::uint8_t stale[LBD_HMAC_LEN] = {};
             t.pre(probe(kMac, 1, stale), t.eth_[0]);
             // Slot 5 is the first one past the table. It carries slot 0's valid token, so the
             // slot number is what makes it foreign.
             t.pre(probe(kMac, 5, t.table_[0].hmac), t.eth_[0]);
             Bytes cut = t.own(1);
             cut.resize(cut.size() - 1);
             t.pre(cut, t.eth_[0]);
             t.pre(probe(kOther, 1, t.table_[1].hmac, 7), t.eth_[0]);
         }),
         {{LBD_CNT_FOREIGN, 5}}},
        {"no daemon registered: lost",
         c([](T &t) { t.send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, Bytes{}, 0)); }),
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_LOST_NO_DAEMON, 1}}},
        {"the daemon's socket closed: lost",
         c([](T &t) {
             // A second socket takes over the registration and is then closed, so the module keeps
             // a port id nobody listens on while daemon_ itself stays open.
             int gone = hk::nl_open(NETLINK_LBD_CAP);
             t.send(LBD_NL_MSG_TYPE_SET_UP, {}, gone);
             hk::nl_close(gone);
         }),
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_LOST_GONE, 1}}},
        {"the daemon's queue full: lost",
         c([](T &t) { hk::nl_set_queue_limit(t.daemon_, 0); }),
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_LOST_FULL, 1}}},
        {"no buffer for the report: lost",
         c([](T &) { hk::fail_alloc(1); }),
         c([](T &t) { t.pre(t.own(2), t.eth_[4]); }),
         {{LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_LOST_OTHER, 1}}},

        // ---- egress ---------------------------------------------------------------------------------------------
        {"own probe toward another port: held to its port; toward its own: nothing",
         kNothing,
         c([](T &t) {
             EXPECT_EQ(LBDK_NF_DROP, t.out(t.own(2), t.eth_[3]));
             EXPECT_EQ(LBDK_NF_ACCEPT, t.out(t.own(2), t.eth_[2]));
         }),
         {{LBD_CNT_HELD_TO_PORT, 1}}},
        {"probe EtherType toward ra0: dropped; toward the mesh access point or a wired port: nothing",
         kNothing,
         c([](T &t) {
             // A foreign probe shows that the wireless drop goes by EtherType, not by whose probe
             // it is. ra1 passes because the fixture named it as the mesh access point.
             const Bytes foreign = probe(kOther, 1, t.table_[1].hmac);
             EXPECT_EQ(LBDK_NF_DROP, t.post(foreign, t.ra0_));
             EXPECT_EQ(LBDK_NF_DROP, t.post(t.own(3, 5), t.ra0_));
             EXPECT_EQ(LBDK_NF_ACCEPT, t.post(foreign, t.ra1_));
             EXPECT_EQ(LBDK_NF_ACCEPT, t.post(foreign, t.eth_[1]));
         }),
         {{LBD_CNT_DROP_WIRELESS, 2}}},
        {"detection disabled: the hooks count nothing",
         c([](T &t) { t.set_enable(0); }),
         c([](T &t) {
             // With detection enabled these four frames would count as seen and reported, foreign,
             // held to port and dropped toward wireless.
             t.pre(t.own(2), t.eth_[4]);
             t.pre(probe(kOther, 1, t.table_[1].hmac), t.eth_[0]);
             t.out(t.own(2), t.eth_[3]);
             t.post(t.own(2), t.ra0_);
         }),
         {}},
        {"frames of other EtherTypes, at every hook, toward ra0 too: nothing",
         kNothing,
         c([](T &t) {
             for (bool tagged : {false, true})
                 for (const hk::Layout &layout : {hk::Layout{}, hk::Layout(14, {1})}) {
                     // Two frames, two buffer layouts and three hooks make twelve calls. In the
                     // split layout the tagged frame's real EtherType lies outside the linear
                     // part.
                     const Bytes f = other_frame(tagged);
                     hk::run_hook(LBDK_NF_BR_PRE_ROUTING, f, t.eth_[1], 0, layout);
                     hk::run_hook(LBDK_NF_BR_LOCAL_OUT, f, 0, t.eth_[2], layout);
                     hk::run_hook(LBDK_NF_BR_POST_ROUTING, f, 0, t.ra0_, layout);
                 }
         }),
         {}},

        // ---- probe sends ----------------------------------------------------------------------------------------
        {"SEND_PKT: one untagged probe, then one more per management and tagged VLAN",
         kNothing,
         c([](T &t) {
             // The first message sends one untagged probe. The second sends four: untagged,
             // management VLAN 100, and tagged VLANs 20 and 30. Together that is five.
             t.send_pkt(1);
             hk::adminnet_set_vid(100);
             hk::lanmux_set_tagged("eth1", {20, 30}, 2);
             t.send_pkt(1);
         }),
         {{LBD_CNT_PROBE_SENT, 5}}},
        {"SEND_PKT whose send fails, or is short",
         kNothing,
         c([](T &t) {
             // With a management VLAN each message sends two probes. One of the two fails each
             // time and the other still goes out, so two messages give two sent and two failed. A
             // send that takes 39 bytes, fewer than the probe has, counts as failed.
             hk::adminnet_set_vid(100);
             hk::fail_sendmsg(-ENOBUFS);
             t.send_pkt(1);
             hk::fail_sendmsg(39);
             t.send_pkt(1);
         }),
         {{LBD_CNT_PROBE_SENT, 2}, {LBD_CNT_PROBE_SEND_FAILED, 2}}},
        {"SEND_PKT without a packet socket: one failure",
         kNothing,
         c([](T &t) {
             // Without a socket no probe is attempted, so the failure counts once for the message,
             // not once per probe.
             hk::fail_packet_socket(-ENOMEM);
             t.send_pkt(1);
         }),
         {{LBD_CNT_PROBE_SEND_FAILED, 1}}},

        // ---- control messages -----------------------------------------------------------------------------------
        {"every well-formed message: nothing", kNothing, c(valid_messages), {}},
        {"a sender without CAP_NET_ADMIN",
         kNothing,
         c([](T &t) {
             hk::NlOptions o;
             o.capNetAdmin = false;
             int user = hk::nl_open(NETLINK_LBD_CAP, o);
             t.send(LBD_NL_MSG_TYPE_ENABLE_LBD, bytes_of(0), user);
             // LOOP_INFO from a privileged sender would count as a bad type. Counting it under the
             // missing capability shows which check comes first.
             t.send(LBD_NL_MSG_TYPE_LOOP_INFO, {}, user);  // refused before its type is read
         }),
         {{LBD_CNT_CTL_NO_CAP, 2}}},
        {"a buffer shorter than a header, nlmsg_len below a header or beyond the buffer",
         kNothing,
         c([](T &t) {
             // A netlink header is 16 bytes. The first buffer is one byte short of that, the
             // second claims a length of 15, and the third claims 21 where header and four-byte
             // payload make 20.
             t.send_buffer(Bytes(15, 0));
             t.send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, Bytes{}, t.pid(), 15));
             t.send_buffer(nlmsg(LBD_NL_MSG_TYPE_ENABLE_LBD, bytes_of(1), t.pid(), 21));
         }),
         {{LBD_CNT_CTL_BAD_LEN, 3}}},
        {"a payload short for its type",
         kNothing,
         c([](T &t) {
             // An address needs six bytes and a slot number two; these payloads are each one byte
             // short.
             t.send(LBD_NL_MSG_TYPE_SET_AP_MAC, Bytes(5, 1));
             t.send(LBD_NL_MSG_TYPE_SEND_PKT, Bytes(1, 0));
             t.send(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, Bytes(179, 0));
         }),
         {{LBD_CNT_CTL_SHORT_PAYLOAD, 3}}},
        {"a type that is not a daemon's: LOOP_INFO, CNT, 0xFFFF",
         kNothing,
         c([](T &t) {
             for (std::uint16_t type : {4, 7, 0xFFFF})
                 t.send_buffer(nlmsg(type, Bytes{}, t.pid()));
         }),
         {{LBD_CNT_CTL_BAD_TYPE, 3}}},
        {"SET_UP naming another socket's port id",
         kNothing,
         c([](T &t) { t.send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, Bytes{}, t.pid() + 1)); }),
         {{LBD_CNT_CTL_BAD_PID, 1}}},
        {"SEND_PKT of slot 5 and 0xFFFF",
         kNothing,
         c([](T &t) {
             // Valid slots are 0 to 4, so 5 is the first one refused and 0xFFFF the largest the
             // field can hold. A refused slot does not count as a failed send as well.
             t.send_pkt(5);
             t.send_pkt(0xFFFF);
         }),
         {{LBD_CNT_CTL_BAD_SLOT, 2}}},
    };
}

TEST_F(CountersTable, EachEventMovesExactlyItsCounters)
{
    const std::vector<Case> all = cases();
    for (const Case &k : all) {
        SCOPED_TRACE(k.what);
        // The framework has already run SetUp() before the body, so that state is torn down first.
        // Each row then starts on a fresh module, and the last row is left for the framework to
        // tear down.
        TearDown();
        SetUp();
        k.setup(*this);
        // Read after setup, so whatever the preparation counted is left out of the comparison.
        const std::vector<unsigned long> before = hk::counters();
        k.act(*this);
        const std::vector<unsigned long> after = hk::counters();
        // Starting from a copy of the earlier values makes the comparison cover the counters a row
        // does not name.
        std::vector<unsigned long> want = before;
        for (const auto &[counter, delta] : k.want)
            want[counter] += delta;
        EXPECT_EQ(want, after) << "moved:" << moved(before, after);
        // A frame or report buffer still alive here was leaked by the row just run.
        EXPECT_EQ(0u, hk::skbs_live());
    }
}

// Every counter has a name, and a case of the table moves it.
TEST(CountersNames, EveryCounterHasANameAndTheTableMovesIt)
{
    ASSERT_EQ(static_cast<std::size_t>(LBD_CNT_NUM), hk::counter_names().size());
    std::vector<bool> covered(LBD_CNT_NUM, false);
    // The rows are only read here and none of their lambdas run, so this test needs no fixture.
    for (const Case &k : cases())
        for (const auto &entry : k.want)
            covered[entry.first] = true;
    for (unsigned c = 0; c < LBD_CNT_NUM; ++c) {
        EXPECT_FALSE(hk::counter_names()[c].empty());
        if (c < LBD_CNT_PROBE_SEEN_0 || c > LBD_CNT_PROBE_SEEN_4) {  // each slot's: ProbeSeenCountsBySlotSentFor
            EXPECT_TRUE(covered[c]) << hk::counter_names()[c] << " is moved by no case";
        }
    }
}

// Each slot counts its own probes, whatever the port they come back by.
TEST_F(Counters, ProbeSeenCountsBySlotSentFor)
{
    // Slot s gets s + 1 probes, so the expected counts 1 to 5 all differ and a mix-up between
    // slots would show. The modulo brings slot 4's probes in on eth0.
    for (std::uint16_t slot = 0; slot < LBD_PORT_NUM; ++slot)
        for (std::uint16_t n = 0; n <= slot; ++n)
            pre(own(slot), eth_[(slot + 1) % LBD_PORT_NUM]);
    const std::vector<unsigned long> got = hk::counters();
    for (unsigned slot = 0; slot < LBD_PORT_NUM; ++slot)
        EXPECT_EQ(slot + 1, got[LBD_CNT_PROBE_SEEN_0 + slot]) << "slot " << slot;
}

// Each CPU counts in its own copy; a read sums them; a new load starts from zero.
TEST_F(Counters, EachCpuCountsInItsOwnCopyAndALoadStartsFromZero)
{
    hk::set_cpu(1);
    pre(own(2), eth_[4]);
    // On CPU 3 the pair is 2 and 3, which has its own stamp: the first probe is reported and the
    // second, in the same second, is held.
    hk::set_cpu(3);
    pre(own(2), eth_[3]);
    pre(own(2), eth_[3]);
    const std::vector<std::vector<unsigned long>> rows = hk::counters_per_cpu();
    ASSERT_EQ(hk::kCpus, rows.size());
    EXPECT_EQ(1u, rows[1][LBD_CNT_PROBE_SEEN_2]);
    EXPECT_EQ(1u, rows[1][LBD_CNT_REPORT_SENT]);
    EXPECT_EQ(2u, rows[3][LBD_CNT_PROBE_SEEN_2]);
    EXPECT_EQ(1u, rows[3][LBD_CNT_REPORT_SENT]);
    EXPECT_EQ(1u, rows[3][LBD_CNT_REPORT_HELD]);
    // The sum over the copies: one from CPU 1 and two from CPU 3.
    EXPECT_EQ(3u, hk::counters()[LBD_CNT_PROBE_SEEN_2]);

    hk::nl_close(daemon_);
    daemon_ = 0;
    ASSERT_EQ(0, hk::unload());
    ASSERT_EQ(0, hk::load());
    EXPECT_EQ(std::vector<unsigned long>(LBD_CNT_NUM, 0), hk::counters());
}

// Two CPUs see the same loop at once: one reports it, the other, losing the compare-and-swap, is held.
TEST_F(Counters, ConcurrencyTwoCpusOnOneLoopOneReportIsSentAndOneHeld)
{
    bool otherRan = false;
    // The callback runs when the outer call has reached its compare-and-swap but not yet done it.
    // The nested probe, the same pair in the other order, stamps and reports first, so the outer
    // swap finds a changed stamp and fails.
    hk::at(hk::Point::CompareAndSwap, [&] {
        pre(own(4), eth_[2]);
        otherRan = true;
    });
    pre(own(2), eth_[4]);
    // If the callback never ran, the counts below would say nothing about the race.
    ASSERT_TRUE(otherRan);
    const std::vector<unsigned long> got = hk::counters();
    EXPECT_EQ(1u, got[LBD_CNT_REPORT_SENT]);
    EXPECT_EQ(1u, got[LBD_CNT_REPORT_HELD]);
    EXPECT_EQ(1u, take_reports(daemon_).size());
}

// The module parameter netlink_unit moves the control socket; the default is the build's unit.
TEST(NetlinkUnitParameter, TheControlSocketIsOpenedOnTheParametersUnit)
{
    hk::reset();
    // The parameter is set before loading because the control socket is opened during load.
    hk::set_netlink_unit_param(30);
    ASSERT_EQ(0, hk::load());
    EXPECT_TRUE(hk::netlink_kernel_socket(30));
    EXPECT_FALSE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
    // The reset also puts the parameter back to its default, which the second load then shows.
    hk::reset();
    ASSERT_EQ(0, hk::load());
    EXPECT_TRUE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
    hk::reset();
}

}  // namespace
