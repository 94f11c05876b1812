// SPDX-License-Identifier: GPL-2.0-only
// The hooks against the control handler on several threads at once, for ThreadSanitizer and for the
// consistent-read scheme: two whole configurations are written in turn by two daemons while hooks match
// probes. The configurations are built so that a hook reading a record, MAC or token half replaced would
// recognise a probe that no whole configuration makes: any such match is a torn read. A second test has
// several threads see one loop at the same wall-clock second: the pair is reported once per interval.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lbd_unit.h"

namespace {

using namespace lbdtest;

unsigned reader_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n < 3 ? 2 : (n > 7 ? 6 : n - 1);
}

struct Config {
    Mac mac;
    std::vector<LBD_PKT_INFO> table;
    int enable;
};

// Slot 0: tokens that differ in every byte; they come first in the table, so a hook that does not retry
// meets a writer there soonest. Slot 1: the same token in both, so a probe for it matches only through its
// source address. Slot 3: each configuration's own token, for probes that are whole.
Config make_config(std::uint8_t seed, const std::vector<int> &ifindex, int enable)
{
    Config c;
    c.mac = Mac{{0x02, seed, seed, seed, seed, seed}};
    c.table = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, ifindex);
    for (unsigned i = 0; i < LBD_HMAC_LEN; ++i) {
        c.table[0].hmac[i] = static_cast<std::uint8_t>(seed ^ (0x80 + i));
        c.table[1].hmac[i] = static_cast<std::uint8_t>(0xC0 + i);
        c.table[3].hmac[i] = static_cast<std::uint8_t>(seed + i);
    }
    c.enable = enable;
    return c;
}

// The first k bytes of `head` and the rest of `tail`.
template <std::size_t N>
void splice(std::uint8_t (&out)[N], const std::uint8_t *head, const std::uint8_t *tail, std::size_t k)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = i < k ? head[i] : tail[i];
}

