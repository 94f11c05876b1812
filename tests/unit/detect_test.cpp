// SPDX-License-Identifier: GPL-2.0-only
// Loop detection, loop reports and egress filtering on the modelled bridge: the typical road end to end,
// the per-pair rate limit over the wall clock, reports that cannot be delivered, and the two egress hooks
// as a table of frame against output interface.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lbd_unit.h"
#include "trace.h"

namespace {

using namespace lbdtest;

// br0 with ports eth0..eth4 (the five records, each sending on br0), ra0 (plain wireless) and ra1 (the
// mesh access point).
class Detect : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        br_ = hk::add_bridge("br0");
        for (int i = 0; i < LBD_PORT_NUM; ++i)
            eth_[i] = hk::add_port(br_, "eth" + std::to_string(i));
        ra0_ = hk::add_port(br_, "ra0");
        ra1_ = hk::add_port(br_, "ra1");
        table_ = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {br_, br_, br_, br_, br_});
        hk::set_hook_trace(true);
    }

    void configure(bool daemon = true)
    {
        if (daemon)
            register_daemon();
        set_mac(kMac);
        set_table(table_);
        set_mesh("ra1", "mesh0");
        set_enable(1);
        ASSERT_TRUE(log_is({}));
    }

    // Every frame met pre-routing and was let through.
    void expect_pre_routing_accepted_all()
    {
        for (const hk::HookCall &c : hk::hook_trace()) {
            if (c.hooknum == LBDK_NF_BR_PRE_ROUTING) {
                EXPECT_EQ(LBDK_NF_ACCEPT, c.verdict) << "pre-routing dropped a frame on ifindex " << c.in;
            }
        }
    }

    std::vector<int> ports_with_frames()
    {
        std::vector<int> v;
        for (int p : {eth_[0], eth_[1], eth_[2], eth_[3], eth_[4], ra0_, ra1_})
            if (!hk::tx_frames(p).empty())
                v.push_back(p);
        return v;
    }

    int br_ = 0, eth_[LBD_PORT_NUM] = {}, ra0_ = 0, ra1_ = 0;
    std::vector<LBD_PKT_INFO> table_;
};

// ---- the typical road -----------------------------------------------------------------------------------------

// Register, configure, enable, send on port 2; a cable from port 2 to port 4 brings the probe back in. The
// probe leaves only through eth2, the loop storms, and the daemon hears of it exactly once.
TEST_F(Detect, TypicalRoadReportsTwoFourOnceWhileTheLoopStorms)
{
    set_enable(1);
    set_mesh("ra1", "mesh0");
    set_table(table_);
    register_daemon();
    set_mac(kMac);
    hk::cable(hk::dev(eth_[2]), hk::dev(eth_[4]));
    hk::set_seconds(1000);

    send_pkt(2);
    EXPECT_EQ(std::vector<int>{eth_[2]}, ports_with_frames());
    ASSERT_EQ(1u, hk::tx_frames(eth_[2]).size());
    EXPECT_EQ(probe(kMac, 2, table_[2].hmac), hk::tx_frames(eth_[2])[0]);

    EXPECT_EQ(200u, hk::run(200));  // still storming: a loop does not stop by itself
    EXPECT_GT(hk::pending(), 0u);
    hk::NlMessage m;
    ASSERT_TRUE(hk::nl_recv(daemon_, &m));
    Bytes want(20, 0);
    const std::uint32_t len = 20;
    const std::uint16_t type = 4;
    const LBD_PORTS ports = {2, 4};
    std::memcpy(&want[0], &len, 4);
    std::memcpy(&want[4], &type, 2);
    std::memcpy(&want[16], &ports, 4);
    EXPECT_EQ(want, m.bytes);
    EXPECT_TRUE(m.markedKernel);
    EXPECT_EQ(0u, m.senderPortid);
    EXPECT_EQ(0u, m.dstGroup);
    EXPECT_FALSE(hk::nl_recv(daemon_, &m)) << "the loop was reported more than once";
    ASSERT_EQ(1u, hk::unicasts().size());
    EXPECT_EQ(pid(), hk::unicasts()[0].portid);
    EXPECT_EQ(NETLINK_LBD_CAP, hk::unicasts()[0].unit);

    // The storm went on everywhere but to the wireless port; the daemon blocks a port and it stops.
    EXPECT_FALSE(hk::tx_frames(eth_[0]).empty());
    EXPECT_FALSE(hk::tx_frames(ra1_).empty());
    EXPECT_TRUE(hk::tx_frames(ra0_).empty());
    hk::set_blocked(eth_[4], true);
    hk::run(1000);
    EXPECT_EQ(0u, hk::pending());
    expect_pre_routing_accepted_all();
    EXPECT_TRUE(log_is({}));
    EXPECT_EQ(0u, hk::skbs_live());
}

