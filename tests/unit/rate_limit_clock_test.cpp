// SPDX-License-Identifier: GPL-2.0-only
// The report interval's wall-clock arithmetic at the edges of unsigned long: the clock wrapping at its
// maximum, stepping backwards, and crossing 2^32. get_seconds() is an unsigned long, 32 bits on the device
// and 64 on a development machine; the same cases run on both (and cross-built on MIPS), and where the
// width changes what a kernel would do, the expectation says so.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "network.h"
#include "lbd_core.h"
#include "protocol.h"

namespace {

constexpr bool kLong64 = sizeof(unsigned long) == 8;
const unsigned char kMac[LBD_MAC_LEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Step {
    enum Clock { Set, Advance } clock;
    unsigned long long value;  // Set: the new reading, truncated to unsigned long as a kernel's would be
    long delta;                // Advance: seconds, negative steps back
    unsigned short tx, rx;     // the probe: sent for slot tx, coming back in on port rx
    enum Report { No, Yes, OnlyLong64, OnlyLong32 } report;
};

struct ClockCase {
    const char *name;
    std::vector<Step> steps;
};

Step set(unsigned long long at, unsigned short tx, unsigned short rx, Step::Report r)
{
    return Step{Step::Set, at, 0, tx, rx, r};
}

Step advance(long by, unsigned short tx, unsigned short rx, Step::Report r)
{
    return Step{Step::Advance, 0, by, tx, rx, r};
}

// Shown in the test's name and in failures.
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

const ClockCase kClockCases[] = {
    // Stamps start at 0: nothing is reported before 10 seconds after the epoch.
    {"FreshStampsHoldUntilTenSeconds",
     {set(0, 2, 4, Step::No), set(9, 2, 4, Step::No), set(10, 2, 4, Step::Yes), advance(9, 2, 4, Step::No),
      advance(1, 2, 4, Step::Yes)}},
    // Stamped 3 seconds before the clock wraps; "last + 10" would wrap too and let the second probe through.
    {"IntervalRunsAcrossTheWrapOfUnsignedLong",
     {set(ULONG_MAX - 3, 2, 4, Step::Yes), advance(2, 2, 4, Step::No), advance(3, 2, 4, Step::No),
      advance(0, 4, 2, Step::No), advance(4, 2, 4, Step::No), advance(1, 2, 4, Step::Yes), advance(9, 4, 2, Step::No),
      advance(1, 4, 2, Step::Yes)}},
    // A clock stepped back past the stamp gives a huge unsigned difference: reported at once, and the new
    // stamp starts a new interval.
    {"ClockSteppedBackReportsAtOnce",
     {set(1000, 1, 3, Step::Yes), advance(-5, 1, 3, Step::Yes), advance(3, 1, 3, Step::No), advance(6, 3, 1, Step::No),
      set(1005, 1, 3, Step::Yes)}},
    {"ClockSteppedBackOneSecondReportsAtOnce",
     {set(20, 0, 1, Step::Yes), advance(-1, 0, 1, Step::Yes), advance(-1, 1, 0, Step::Yes)}},
    // A stamp taken just below 2^32 and a clock that goes past it: 0 on a 32-bit kernel, 2^32 on a 64-bit
    // one; the interval is the same either way, and a stamp kept in 32 bits on a 64-bit host would show.
    {"IntervalRunsAcross2To32",
     {set(0xFFFFFFF0ull, 1, 3, Step::Yes), advance(8, 1, 3, Step::No), advance(8, 1, 3, Step::Yes),
      advance(3, 1, 3, Step::No), advance(6, 3, 1, Step::No), advance(1, 1, 3, Step::Yes)}},
    // A module loaded while the clock reads just past 2^32: a 32-bit kernel reads 3, 3 seconds after the
    // zero stamps, and holds the report until 10; a 64-bit one reports at once, and its intervals run from
    // there.
    {"FreshStampsJustPast2To32",
     {set(0x100000003ull, 2, 2, Step::OnlyLong64), advance(7, 2, 2, Step::OnlyLong32),
      advance(3, 2, 2, Step::OnlyLong64), advance(7, 2, 2, Step::OnlyLong32)}},
};

class RateLimitClock : public testing::TestWithParam<ClockCase> {
protected:
    void SetUp() override
    {
        hk::reset();
        ASSERT_EQ(0, hk::load());
        LBD_PKT_INFO table[LBD_PORT_NUM];
        std::memset(table, 0, sizeof table);
        for (unsigned short slot = 0; slot < LBD_PORT_NUM; ++slot) {
            std::string name = "lan" + std::to_string(slot);
            ifindex_[slot] = hk::add_device(name);
            std::memcpy(table[slot].ifname, name.c_str(), name.size());
            table[slot].ifindex = static_cast<unsigned short>(ifindex_[slot]);
            table[slot].portIndex = slot;
            for (unsigned i = 0; i < LBD_HMAC_LEN; ++i)
                table[slot].hmac[i] = static_cast<unsigned char>(0x40 + slot * LBD_HMAC_LEN + i);
        }
        sock_ = hk::nl_open(NETLINK_LBD_CAP);
        ASSERT_GT(sock_, 0);
        control(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0);
        control(LBD_NL_MSG_TYPE_SET_AP_MAC, kMac, sizeof kMac);
        control(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table, sizeof table);
        const int enable = 1;
        control(LBD_NL_MSG_TYPE_ENABLE_LBD, &enable, sizeof enable);
        ASSERT_EQ(hk::nl_portid(sock_), *hk::state().lbdUserPid);
        ASSERT_EQ(1, *hk::state().lbdEnable);
    }

    void TearDown() override
    {
        if (sock_ > 0)
            hk::nl_close(sock_);
        hk::reset();
    }

    // One netlink message as the daemon sends it, from the fixture's socket.
    void control(LBD_CAP_NL_MSG_TYPE type, const void *payload, unsigned len)
    {
        const hk::Bytes msg = lbdctl::encode_message(static_cast<std::uint16_t>(type), payload, len,
                                                     lbdctl::Header{0, hk::nl_portid(sock_)});
        ASSERT_EQ(static_cast<int>(msg.size()), hk::nl_send(sock_, msg));
    }

    // The untagged probe the module builds for `slot`, as it comes back in.
    hk::Bytes probe(unsigned short slot) const
    {
        LBD_PACKET pkt;
        std::memset(&pkt, 0, sizeof pkt);
        std::memset(pkt.da, 0xFF, sizeof pkt.da);
        std::memcpy(pkt.sa, kMac, sizeof kMac);
        lbd_put_be16(&pkt.type, ETH_P_LBD);
        std::memcpy(pkt.lbdData.devMac, kMac, sizeof kMac);
        lbd_put_be16(&pkt.lbdData.index, slot);
        const LBD_PKT_INFO *table = static_cast<const LBD_PKT_INFO *>(hk::state().pktInfo);
        std::memcpy(pkt.lbdData.hmac, table[slot].hmac, LBD_HMAC_LEN);
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&pkt);
        return hk::Bytes(bytes, bytes + sizeof pkt);
    }

    // Runs the probe through pre-routing; the reports it caused, as {tx, rx} pairs.
    std::vector<LBD_PORTS> probeAndCollect(unsigned short tx, unsigned short rx)
    {
        EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_PRE_ROUTING, probe(tx), ifindex_[rx], 0));
        std::vector<LBD_PORTS> reports;
        hk::NlMessage m;
        while (hk::nl_recv(sock_, &m)) {
            unsigned short type;
            EXPECT_EQ(LBD_NLMSG_HDRLEN + sizeof(LBD_PORTS), m.bytes.size());
            if (m.bytes.size() < LBD_NLMSG_HDRLEN + sizeof(LBD_PORTS))
                continue;
            std::memcpy(&type, &m.bytes[4], 2);
            EXPECT_EQ(LBD_NL_MSG_TYPE_LOOP_INFO, type);
            LBD_PORTS ports;
            std::memcpy(&ports, &m.bytes[LBD_NLMSG_HDRLEN], sizeof ports);
            reports.push_back(ports);
        }
        return reports;
    }

    int ifindex_[LBD_PORT_NUM] = {};
    int sock_ = 0;
};