class StartLine {
public:
    explicit StartLine(unsigned parties) : waiting_(parties) {}
    void arrive_and_wait()
    {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

TEST(DetectConcurrency, NoTornConfigurationEverMatchesWhileTwoDaemonsReplaceIt)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    int dev[LBD_PORT_NUM];
    for (int i = 0; i < LBD_PORT_NUM; ++i)
        dev[i] = hk::add_device("eth" + std::to_string(i));
    const std::vector<int> ifindex(dev, dev + LBD_PORT_NUM);
    const Config a = make_config(0xAA, ifindex, 1), b = make_config(0x55, ifindex, 0x100);

    int daemons[2];
    for (int &d : daemons) {
        d = hk::nl_open(NETLINK_LBD_CAP);
        ASSERT_GT(d, 0);
    }
    auto write = [&](int sock, const Config &c) {
        const std::uint32_t p = hk::nl_portid(sock);
        hk::nl_send(sock, nlmsg(LBD_NL_MSG_TYPE_SET_AP_MAC, c.mac.b, 6, p));
        hk::nl_send(sock, nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(c.table), p));
        hk::nl_send(sock, nlmsg(LBD_NL_MSG_TYPE_ENABLE_LBD, &c.enable, 4, p));
    };
    ASSERT_EQ(16, hk::nl_send(daemons[0], nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, hk::nl_portid(daemons[0]))));
    write(daemons[0], a);
    hk::set_seconds(1000);

    // Probes no whole configuration makes: a token of slot 0 spliced from both tables (with either MAC),
    // and a source address spliced from both MACs (slot 1's token is the same in both).
    std::vector<Bytes> torn;
    for (std::size_t k : {1u, 8u, 15u}) {
        std::uint8_t t[16];
        splice(t, a.table[0].hmac, b.table[0].hmac, k);
        torn.push_back(probe(a.mac, 0, t));
        torn.push_back(probe(b.mac, 0, t, 7));
        splice(t, b.table[0].hmac, a.table[0].hmac, k);
        torn.push_back(probe(b.mac, 0, t));
        torn.push_back(probe(a.mac, 0, t, 7));
    }
    for (std::size_t k : {2u, 3u, 5u}) {  // byte 0 is 0x02 in both
        Mac m;
        splice(m.b, a.mac.b, b.mac.b, k);
        torn.push_back(probe(m, 1, a.table[1].hmac));
        splice(m.b, b.mac.b, a.mac.b, k);
        torn.push_back(probe(m, 1, a.table[1].hmac, 7));
    }
    const Bytes wholeA = probe(a.mac, 3, a.table[3].hmac), wholeB = probe(b.mac, 3, b.table[3].hmac, 7);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> tornMatches{0}, wholeMatchesA{0}, wholeMatchesB{0}, nonAcceptAtPre{0};
    const unsigned readers = reader_threads();
    StartLine start(readers + 2);

    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) {
        (void)r;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            unsigned iterations = 0;
            while (!stop.load() || iterations < 50) {
                ++iterations;
                // Local-out toward port 4: a recognised probe of slot 0, 1 or 3 is dropped there.
                for (std::size_t i = 0; i < torn.size(); ++i) {
                    if (hk::run_hook(LBDK_NF_BR_LOCAL_OUT, torn[i], 0, dev[4]) == LBDK_NF_DROP)
                        tornMatches.fetch_add(1);
                    if (hk::run_hook(LBDK_NF_BR_PRE_ROUTING, torn[i], dev[4], 0) != LBDK_NF_ACCEPT)
                        nonAcceptAtPre.fetch_add(1);
                }
                if (hk::run_hook(LBDK_NF_BR_LOCAL_OUT, wholeA, 0, dev[4]) == LBDK_NF_DROP)
                    wholeMatchesA.fetch_add(1);
                if (hk::run_hook(LBDK_NF_BR_LOCAL_OUT, wholeB, 0, dev[4]) == LBDK_NF_DROP)
                    wholeMatchesB.fetch_add(1);
                hk::run_hook(LBDK_NF_BR_PRE_ROUTING, wholeA, dev[4], 0);
                hk::run_hook(LBDK_NF_BR_PRE_ROUTING, wholeB, dev[4], 0);
            }
        });
    }
    // Two daemons write the two configurations in opposite turns. The first waits, after each whole
    // configuration, until a hook has recognised a probe of it, so readers and writers really overlap.
    const int rounds = 150;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            const Config &c = i % 2 ? b : a;
            std::atomic<unsigned> &seen = i % 2 ? wholeMatchesB : wholeMatchesA;
            const unsigned before = seen.load();
            write(daemons[0], c);
            for (int spin = 0; spin < 20000 && seen.load() == before; ++spin)
                std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 40 * rounds; ++i)
            write(daemons[1], i % 2 ? a : b);
    });
    for (std::size_t i = readers; i < threads.size(); ++i)
        threads[i].join();
    stop.store(true);
    for (unsigned i = 0; i < readers; ++i)
        threads[i].join();

    EXPECT_EQ(0u, tornMatches.load()) << "a hook recognised a probe against a half-written configuration";
    EXPECT_EQ(0u, nonAcceptAtPre.load());
    EXPECT_GT(wholeMatchesA.load(), 0u) << "the hooks never saw configuration A whole: the test proved nothing";
    EXPECT_GT(wholeMatchesB.load(), 0u) << "the hooks never saw configuration B whole: the test proved nothing";

    // Reports: only of the whole probes of slot 3, coming in on port 4, and at most one: the clock never
    // moved.
    const std::vector<LBD_PORTS> reports = take_reports(daemons[0]);
    ASSERT_LE(reports.size(), 1u);
    for (const LBD_PORTS &ports : reports) {
        EXPECT_EQ(3u, ports.txPortIndex);
        EXPECT_EQ(4u, ports.rxPortIndex);
    }

    // The writers were serialised: what is left is one of the two configurations, whole.
    const Snapshot end = Snapshot::take();
    EXPECT_TRUE(end.pktInfo == table_bytes(a.table) || end.pktInfo == table_bytes(b.table));
    EXPECT_TRUE(end.ourMac == Bytes(a.mac.b, a.mac.b + 6) || end.ourMac == Bytes(b.mac.b, b.mac.b + 6));
    EXPECT_TRUE(end.enable == a.enable || end.enable == b.enable);
    EXPECT_TRUE(hk::log().empty());
    for (int d : daemons)
        hk::nl_close(d);
    hk::reset();
}