// A port with a PVID sends only tagged probes; the tag is taken off on receive and the probe is still ours.
TEST_F(Detect, TaggedProbeComesBackAndIsReported)
{
    configure();
    hk::lanmux_set_pvid("eth2", 10);
    hk::lanmux_set_tagged("eth2", {20}, 1);
    hk::cable(hk::dev(eth_[2]), hk::dev(eth_[4]));
    hk::set_seconds(1000);
    send_pkt(2);
    ASSERT_EQ(2u, hk::tx_frames(eth_[2]).size());
    EXPECT_EQ(std::vector<int>{eth_[2]}, ports_with_frames());
    EXPECT_EQ(probe(kMac, 2, table_[2].hmac, 10), hk::tx_frames(eth_[2])[0]);
    hk::run(100);
    const std::vector<LBD_PORTS> r = take_reports(daemon_);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(2u, r[0].txPortIndex);
    EXPECT_EQ(4u, r[0].rxPortIndex);
}

// ---- the rate limit over the wall clock ---------------------------------------------------------------------------

// Every port is cabled to an outside station; a test takes what left through one port and brings it back
// in through another, as a loop would, once.
class DetectBounce : public Detect {
protected:
    void SetUp() override
    {
        Detect::SetUp();
        for (int i = 0; i < LBD_PORT_NUM; ++i) {
            ep_[i] = hk::add_endpoint("station" + std::to_string(i));
            hk::cable(hk::dev(eth_[i]), hk::endpoint(ep_[i]));
        }
        eth9_ = hk::add_port(br_, "eth9");  // a port in no record
        ep9_ = hk::add_endpoint("station9");
        hk::cable(hk::dev(eth9_), hk::endpoint(ep9_));
    }

    // Sends the probes of slot tx and brings the first back in on `rxIfindex`; the reports it caused.
    std::vector<LBD_PORTS> bounce(std::uint16_t tx, int rxIfindex)
    {
        const std::size_t before = hk::endpoint_frames(ep_[tx]).size();
        send_pkt(tx);
        hk::run();
        const std::vector<Bytes> got = hk::endpoint_frames(ep_[tx]);
        EXPECT_EQ(before + 1, got.size());
        if (got.size() <= before)
            return {};
        hk::receive(rxIfindex, got[before]);
        hk::run();
        EXPECT_EQ(0u, hk::pending());
        return take_reports(daemon_);
    }

    int ep_[LBD_PORT_NUM] = {}, eth9_ = 0, ep9_ = 0;
};

struct Step {
    enum { Set, Advance } clock;
    long value;
    std::uint16_t tx, rx;
    bool report;
};

struct RateCase {
    const char *name;
    std::vector<Step> steps;
};

Step at(long t, std::uint16_t tx, std::uint16_t rx, bool r) { return Step{Step::Set, t, tx, rx, r}; }
Step plus(long d, std::uint16_t tx, std::uint16_t rx, bool r) { return Step{Step::Advance, d, tx, rx, r}; }