TEST_P(RateLimitClock, ReportsOncePerIntervalWhateverTheClockDoes)
{
    const ClockCase &c = GetParam();
    unsigned long expectedClock = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        if (s.clock == Step::Set) {
            expectedClock = static_cast<unsigned long>(s.value);
            hk::set_seconds(expectedClock);
        } else {
            expectedClock += static_cast<unsigned long>(s.delta);
            hk::advance(s.delta);
        }
        SCOPED_TRACE(testing::Message() << "step " << i << ": clock " << expectedClock << ", probe for slot " << s.tx
                                        << " in on port " << s.rx << ", unsigned long of " << 8 * sizeof(unsigned long)
                                        << " bits");
        // The clock is an unsigned long, and wraps like one.
        ASSERT_EQ(expectedClock, hk::seconds());

        const bool reported = s.report == Step::Yes || (s.report == Step::OnlyLong64 && kLong64) ||
                              (s.report == Step::OnlyLong32 && !kLong64);
        const std::vector<LBD_PORTS> reports = probeAndCollect(s.tx, s.rx);
        if (!reported) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(s.tx, reports[0].txPortIndex);
        EXPECT_EQ(s.rx, reports[0].rxPortIndex);
        // Both orders of the pair carry the whole reading.
        const unsigned long *stamps = hk::state().timestamp;
        EXPECT_EQ(expectedClock, stamps[s.tx * LBD_PORT_NUM + s.rx]);
        EXPECT_EQ(expectedClock, stamps[s.rx * LBD_PORT_NUM + s.tx]);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, RateLimitClock, testing::ValuesIn(kClockCases),
                         [](const testing::TestParamInfo<ClockCase> &param) { return std::string(param.param.name); });

}  // namespace