// Send requests while another daemon replaces the table and MAC: every probe is built from one whole MAC
// and one whole token, and nothing the request reads (its own record, which the sibling modules read too)
// is read while it is being written.
TEST(DetectConcurrency, SendRequestsWhileTheTableIsReplaced)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    int dev[LBD_PORT_NUM];
    for (int i = 0; i < LBD_PORT_NUM; ++i)
        dev[i] = hk::add_device("eth" + std::to_string(i));
    const std::vector<int> ifindex(dev, dev + LBD_PORT_NUM);
    Config a = make_config(0xAA, ifindex, 1), b = make_config(0x55, ifindex, 1);
    std::memcpy(b.table[0].ifname, "lan0", 4);  // the sibling modules see a different name in each
    hk::lanmux_set_pvid("eth0", 0);
    hk::lanmux_set_pvid("lan0", 0);
    int writer = hk::nl_open(NETLINK_LBD_CAP), sender = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(writer, 0);
    ASSERT_GT(sender, 0);
    auto write = [&](const Config &c) {
        const std::uint32_t p = hk::nl_portid(writer);
        hk::nl_send(writer, nlmsg(LBD_NL_MSG_TYPE_SET_AP_MAC, c.mac.b, 6, p));
        hk::nl_send(writer, nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(c.table), p));
    };
    write(a);
    // The table changes for as long as the requests go on.
    const int rounds = 1000;
    std::atomic<bool> done{false};
    StartLine start(2);
    std::thread w([&] {
        start.arrive_and_wait();
        for (int i = 0; !done.load(); ++i)
            write(i % 2 ? a : b);
    });
    std::thread s([&] {
        start.arrive_and_wait();
        const std::uint16_t slot = 0;
        for (int i = 0; i < rounds; ++i)
            hk::nl_send(sender, nlmsg(LBD_NL_MSG_TYPE_SEND_PKT, &slot, 2, hk::nl_portid(sender)));
        done.store(true);
    });
    s.join();
    w.join();

    const std::vector<hk::PacketSend> sent = hk::packet_sends();
    EXPECT_EQ(static_cast<std::size_t>(rounds), sent.size());
    for (const hk::PacketSend &p : sent) {
        bool whole = false;
        for (const Config *m : {&a, &b})
            for (const Config *t : {&a, &b})
                whole = whole || p.frame == probe(m->mac, 0, t->table[0].hmac);
        EXPECT_TRUE(whole) << "a probe was built from a half-written MAC or token";
    }
    for (const hk::SiblingCall &c : hk::sibling_calls()) {
        if (c.function != "adminnet_get_vid") {
            EXPECT_TRUE(c.ifname == "eth0" || c.ifname == "lan0")
                << c.function << " saw the name \"" << c.ifname << "\"";
        }
    }
    EXPECT_TRUE(hk::log().empty());
    hk::nl_close(writer);
    hk::nl_close(sender);
    hk::reset();
}

// Several threads see the same loop, in both directions, within one wall-clock second: one report. Then the
// clock moves on, and each interval gives exactly one more.
TEST(DetectConcurrency, ThreadsSeeingOneLoopAtOnceReportItOncePerInterval)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    int dev[LBD_PORT_NUM];
    for (int i = 0; i < LBD_PORT_NUM; ++i)
        dev[i] = hk::add_device("eth" + std::to_string(i));
    const std::vector<LBD_PKT_INFO> t = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, {});
    int daemon = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(daemon, 0);
    const std::uint32_t p = hk::nl_portid(daemon);
    const int on = 1;
    for (const Bytes &m :
         {nlmsg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, p), nlmsg(LBD_NL_MSG_TYPE_SET_AP_MAC, kMac.b, 6, p),
          nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(t), p), nlmsg(LBD_NL_MSG_TYPE_ENABLE_LBD, &on, 4, p)})
        ASSERT_EQ(static_cast<int>(m.size()), hk::nl_send(daemon, m));
    const Bytes there = probe(kMac, 2, t[2].hmac), back = probe(kMac, 4, t[4].hmac, 3);

    struct Round {
        long advance;
        std::size_t reports;
    };
    // Then many intervals in a row: each start is another chance for two threads to decide at once.
    std::vector<Round> rounds = {{0, 1}, {3, 0}, {6, 0}, {1, 1}, {9, 0}, {1, 1}, {100, 1}};
    for (int i = 0; i < 300; ++i)
        rounds.push_back({10, 1});
    hk::set_seconds(5000);
    const unsigned threads = reader_threads() + 1;
    for (const Round &r : rounds) {
        hk::advance(r.advance);
        SCOPED_TRACE(testing::Message() << "at " << hk::seconds() << " s");
        StartLine start(threads);
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int n = 0; n < 16; ++n) {
                    if ((n + i) % 2)
                        hk::run_hook(LBDK_NF_BR_PRE_ROUTING, there, dev[4], 0);
                    else
                        hk::run_hook(LBDK_NF_BR_PRE_ROUTING, back, dev[2], 0);
                }
            });
        }
        for (std::thread &th : pool)
            th.join();
        const std::vector<LBD_PORTS> got = take_reports(daemon);
        ASSERT_EQ(r.reports, got.size());
        for (const LBD_PORTS &ports : got) {
            const bool pair = (ports.txPortIndex == 2 && ports.rxPortIndex == 4) ||
                              (ports.txPortIndex == 4 && ports.rxPortIndex == 2);
            EXPECT_TRUE(pair) << ports.txPortIndex << "," << ports.rxPortIndex;
        }
        if (r.reports) {
            EXPECT_EQ(hk::seconds(), stamp(2, 4));
            EXPECT_EQ(hk::seconds(), stamp(4, 2));
        }
    }
    EXPECT_TRUE(hk::log().empty());
    hk::nl_close(daemon);
    hk::reset();
}