const RateCase kRateCases[] = {
    {"ThreeSecondsLaterNothingTenSecondsLaterAgain",
     {at(1000, 2, 4, true), plus(3, 2, 4, false), plus(6, 2, 4, false), plus(1, 2, 4, true), plus(0, 2, 4, false)}},
    {"ReversePairIsHeldBack",
     {at(1000, 2, 4, true), plus(5, 4, 2, false), plus(4, 4, 2, false), plus(1, 4, 2, true), plus(1, 2, 4, false),
      plus(9, 2, 4, true)}},
    {"OtherPairsAreIndependent",
     {at(1000, 2, 4, true), plus(0, 2, 3, true), plus(0, 3, 4, true), plus(0, 4, 4, true), plus(0, 0, 1, true),
      plus(0, 2, 4, false), plus(0, 3, 2, false)}},
    {"BackOnItsOwnPortIsAPair", {at(1000, 3, 3, true), plus(9, 3, 3, false), plus(1, 3, 3, true)}},
    {"NothingBeforeTenSecondsAfterTheEpoch",
     {at(0, 2, 4, false), at(5, 2, 4, false), at(9, 4, 2, false), at(10, 2, 4, true)}},
    {"ClockSteppedBackReportsAtOnce",
     {at(1000, 2, 4, true), at(990, 2, 4, true), plus(3, 4, 2, false), at(1000, 2, 4, true)}},
};

class DetectRate : public DetectBounce, public testing::WithParamInterface<RateCase> {};

// The report decisions the hosted kernel's trace tells of (trace.h's Report events), while it lives.
class Decisions {
public:
    Decisions() { hk::set_trace_observer(&Decisions::observe, this); }
    ~Decisions() { hk::set_trace_observer(nullptr, nullptr); }
    std::vector<hk::TraceEvent> take() { return std::move(seen_); }

private:
    static void observe(const hk::TraceEvent &e, void *self)
    {
        if (e.kind == hk::TraceEvent::Report)
            static_cast<Decisions *>(self)->seen_.push_back(e);
    }
    std::vector<hk::TraceEvent> seen_;
};

TEST_P(DetectRate, OneReportPerPairPerInterval)
{
    configure();
    Decisions decisions;
    long clock = 0;
    const std::vector<Step> &steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        clock = s.clock == Step::Set ? s.value : clock + s.value;
        hk::set_seconds(static_cast<unsigned long>(clock));
        SCOPED_TRACE(testing::Message() << "step " << i << ": at " << clock << " s, probe for " << s.tx
                                        << " back in on " << s.rx);
        const unsigned long before = stamp(s.tx, s.rx);
        decisions.take();
        const std::vector<LBD_PORTS> r = bounce(s.tx, eth_[s.rx]);
        // One decision, as the trace tells it: held back, or the pair (lower slot first) stamped now.
        const std::vector<hk::TraceEvent> d = decisions.take();
        ASSERT_EQ(1u, d.size());
        EXPECT_EQ(!s.report, d[0].held);
        if (!s.report) {
            EXPECT_TRUE(r.empty());
            EXPECT_EQ(before, stamp(s.tx, s.rx));
            continue;
        }
        EXPECT_EQ(std::min(s.tx, s.rx), d[0].pair[0]);
        EXPECT_EQ(std::max(s.tx, s.rx), d[0].pair[1]);
        EXPECT_EQ(static_cast<unsigned long>(clock), d[0].stamp);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(s.tx, r[0].txPortIndex);
        EXPECT_EQ(s.rx, r[0].rxPortIndex);
        EXPECT_EQ(static_cast<unsigned long>(clock), stamp(s.tx, s.rx));
        EXPECT_EQ(static_cast<unsigned long>(clock), stamp(s.rx, s.tx));
    }
    expect_pre_routing_accepted_all();
    EXPECT_TRUE(log_is({}));
}

INSTANTIATE_TEST_SUITE_P(Clock, DetectRate, testing::ValuesIn(kRateCases),
                         [](const testing::TestParamInfo<RateCase> &p) { return std::string(p.param.name); });

TEST_F(DetectBounce, ProbeOnAPortInNoRecordStampsNothing)
{
    configure();
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth9_).empty());
    EXPECT_EQ(std::vector<unsigned long>(25, 0), Snapshot::take().stamps);
    EXPECT_EQ(1u, bounce(2, eth_[4]).size());
    expect_pre_routing_accepted_all();
}

// A returning probe is reported however the receiving buffer holds it: a head of any length from the
// header on, the rest in page fragments, untagged or behind a tag (which the receive path takes into
// metadata). Another device's frame of the probe's EtherType is never reported, however it is split.
TEST_F(DetectBounce, ProbeIsReportedHoweverItsBufferIsSplit)
{
    configure();
    hk::set_seconds(1000);
    Bytes foreign = probe(kMac, 2, table_[2].hmac);
    foreign[11] ^= 1;
    for (const Bytes &p : {probe(kMac, 2, table_[2].hmac), probe(kMac, 2, table_[2].hmac, 10)}) {
        std::vector<hk::Layout> layouts;
        for (std::size_t head = 14; head <= p.size(); head++)
            layouts.push_back(head);
        layouts.push_back({14, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}});
        layouts.push_back({16, {7, 9}});
        for (const hk::Layout &l : layouts) {
            hk::receive(eth_[4], foreign, l);
            hk::receive(eth_[4], p, l);
            hk::run();
            std::vector<LBD_PORTS> got = take_reports(daemon_);
            ASSERT_EQ(1u, got.size()) << p.size() << "-byte probe, head " << l.linear << ", " << l.frags.size()
                                      << " fragments";
            EXPECT_EQ(2, got[0].txPortIndex);
            EXPECT_EQ(4, got[0].rxPortIndex);
            hk::advance(LBD_REPORT_INTERVAL);
        }
    }
    expect_pre_routing_accepted_all();
    EXPECT_TRUE(log_is({}));
}

TEST_F(DetectBounce, DisabledDetectionReportsAndStampsNothing)
{
    configure();
    set_enable(0);
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    EXPECT_EQ(std::vector<unsigned long>(25, 0), Snapshot::take().stamps);
    set_enable(1);
    EXPECT_EQ(1u, bounce(2, eth_[4]).size());
}

// The record's portIndex is the port reported, not the slot the interface sits in.
TEST_F(DetectBounce, ReceivingPortIsTheRecordsPortIndex)
{
    std::swap(table_[3].ifname, table_[4].ifname);  // eth4 now in slot 3, still with portIndex 3
    configure();
    hk::set_seconds(1000);
    const std::vector<LBD_PORTS> r = bounce(2, eth_[4]);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(3u, r[0].rxPortIndex);
}

TEST_F(DetectBounce, SecondRegistrationReceivesTheReports)
{
    configure();
    int second = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(second, 0);
    send(LBD_NL_MSG_TYPE_SET_UP, {}, second);
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    const std::vector<LBD_PORTS> r = take_reports(second);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(2u, r[0].txPortIndex);
}

// ---- reports that cannot be delivered ------------------------------------------------------------------------------

// No daemon: each detection that passes the limit logs one line, so the line comes at most once per
// interval for a pair in either order.
TEST_F(DetectBounce, NoDaemonRegisteredIsLoggedOncePerInterval)
{
    configure(false);
    const Line noPeer = {"lbd_send_message_to_user", "l_lbdUserPid not init."};
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    EXPECT_TRUE(log_is({noPeer}));
    EXPECT_EQ(1000u, stamp(2, 4));
    hk::advance(3);
    bounce(2, eth_[4]);
    hk::advance(1);
    bounce(4, eth_[2]);
    EXPECT_TRUE(log_is({noPeer}));
    hk::advance(6);
    bounce(4, eth_[2]);
    EXPECT_TRUE(log_is({noPeer, noPeer}));
    EXPECT_TRUE(hk::unicasts().empty());
    EXPECT_EQ(0u, hk::alloc_calls());

    // Registering with port id 0 leaves no daemon registered either.
    register_daemon();
    send_buffer(nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, 0));
    hk::log_clear();
    hk::advance(10);
    bounce(2, eth_[4]);
    EXPECT_TRUE(log_is({noPeer}));
    EXPECT_TRUE(hk::unicasts().empty());
}