// The decision itself, called on several threads released at the same instant, thousands of times: for
// each interval exactly one caller is told to report, whichever order of the pair it holds.
TEST(DetectConcurrency, DecisionOnOnePairHasOneWinnerPerInterval)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    const unsigned n = reader_threads() + 1;
    const int rounds = 3000;
    std::atomic<int> generation{0};
    std::atomic<unsigned> arrived{0}, winners{0};
    auto spin_until = [](const std::function<bool()> &done) {
        for (unsigned i = 0; !done(); ++i)
            if (i > 2000)
                std::this_thread::yield();
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; ++t) {
        pool.emplace_back([&, t] {
            for (int g = 1; g <= rounds; ++g) {
                spin_until([&] { return generation.load(std::memory_order_acquire) >= g; });
                LBD_PORTS ports = t % 2 ? LBD_PORTS{2, 4} : LBD_PORTS{4, 2};
                if (need_send_to_user_and_update(&ports))
                    winners.fetch_add(1);
                arrived.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    hk::set_seconds(1000);
    unsigned doubles = 0, none = 0;
    for (int g = 1; g <= rounds; ++g) {
        if (g > 1)
            hk::advance(g % 7 ? 10 : 11);
        const unsigned before = winners.load();
        arrived.store(0);
        generation.store(g, std::memory_order_release);
        spin_until([&] { return arrived.load(std::memory_order_acquire) == n; });
        const unsigned won = winners.load() - before;
        doubles += won > 1;
        none += won == 0;
    }
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(0u, doubles) << "rounds in which the pair was decided twice";
    EXPECT_EQ(0u, none) << "rounds in which nobody was told to report";
    EXPECT_EQ(hk::seconds(), stamp(2, 4));
    EXPECT_EQ(hk::seconds(), stamp(4, 2));
    hk::reset();
}

}  // namespace

// ---- moments chosen by the test (hk::at): deterministic interleavings --------------------------------------

// A loaded module, detection on, one daemon registered; ports eth0..eth4 are slots 0..4.
class ChosenMomentConcurrency : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        for (int i = 0; i < LBD_PORT_NUM; ++i)
            dev_[i] = hk::add_device("eth" + std::to_string(i));
        table_ = table({"eth0", "eth1", "eth2", "eth3", "eth4"}, std::vector<int>(dev_, dev_ + LBD_PORT_NUM));
        register_daemon();
        set_mac(kMac);
        set_table(table_);
        set_mesh("ra1", "apcli0");
        set_enable(1);
        hk::set_seconds(1000);
        ASSERT_TRUE(log_is({}));
    }

    int dev_[LBD_PORT_NUM] = {};
    std::vector<LBD_PKT_INFO> table_;
};