TEST_F(DetectBounce, ClosedDaemonSocketLosesTheReportSilently)
{
    configure();
    int reg = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(reg, 0);
    send(LBD_NL_MSG_TYPE_SET_UP, {}, reg);
    hk::nl_close(reg);
    hk::set_seconds(1000);
    bounce(2, eth_[4]);
    ASSERT_EQ(1u, hk::unicasts().size());
    EXPECT_EQ(-ECONNREFUSED, hk::unicasts()[0].result);
    EXPECT_EQ(0u, hk::skbs_live());
    EXPECT_TRUE(log_is({}));
    hk::advance(3);
    bounce(2, eth_[4]);
    EXPECT_EQ(1u, hk::unicasts().size()) << "the lost report did not start the interval";
}

TEST_F(DetectBounce, FullDaemonSocketLosesTheReportSilentlyAndTheIntervalRuns)
{
    configure();
    hk::nl_set_queue_limit(daemon_, 0);
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    ASSERT_EQ(1u, hk::unicasts().size());
    EXPECT_EQ(-EAGAIN, hk::unicasts()[0].result);
    EXPECT_EQ(0u, hk::skbs_live());
    EXPECT_TRUE(log_is({}));

    hk::nl_set_queue_limit(daemon_, 256);
    hk::advance(3);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    hk::advance(7);
    EXPECT_EQ(1u, bounce(2, eth_[4]).size());
}

TEST_F(DetectBounce, AllocationFailureIsLoggedAndTheIntervalRuns)
{
    configure();
    hk::fail_alloc(1);
    hk::set_seconds(1000);
    EXPECT_TRUE(bounce(2, eth_[4]).empty());
    EXPECT_TRUE(log_is({{"lbd_send_message_to_user", "pSkb is NULL."}}));
    EXPECT_TRUE(hk::unicasts().empty());
    EXPECT_EQ(1u, hk::alloc_calls());
    hk::advance(3);
    EXPECT_TRUE(bounce(4, eth_[2]).empty());
    EXPECT_EQ(1u, hk::alloc_calls());
    hk::advance(7);
    EXPECT_EQ(1u, bounce(2, eth_[4]).size());
    EXPECT_EQ(0u, hk::skbs_live());
}

// ---- egress filtering on the bridge ------------------------------------------------------------------------------

TEST_F(Detect, ProbeLeavesOnlyThroughItsOwnPortWhileEnabled)
{
    configure();
    send_pkt(1);
    EXPECT_EQ(std::vector<int>{eth_[1]}, ports_with_frames());

    // Disabled, every port gets a copy, the wireless one too.
    hk::clear_tx();
    set_enable(0);
    send_pkt(1);
    EXPECT_EQ((std::vector<int>{eth_[0], eth_[1], eth_[2], eth_[3], eth_[4], ra0_, ra1_}), ports_with_frames());
}

// A frame of the probe EtherType from another device, forwarded: never toward a plain wireless port while
// enabled; toward the mesh access point only once its name is known.
TEST_F(Detect, ForwardedProbeTypeFrameNeverLeavesThroughPlainWireless)
{
    register_daemon();
    set_mac(kMac);
    set_table(table_);
    set_enable(1);
    int station = hk::add_endpoint("pc");
    hk::cable(hk::dev(eth_[0]), hk::endpoint(station));
    Mac other = {{0x02, 0x99, 0x99, 0x99, 0x99, 0x99}};
    const Bytes foreign = probe(other, 1, table_[1].hmac);

    hk::endpoint_send(station, foreign);  // mesh names not set: both ra ports are plain wireless
    hk::run();
    EXPECT_EQ((std::vector<int>{eth_[1], eth_[2], eth_[3], eth_[4]}), ports_with_frames());

    hk::clear_tx();
    set_mesh("ra1", "mesh0");
    hk::endpoint_send(station, foreign);
    hk::run();
    EXPECT_EQ((std::vector<int>{eth_[1], eth_[2], eth_[3], eth_[4], ra1_}), ports_with_frames());
    EXPECT_EQ(foreign, hk::tx_frames(ra1_).at(0));

    hk::clear_tx();
    set_enable(0);
    hk::endpoint_send(station, foreign);
    hk::run();
    EXPECT_EQ((std::vector<int>{eth_[1], eth_[2], eth_[3], eth_[4], ra0_, ra1_}), ports_with_frames());
}

// ---- the egress hooks as a table ------------------------------------------------------------------------------------

// The frames, by row: 'D' where the hook drops it toward that column's interface, '.' where it passes.
struct EgressRow {
    const char *frame;
    const char *localOut;
    const char *postRouting;
};

class DetectEgress : public Detect {
protected:
    void SetUp() override
    {
        Detect::SetUp();
        // Columns: eth0 eth1 eth3 ra0 ra1 Ra0 r mesh0 eth9 (no record) and no device at all.
        // clang-format off
        cols_ = {eth_[0], eth_[1], eth_[3], ra0_, ra1_, hk::add_device("Ra0"), hk::add_device("r"),
                 hk::add_device("mesh0"), hk::add_device("eth9"), 0};
        // clang-format on
        const Mac other = {{0x02, 0x99, 0x99, 0x99, 0x99, 0x99}};
        const Bytes p1 = probe(kMac, 1, table_[1].hmac);
        Bytes stale = p1;
        stale[39] ^= 1;
        Bytes ipv4 = p1;
        ipv4[12] = 0x08;
        ipv4[13] = 0x00;
        Bytes taggedIpv4 = probe(kMac, 1, table_[1].hmac, 5);
        taggedIpv4[16] = 0x08;
        taggedIpv4[17] = 0x00;
        Bytes doubleTag = probe(kMac, 1, table_[1].hmac, 5);
        const std::uint8_t tag[4] = {0x81, 0x00, 0x00, 0x06};
        doubleTag.insert(doubleTag.begin() + 12, tag, tag + 4);
        Bytes bare(14, 0xFF);  // a header of the probe EtherType and nothing after it
        bare[12] = 0x99;
        bare[13] = 0x00;
        Bytes bareTagged = probe(other, 1, table_[1].hmac, 5);
        bareTagged.resize(18);
        frames_ = {
            {"probe", p1},
            {"tagged probe", probe(kMac, 1, table_[1].hmac, 5)},
            {"stale token", stale},
            {"another device's", probe(other, 1, table_[1].hmac)},
            {"18-byte tagged", bareTagged},
            {"14-byte header", bare},
            {"IPv4", ipv4},
            {"tagged IPv4", taggedIpv4},
            {"double-tagged probe", doubleTag},
        };
    }

    void check(const std::vector<EgressRow> &rows)
    {
        ASSERT_EQ(frames_.size(), rows.size());
        for (std::size_t f = 0; f < rows.size(); ++f) {
            ASSERT_EQ(frames_[f].first, std::string(rows[f].frame));
            for (std::size_t c = 0; c < cols_.size(); ++c) {
                SCOPED_TRACE(testing::Message()
                             << rows[f].frame << " toward column " << c << " (ifindex " << cols_[c] << ")");
                const unsigned lo = hk::run_hook(LBDK_NF_BR_LOCAL_OUT, frames_[f].second, 0, cols_[c]);
                const unsigned post = hk::run_hook(LBDK_NF_BR_POST_ROUTING, frames_[f].second, 0, cols_[c]);
                EXPECT_EQ(rows[f].localOut[c] == 'D' ? LBDK_NF_DROP : LBDK_NF_ACCEPT, lo) << "local-out";
                EXPECT_EQ(rows[f].postRouting[c] == 'D' ? LBDK_NF_DROP : LBDK_NF_ACCEPT, post) << "post-routing";
            }
        }
    }

    std::vector<int> cols_;
    std::vector<std::pair<std::string, Bytes>> frames_;
};

//                                      local-out     post-routing
//  columns: eth0 eth1 eth3 ra0 ra1 Ra0 r mesh0 eth9 none
TEST_F(DetectEgress, EnabledWithMeshNames)
{
    configure();
    check({
        {"probe", "D.DDDDDDDD", "...D..D..."},
        {"tagged probe", "D.DDDDDDDD", "...D..D..."},
        {"stale token", "..........", "...D..D..."},
        {"another device's", "..........", "...D..D..."},
        {"18-byte tagged", "..........", "...D..D..."},
        {"14-byte header", "..........", "...D..D..."},
        {"IPv4", "..........", ".........."},
        {"tagged IPv4", "..........", ".........."},
        {"double-tagged probe", "..........", ".........."},
    });
}