// Current kernels unregister hooks without waiting for calls running on other CPUs. A hook is on its report
// path when the module is unloaded on another CPU: the unload waits for it before the control socket goes,
// so the report is handed to the control socket (it finds no daemon: the daemon closed its socket for the
// unload) and not to a socket that is gone.
TEST_F(ChosenMomentConcurrency, UnloadWaitsForAHookOnItsReportPath)
{
    hk::nl_close(daemon_);
    std::thread unloader;
    std::atomic<bool> unloaded{false};
    std::atomic<int> unloadResult{1};
    bool unloadWaited = false;
    hk::at(hk::Point::ReportAlloc, [&] {
        unloader = std::thread([&] {
            unloadResult = hk::unload();
            unloaded = true;
        });
        while (!unloaded && hk::grace_period_waiters() == 0)
            std::this_thread::yield();
        unloadWaited = !unloaded;
    });
    EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_PRE_ROUTING, probe(kMac, 2, table_[2].hmac), dev_[4], 0));
    ASSERT_TRUE(unloader.joinable()) << "the hook never reached its report path";
    unloader.join();

    EXPECT_TRUE(unloadWaited);
    EXPECT_EQ(0, unloadResult.load());
    const std::vector<hk::Unicast> sent = hk::unicasts();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(NETLINK_LBD_CAP, sent[0].unit);
    EXPECT_EQ(-ECONNREFUSED, sent[0].result);
    EXPECT_FALSE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
    EXPECT_EQ(0u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    EXPECT_EQ(0u, hk::skbs_live());
    EXPECT_TRUE(log_is({}));
}

// Two CPUs see the same loop in the same second: the second one decides and reports while the first is
// about to stamp the pair. The first one then finds the pair stamped and stays quiet: one report.
TEST_F(ChosenMomentConcurrency, SecondCpuDecidingMeanwhileLeavesOneReport)
{
    const Bytes there = probe(kMac, 2, table_[2].hmac), back = probe(kMac, 4, table_[4].hmac);
    for (const Bytes *other : {&there, &back}) {
        hk::advance(LBD_REPORT_INTERVAL);
        bool otherRan = false;
        hk::at(hk::Point::CompareAndSwap, [&] {
            hk::run_hook(LBDK_NF_BR_PRE_ROUTING, *other, dev_[other == &there ? 4 : 2], 0);
            otherRan = true;
        });
        hk::run_hook(LBDK_NF_BR_PRE_ROUTING, there, dev_[4], 0);
        EXPECT_TRUE(otherRan) << "the hook never reached the compare-and-swap";
        const std::vector<LBD_PORTS> reports = take_reports(daemon_);
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(hk::seconds(), stamp(2, 4));
        EXPECT_EQ(hk::seconds(), stamp(4, 2));
        hk::at(hk::Point::CompareAndSwap, nullptr);
    }
}

// A daemon replaces the configuration on another CPU while a hook is at the end of its read section, every
// load done: the hook must not act on what it read, but read again. Configuration B differs from A in
// exactly what the hook reads, so its verdict (or report) shows which one it acted on.
TEST_F(ChosenMomentConcurrency, HookReadsAgainAfterAWriteOverlapsItsReadSection)
{
    std::vector<LBD_PKT_INFO> otherTokens = table_;
    for (LBD_PKT_INFO &r : otherTokens)
        r.hmac[7] ^= 0xFF;
    std::vector<LBD_PKT_INFO> otherNames = table_;
    std::memcpy(otherNames[4].ifname, "lan4", 4);
    const Bytes noMesh(32, 0);
    const Bytes probe2 = probe(kMac, 2, table_[2].hmac);
    const Bytes foreign = probe(Mac{{0x02, 0, 0, 0, 0, 0x99}}, 2, table_[2].hmac);
    const int ra1 = hk::add_device("ra1");

    struct Case {
        const char *what;
        int hooknum;
        const Bytes *frame;
        int in, out;
        Bytes write;             // the message the daemon sends in the middle
        unsigned verdictBefore;  // without the write
        unsigned verdictAfter;   // with it, read again
        std::size_t reports;     // with it
    };
    const Case cases[] = {
        {"local-out, tokens replaced", LBDK_NF_BR_LOCAL_OUT, &probe2, 0, dev_[4],
         nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(otherTokens), pid()), LBDK_NF_DROP, LBDK_NF_ACCEPT, 0},
        {"local-out, MAC replaced", LBDK_NF_BR_LOCAL_OUT, &probe2, 0, dev_[4],
         nlmsg(LBD_NL_MSG_TYPE_SET_AP_MAC, Bytes(6, 0x0A), pid()), LBDK_NF_DROP, LBDK_NF_ACCEPT, 0},
        {"pre-routing, tokens replaced", LBDK_NF_BR_PRE_ROUTING, &probe2, dev_[4], 0,
         nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(otherTokens), pid()), LBDK_NF_ACCEPT, LBDK_NF_ACCEPT, 0},
        {"pre-routing, receiving port renamed", LBDK_NF_BR_PRE_ROUTING, &probe2, dev_[4], 0,
         nlmsg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(otherNames), pid()), LBDK_NF_ACCEPT, LBDK_NF_ACCEPT, 0},
        {"post-routing, mesh names cleared", LBDK_NF_BR_POST_ROUTING, &foreign, 0, ra1,
         nlmsg(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, noMesh, pid()), LBDK_NF_ACCEPT, LBDK_NF_DROP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a write: the verdict of configuration A (and a report, at pre-routing).
        ASSERT_EQ(c.verdictBefore, hk::run_hook(c.hooknum, *c.frame, c.in, c.out));
        ASSERT_EQ(c.hooknum == LBDK_NF_BR_PRE_ROUTING ? 1u : 0u, take_reports(daemon_).size());

        hk::advance(LBD_REPORT_INTERVAL);
        bool wrote = false;
        hk::at(hk::Point::ReadRetry,
               [&] { wrote = hk::nl_send(daemon_, c.write) == static_cast<int>(c.write.size()); });
        EXPECT_EQ(c.verdictAfter, hk::run_hook(c.hooknum, *c.frame, c.in, c.out));
        EXPECT_TRUE(wrote) << "the hook never reached the end of a read section";
        EXPECT_EQ(c.reports, take_reports(daemon_).size());
        hk::at(hk::Point::ReadRetry, nullptr);

        // Configuration A again, for the next case.
        set_mac(kMac);
        set_table(table_);
        set_mesh("ra1", "apcli0");
        hk::advance(LBD_REPORT_INTERVAL);
    }
    EXPECT_TRUE(log_is({}));
}