TEST_F(DetectEgress, EnabledWithoutMeshNames)
{
    register_daemon();
    set_mac(kMac);
    set_table(table_);
    set_enable(1);
    check({
        {"probe", "D.DDDDDDDD", "...DD.D..."},
        {"tagged probe", "D.DDDDDDDD", "...DD.D..."},
        {"stale token", "..........", "...DD.D..."},
        {"another device's", "..........", "...DD.D..."},
        {"18-byte tagged", "..........", "...DD.D..."},
        {"14-byte header", "..........", "...DD.D..."},
        {"IPv4", "..........", ".........."},
        {"tagged IPv4", "..........", ".........."},
        {"double-tagged probe", "..........", ".........."},
    });
}

TEST_F(DetectEgress, DisabledPassesEverything)
{
    configure();
    set_enable(0);
    const char *all = "..........";
    check({
        {"probe", all, all},
        {"tagged probe", all, all},
        {"stale token", all, all},
        {"another device's", all, all},
        {"18-byte tagged", all, all},
        {"14-byte header", all, all},
        {"IPv4", all, all},
        {"tagged IPv4", all, all},
        {"double-tagged probe", all, all},
    });
}

// The mesh station's name does not make an r-interface safe; only the access point's does.
TEST_F(DetectEgress, OnlyTheMeshAccessPointNameExemptsAnRInterface)
{
    configure();
    set_mesh("mesh0", "ra0");
    const Bytes p = frames_[0].second;
    EXPECT_EQ(LBDK_NF_DROP, hk::run_hook(LBDK_NF_BR_POST_ROUTING, p, 0, ra0_));
    EXPECT_EQ(LBDK_NF_DROP, hk::run_hook(LBDK_NF_BR_POST_ROUTING, p, 0, ra1_));
    set_mesh("ra0", "");
    EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_POST_ROUTING, p, 0, ra0_));
    EXPECT_EQ(LBDK_NF_DROP, hk::run_hook(LBDK_NF_BR_POST_ROUTING, p, 0, ra1_));
}

// ---- tags where Linux keeps them ------------------------------------------------------------------------------------

// The verdicts on frames behind tags, as the hooks see them: the receive path takes a frame's outer tag
// (802.1Q or 802.1ad) into metadata before the bridge hooks, so a received probe behind two tags still shows
// one inline 802.1Q tag and is recognised, and a forwarded frame of the probe's EtherType behind two tags is
// dropped toward a plain radio; a frame the device sends keeps every tag inline and is judged by all of
// them. The same table runs in the VM (tests/vm/scenarios.sh, tags); docs/protocol.md states it.
struct TagCase {
    const char *name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> tags;  // outermost first: {TPID, VLAN ID}
    bool foreign;                                               // another device's source address
    bool reported;                                              // received on eth4: the loop {2, 4} is reported
    bool forwardedToRadio;  // received: its forwarded copy leaves through the plain radio ra0
    bool heldToPort;        // sent by the device on br0: leaves only through eth2, slot 2's port
    bool sentToRadio;       // sent by the device: a copy leaves through ra0
};