// ---- every moment of every read section ------------------------------------------------------------------

// Every reader of the configuration, with a daemon replacing it on another CPU at each moment of the call in
// turn: before each load the module makes of its state (inside a read section or not) and at each section's
// check. Configuration A is in place when the call starts, and the write makes it B. Each pair is built so
// that a reader combining what it read of A with what it read of B shows it: an outcome neither whole
// configuration gives (a report of a pair that is no loop, a probe that no hook matches, a frame sent on one
// port's interface for another port's VLANs). Whole, the call acts on A or on B; and where every read
// section of the call reads what the write changes, a section the write overlapped is read again, so the
// call acts on B.
TEST_F(ChosenMomentConcurrency, EveryReaderActsOnOneWholeConfigurationWhereverAWriteLands)
{
    const int writer = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(writer, 0);
    const int lan0 = hk::add_device("lan0"), ra1 = hk::add_device("ra1");
    auto msg = [&](LBD_CAP_NL_MSG_TYPE type, const Bytes &payload) {
        return nlmsg(static_cast<std::uint16_t>(type), payload, pid());
    };
    auto mac_msg = [&](const Mac &m) { return msg(LBD_NL_MSG_TYPE_SET_AP_MAC, Bytes(m.b, m.b + 6)); };
    auto table_msg = [&](const std::vector<LBD_PKT_INFO> &t) {
        return msg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(t));
    };
    auto mesh_msg = [&](const std::string &ap, const std::string &sta) {
        Bytes p(32, 0);
        std::memcpy(&p[0], ap.data(), ap.size());
        std::memcpy(&p[16], sta.data(), sta.size());
        return msg(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, p);
    };
    auto config = [&](const Mac &m, const std::vector<LBD_PKT_INFO> &t, const std::string &ap) {
        return std::vector<Bytes>{mac_msg(m), table_msg(t), mesh_msg(ap, "apcli0")};
    };
    const std::vector<Bytes> a = config(kMac, table_, "ra1");

    // The probe of slot 2 loses its token, and the names of slots 1 and 2, and of 3 and 4, change places:
    // a probe recognised on A and given its receiving port on B comes in on eth4 at port 3 (a report of
    // 2>3), or leaves by eth2 at port 1 (dropped as another port's).
    std::vector<LBD_PKT_INFO> moved = table_;
    moved[2].hmac[15] ^= 0xFF;
    std::memcpy(moved[1].ifname, "eth2", 4);
    std::memcpy(moved[2].ifname, "eth1", 4);
    std::memcpy(moved[3].ifname, "eth4", 4);
    std::memcpy(moved[4].ifname, "eth3", 4);
    // MACs and tokens that differ in two bytes, and probes that take the first from A and the second from B:
    // only a comparison that read both configurations matches them.
    const Mac macB = {{0x02, 0x99, 0x22, 0x33, 0xCC, 0x55}}, macAB = {{0x02, 0x11, 0x22, 0x33, 0xCC, 0x55}};
    std::vector<LBD_PKT_INFO> tokenB = table_;
    tokenB[2].hmac[3] ^= 0xFF;
    tokenB[2].hmac[12] ^= 0xFF;
    std::uint8_t tokenAB[LBD_HMAC_LEN];
    std::memcpy(tokenAB, table_[2].hmac, LBD_HMAC_LEN);
    tokenAB[12] = tokenB[2].hmac[12];
    // Slot 0's record names lan0, a port with a PVID, and sends on lan0's interface.
    std::vector<LBD_PKT_INFO> lanRecord = table_;
    std::memset(lanRecord[0].ifname, 0, LBD_IFNAMSIZ);
    std::memcpy(lanRecord[0].ifname, "lan0", 4);
    lanRecord[0].ifindex = static_cast<unsigned short>(lan0);
    hk::lanmux_set_pvid("lan0", 7);
    // A new MAC and a new token for slot 0 in every byte, written as a daemon does: the MAC, then the table.
    const Mac macC = {{0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x34}};
    std::vector<LBD_PKT_INFO> tokenC = table_;
    for (std::uint8_t &byte : tokenC[0].hmac)
        byte ^= 0x5A;

    const Bytes probe2 = probe(kMac, 2, table_[2].hmac);
    const std::vector<std::pair<Bytes, std::string>> frames = {
        {probe(kMac, 0, table_[0].hmac), "probe A"},
        {probe(kMac, 0, table_[0].hmac, 7), "probe A, VLAN 7"},
        {probe(macC, 0, tokenC[0].hmac), "probe B"},
    };
    auto name_of = [&](int ifindex) {
        for (int i = 0; i < LBD_PORT_NUM; ++i)
            if (dev_[i] == ifindex)
                return "eth" + std::to_string(i);
        return ifindex == lan0 ? std::string("lan0") : "ifindex " + std::to_string(ifindex);
    };
    // What one call did, as a kernel shows it.
    auto at_hook = [&](int hooknum, const Bytes &frame, int in, int out) {
        return [&, hooknum, frame, in, out] {
            const unsigned verdict = hk::run_hook(hooknum, frame, in, out);
            std::string s = verdict == LBDK_NF_ACCEPT ? "accept" : verdict == LBDK_NF_DROP ? "drop" : "verdict?";
            for (const LBD_PORTS &p : take_reports(daemon_))
                s += ", report " + std::to_string(p.txPortIndex) + ">" + std::to_string(p.rxPortIndex);
            return s;
        };
    };
    auto send_slot0 = [&] {
        send_pkt(0);
        std::string s;
        for (const hk::PacketSend &p : hk::packet_sends()) {
            auto known = std::find_if(frames.begin(), frames.end(), [&](const auto &f) { return f.first == p.frame; });
            s += name_of(hk::sll_ifindex(p)) + ": " +
                 (known == frames.end() ? "a frame of no configuration" : known->second) + "; ";
        }
        for (const hk::SiblingCall &c : hk::sibling_calls())
            if (c.function != "adminnet_get_vid")
                s += c.function + "(" + c.ifname + ") ";
        return s;
    };

    struct Reader {
        const char *what;
        std::vector<Bytes> a, b;  // configuration A, whole; the write that makes it B
        std::function<std::string()> call;
        std::string onA, onB;  // what the call does on each, whole
        bool overlapGivesB;    // every read section of the call reads what the write changes
    };
    const std::vector<Reader> readers = {
        {"pre-routing: the probe's token goes and the receiving port's record moves",
         a,
         {table_msg(moved)},
         at_hook(LBDK_NF_BR_PRE_ROUTING, probe2, dev_[4], 0),
         "accept, report 2>4",
         "accept",
         true},
        {"local-out: the probe's token goes and its own port's name moves",
         a,
         {table_msg(moved)},
         at_hook(LBDK_NF_BR_LOCAL_OUT, probe2, 0, dev_[2]),
         "accept",
         "accept",
         true},
        {"pre-routing: the MAC replaced, a probe from a MAC of both",
         a,
         {mac_msg(macB)},
         at_hook(LBDK_NF_BR_PRE_ROUTING, probe(macAB, 2, table_[2].hmac), dev_[4], 0),
         "accept",
         "accept",
         true},
        {"pre-routing: the tokens replaced, a probe with a token of both",
         a,
         {table_msg(tokenB)},
         at_hook(LBDK_NF_BR_PRE_ROUTING, probe(kMac, 2, tokenAB), dev_[4], 0),
         "accept",
         "accept",
         true},
        // ra1 is the mesh AP interface only for a name whose second byte is A's and third is B's.
        {"post-routing: the mesh AP name replaced, a device named by both",
         config(kMac, table_, "ra9"),
         {mesh_msg("rX1", "apcli0")},
         at_hook(LBDK_NF_BR_POST_ROUTING, probe2, 0, ra1),
         "drop",
         "drop",
         true},
        {"post-routing: the mesh names cleared",
         a,
         {mesh_msg("", "")},
         at_hook(LBDK_NF_BR_POST_ROUTING, probe2, 0, ra1),
         "accept",
         "drop",
         true},
        // The probe is built in a section of its own, which reads only the MAC and the token: a write
        // overlapping it leaves the record copied before.
        {"send request: slot 0's record names another port",
         a,
         {table_msg(lanRecord)},
         send_slot0,
         "eth0: probe A; lanmux_getPvid(eth0) lanmux_getTaggedVlan(eth0) ",
         "lan0: probe A, VLAN 7; lanmux_getPvid(lan0) lanmux_getTaggedVlan(lan0) ",
         false},
        {"send request: the MAC and slot 0's token replaced",
         a,
         {mac_msg(macC), table_msg(tokenC)},
         send_slot0,
         "eth0: probe A; lanmux_getPvid(eth0) lanmux_getTaggedVlan(eth0) ",
         "eth0: probe B; lanmux_getPvid(eth0) lanmux_getTaggedVlan(eth0) ",
         true},
    };

    auto start_on = [&](const std::vector<Bytes> &whole) {
        for (const Bytes &m : whole)
            send_buffer(m);
        hk::advance(LBD_REPORT_INTERVAL);
        take_reports(daemon_);
        hk::clear_packet_sends();
        hk::clear_sibling_calls();
    };
    for (const Reader &r : readers) {
        SCOPED_TRACE(r.what);
        start_on(r.a);
        ASSERT_EQ(r.onA, r.call()) << "on A, whole";
        start_on(r.a);
        for (const Bytes &m : r.b)
            send_buffer(m, writer);
        ASSERT_EQ(r.onB, r.call()) << "on B, whole";

        std::string torn, stale;
        unsigned loadsInSections = 0;
        for (hk::Point point : {hk::Point::StateLoad, hk::Point::ReadRetry}) {
            const char *pointName = point == hk::Point::StateLoad ? "before load " : "at check ";
            for (unsigned nth = 1;; ++nth) {
                ASSERT_LT(nth, 1000u) << "a call that never ends";
                start_on(r.a);
                bool ran = false, wrote = true;
                hk::at(
                    point,
                    [&] {
                        ran = true;
                        for (const Bytes &m : r.b)
                            wrote = hk::nl_send(writer, m) == static_cast<int>(m.size()) && wrote;
                    },
                    nth);
                const std::string got = r.call();
                hk::at(point, nullptr);
                if (!ran)
                    break;
                ASSERT_TRUE(wrote);
                const bool overlapped = hk::moment_in_read_section();
                loadsInSections += overlapped && point == hk::Point::StateLoad;
                const std::string moment = pointName + std::to_string(nth) + (overlapped ? " (in a section)" : "");
                if (got != r.onA && got != r.onB)
                    torn += "\n  " + moment + ": " + got;
                else if (overlapped && r.overlapGivesB && got != r.onB)
                    stale += "\n  " + moment;
            }
        }
        EXPECT_EQ("", torn) << "outcomes of no whole configuration, written at these moments";
        EXPECT_EQ("", stale) << "a write overlapped a read section, and the call acted on what it had read before";
        EXPECT_GT(loadsInSections, 0u) << "no load inside a read section was reached: is the core built with "
                                          "LBD_LOAD_POINTS (cmake -DLBD_LOAD_POINTS=ON)?";
    }
    hk::nl_close(writer);
    EXPECT_TRUE(log_is({}));
}