Bytes with_tags(Bytes f, const std::vector<std::pair<std::uint16_t, std::uint16_t>> &tags)
{
    for (auto t = tags.rbegin(); t != tags.rend(); ++t) {
        const std::uint8_t tag[4] = {static_cast<std::uint8_t>(t->first >> 8), static_cast<std::uint8_t>(t->first),
                                     static_cast<std::uint8_t>(t->second >> 8), static_cast<std::uint8_t>(t->second)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

const std::pair<std::uint16_t, std::uint16_t> kQ10{0x8100, 10}, kQ100{0x8100, 100}, kAd100{0x88A8, 100};
const TagCase kTagCases[] = {
    // name                     tags            foreign reported toRadio held  sentToRadio
    {"Untagged", {}, false, true, false, true, false},
    {"Dot1Q", {kQ10}, false, true, false, true, false},
    {"Dot1ad", {kAd100}, false, true, false, false, true},
    {"Dot1QInDot1Q", {kQ100, kQ10}, false, true, false, false, true},
    {"Dot1QInDot1ad", {kAd100, kQ10}, false, true, false, false, true},
    {"ThreeTags", {kAd100, kQ100, kQ10}, false, false, true, false, true},
    {"ForeignUntagged", {}, true, false, false, false, false},
    {"ForeignDot1Q", {kQ10}, true, false, false, false, false},
    {"ForeignDot1ad", {kAd100}, true, false, false, false, true},
    {"ForeignDot1QInDot1Q", {kQ100, kQ10}, true, false, false, false, true},
    {"ForeignDot1QInDot1ad", {kAd100, kQ10}, true, false, false, false, true},
    {"ForeignThreeTags", {kAd100, kQ100, kQ10}, true, false, true, false, true},
};

class DetectTags : public Detect, public testing::WithParamInterface<TagCase> {
protected:
    // Sends a frame through an in-kernel packet socket on br0, as a process of the device does.
    void send_on_bridge(const Bytes &f)
    {
        socket *sock = nullptr;
        ASSERT_EQ(0, lbdk_packet_socket_create(0, &sock));
        unsigned char addr[20] = {};
        addr[0] = 17;
        std::memcpy(addr + 4, &br_, 4);
        Bytes copy = f;
        EXPECT_EQ(static_cast<int>(f.size()),
                  lbdk_kernel_sendmsg(sock, reinterpret_cast<sockaddr_ll *>(addr), 20, copy.data(), copy.size()));
        lbdk_sock_release(sock);
    }
};

TEST_P(DetectTags, VerdictsAsTheHooksSeeTheFrame)
{
    const TagCase &c = GetParam();
    configure();
    hk::set_seconds(1000);
    Bytes f = with_tags(probe(kMac, 2, table_[2].hmac), c.tags);
    if (c.foreign)
        f[11] ^= 1;

    // Received on eth4, whole and with only its header linear (the inner tag then lies in a fragment).
    for (std::size_t head : {std::size_t{0}, std::size_t{14}}) {
        SCOPED_TRACE(head ? "header linear only" : "all linear");
        hk::clear_tx();
        hk::receive(eth_[4], f, head);
        hk::run();
        const std::vector<LBD_PORTS> reports = take_reports(daemon_);
        EXPECT_EQ(c.reported ? 1u : 0u, reports.size());
        if (!reports.empty()) {
            EXPECT_EQ(2, reports[0].txPortIndex);
            EXPECT_EQ(4, reports[0].rxPortIndex);
        }
        EXPECT_EQ(c.forwardedToRadio, !hk::tx_frames(ra0_).empty());
        EXPECT_EQ(1u, hk::tx_frames(ra1_).size()) << "the mesh access point carries every frame";
        EXPECT_EQ(1u, hk::tx_frames(eth_[2]).size());
        hk::advance(LBD_REPORT_INTERVAL);
    }

    // Sent by the device on br0.
    hk::clear_tx();
    send_on_bridge(f);
    const std::vector<int> wantPorts =
        c.heldToPort ? std::vector<int>{eth_[2]}
                     : (c.sentToRadio ? std::vector<int>{eth_[0], eth_[1], eth_[2], eth_[3], eth_[4], ra0_, ra1_}
                                      : std::vector<int>{eth_[0], eth_[1], eth_[2], eth_[3], eth_[4], ra1_});
    EXPECT_EQ(wantPorts, ports_with_frames());
    EXPECT_EQ(c.sentToRadio, !hk::tx_frames(ra0_).empty());
    EXPECT_TRUE(log_is({}));
}

INSTANTIATE_TEST_SUITE_P(Table, DetectTags, testing::ValuesIn(kTagCases),
                         [](const testing::TestParamInfo<TagCase> &p) { return std::string(p.param.name); });

}  // namespace
