// SPDX-License-Identifier: GPL-2.0-only
// The command end to end: the module core in the hosted kernel, lbdctl's own code speaking to it through a
// netlink user socket of that kernel. The clock moves only while the command waits, so a run of many
// seconds takes none.
//
//            br0
//     +-------+-------+
//   eth0    eth1    eth2
//            |        |
//            +--------+    a cable between two ports of the bridge: a loop
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <syslog.h>
#include <unistd.h>
#include <map>

#include <nlohmann/json.hpp>

#include "config.h"
#include "events.h"
#include "network.h"
#include "lbd_core.h"
#include "fake_env.h"  // run_lbdctl
#include "hosted_ports.h"
#include "port_control.h"
#include "state_store.h"

namespace lbdctl {
namespace {

class HostedEnv;

class HostedDaemonIo final : public FakeDaemonIo {
public:
    PortControl &ports() override { return hostedPorts; }
    HostedPorts hostedPorts;
};

class HostedTransport final : public Transport {
public:
    HostedTransport(int sock, HostedEnv &env) : sock_(sock), env_(env) {}
    ~HostedTransport() override { hk::nl_close(sock_); }
    std::uint32_t port_id() const override { return hk::nl_portid(sock_); }
    int send(const Bytes &m) override
    {
        int r = hk::nl_send(sock_, m);
        return r < 0 ? r : 0;
    }
    int recv(Bytes &out, int timeout_ms) override;
    int wait_readable(int timeout_ms) override;

private:
    int sock_;
    HostedEnv &env_;
    int pendingError_ = 0;
};

class HostedEnv final : public Env {
public:
    bool netAdmin = true;
    std::int64_t ms = 0;
    std::function<void()> onFirstWait;              // another task's work, run while the command first waits
    std::function<void(std::int64_t)> everySecond;  // the world's doings as the clock passes each second
    HostedDaemonIo io;
    std::size_t queueLimit = 0;  // the receive queue of the sockets it opens, in messages (0: as is)

    int open(int unit, std::unique_ptr<Transport> &out) override
    {
        hk::NlOptions o;
        o.capNetAdmin = netAdmin;
        int s = hk::nl_open(unit, o);
        if (s < 0)
            return s;
        if (queueLimit)
            hk::nl_set_queue_limit(s, queueLimit);
        out = std::make_unique<HostedTransport>(s, *this);
        return 0;
    }
    unsigned ifindex(const std::string &name) override { return static_cast<unsigned>(hk::ifindex_of(name)); }
    bool random(std::uint8_t *buf, std::size_t len) override
    {
        for (std::size_t i = 0; i < len; i++)
            buf[i] = static_cast<std::uint8_t>(0x5a ^ (seed_++ * 37));
        return true;
    }
    bool has_net_admin() override { return netAdmin; }
    std::optional<bool> module_loaded() override { return hk::loaded(); }
    std::optional<std::string> getenv(const std::string &) override { return std::nullopt; }
    std::int64_t wall_seconds() override { return static_cast<std::int64_t>(hk::seconds()); }
    std::int64_t monotonic_ms() override { return ms; }
    bool stop_requested() override { return false; }
    DaemonIo &daemon_io() override { return io; }
    FakeLinks links;
    int link_monitor(std::unique_ptr<LinkSource> &out) override
    {
        out = std::make_unique<FakeLinkSource>(links);
        return 0;
    }
    std::unique_ptr<EventLoop> event_loop(int &) override { return std::make_unique<TransportLoop>(); }
    FakeCtl ctl;
    std::unique_ptr<CtlListener> ctl_listen(const std::string &, int &err) override { return fake_listen(ctl, err); }
    int ctl_connect(const std::string &, std::unique_ptr<CtlConnection> &out) override
    {
        return fake_connect(ctl, out);
    }
    unsigned uid() override { return 0; }
    void notify(const std::string &) override {}
    bool journal() override { return false; }

    // Time passes: the command's clock and the kernel's wall clock together.
    void pass(int timeout_ms)
    {
        std::int64_t before = ms / 1000;
        ms += timeout_ms > 0 ? timeout_ms : 1;
        for (std::int64_t s = before + 1; s <= ms / 1000; s++) {
            hk::advance(1);
            if (everySecond)
                everySecond(s);
        }
    }

private:
    unsigned seed_ = 0;
};

int HostedTransport::recv(Bytes &out, int timeout_ms)
{
    if (int e = pendingError_) {
        pendingError_ = 0;
        return e;
    }
    for (int round = 0; round < 2; round++) {
        hk::run(1000);
        if (int e = hk::nl_take_error(sock_))
            return e;
        hk::NlMessage m;
        if (hk::nl_recv(sock_, &m)) {
            EXPECT_EQ(m.senderPortid, 0u);
            out = m.bytes;
            return 1;
        }
        if (round == 0 && env_.onFirstWait) {
            auto work = std::move(env_.onFirstWait);
            env_.onFirstWait = nullptr;
            work();
            continue;
        }
        break;
    }
    env_.pass(timeout_ms);
    return 0;
}

int HostedTransport::wait_readable(int timeout_ms)
{
    // As poll(2) would: the wait ends soon after a datagram arrives (the kernel runs in steps of at most
    // half a second of the clock), not when the time is up.
    int left = timeout_ms;
    do {
        hk::run(1000);
        if (int e = hk::nl_take_error(sock_)) {
            pendingError_ = e;  // recv() hands it out next, as it would have
            return 1;
        }
        if (hk::nl_queued(sock_) > 0)
            return 1;
        if (env_.onFirstWait) {
            auto work = std::move(env_.onFirstWait);
            env_.onFirstWait = nullptr;
            work();
            continue;
        }
        int step = std::min(left, 500);
        env_.pass(step);
        left -= step;
    } while (left > 0);
    return 0;
}

class LbdctlHosted : public ::testing::Test {
protected:
    void SetUp() override
    {
        hk::reset();
        hk::set_seconds(1700000000);
        ASSERT_EQ(hk::load(), 0);
        br0 = hk::add_bridge("br0");
        eth0 = hk::add_port(br0, "eth0");
        eth1 = hk::add_port(br0, "eth1");
        eth2 = hk::add_port(br0, "eth2");
        hk::cable(hk::dev(eth1), hk::dev(eth2));
        hk::log_clear();
    }
    void TearDown() override { hk::reset(); }

    std::string write_config(const std::string &text)
    {
        char tmpl[] = "/tmp/lbdctl-hosted-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        std::ofstream(tmpl) << text;
        files_.push_back(tmpl);
        return tmpl;
    }
    ~LbdctlHosted() override
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
    }

    HostedEnv env;
    int br0 = 0, eth0 = 0, eth1 = 0, eth2 = 0;

private:
    std::vector<std::string> files_;
};

TEST_F(LbdctlHosted, SubcommandsSetTheModuleState)
{
    ASSERT_EQ(run_lbdctl(env, {"mac", "02:00:5e:10:00:01"}).code, kExitOk);
    Result p = run_lbdctl(env, {"ports", "--port", "0:eth0", "--port", "1:eth1:00112233445566778899aabbccddeeff",
                                "--port", "2:eth2", "--send-on", "br0"});
    ASSERT_EQ(p.code, kExitOk) << p.err;
    ASSERT_EQ(run_lbdctl(env, {"mesh", "--ap", "ra1", "--sta", "apcli0"}).code, kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);

    lbd_state_view v = hk::state();
    const std::uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(v.ourMac, mac, 6));
    EXPECT_NE(*v.lbdEnable, 0);
    const auto *table = static_cast<const LBD_PKT_INFO *>(v.pktInfo);
    const char *names[] = {"eth0", "eth1", "eth2", "", ""};
    for (int s = 0; s < LBD_PORT_NUM; s++) {
        SCOPED_TRACE(s);
        EXPECT_STREQ(table[s].ifname, names[s]);
        EXPECT_EQ(table[s].portIndex, s);
        EXPECT_EQ(table[s].ifindex, s < 3 ? br0 : 0);
    }
    const std::uint8_t token1[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(0, std::memcmp(table[1].hmac, token1, 16));
    // The generated tokens the command printed are the ones the module holds.
    Token t0;
    std::memcpy(t0.data(), table[0].hmac, 16);
    EXPECT_NE(
        p.out.find("slot 0  eth0  ifindex " + std::to_string(br0) + "  token " + format_token(t0) + "  (generated)"),
        std::string::npos)
        << p.out;
    const auto *mesh = static_cast<const LDB_MESH_IFNAME *>(v.meshIfname);
    EXPECT_STREQ(mesh->meshApName, "ra1");
    EXPECT_STREQ(mesh->meshStaName, "apcli0");

    ASSERT_EQ(run_lbdctl(env, {"disable"}).code, kExitOk);
    EXPECT_EQ(*v.lbdEnable, 0);
    // Every message was well formed: the module logged nothing.
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

TEST_F(LbdctlHosted, SendPutsTheSlotsProbesOnItsInterface)
{
    ASSERT_EQ(run_lbdctl(env, {"mac", "02:00:5e:10:00:01"}).code, kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"ports", "--port", "0:eth0", "--port", "2:eth2", "--send-on", "br0"}).code, kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);
    hk::clear_tx();
    ASSERT_EQ(run_lbdctl(env, {"send", "0"}).code, kExitOk);
    std::vector<hk::Bytes> out0 = hk::tx_frames(eth0);
    ASSERT_EQ(out0.size(), 1u);
    EXPECT_EQ(out0[0].size(), static_cast<std::size_t>(LBD_PACKET_LEN));
    EXPECT_EQ(lbd_get_be16(&out0[0][22]), 0);  // the probe's slot, big-endian on the wire
    EXPECT_TRUE(hk::tx_frames(eth1).empty());
    EXPECT_TRUE(hk::tx_frames(eth2).empty());
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

TEST_F(LbdctlHosted, WatchPrintsTheLoopAnotherShellProvokes)
{
    ASSERT_EQ(run_lbdctl(env, {"mac", "02:00:5e:10:00:01"}).code, kExitOk);
    ASSERT_EQ(
        run_lbdctl(env, {"ports", "--port", "0:eth0", "--port", "1:eth1", "--port", "2:eth2", "--send-on", "br0"}).code,
        kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);

    Result sent{};
    env.onFirstWait = [&] { sent = run_lbdctl(env, {"send", "1"}); };
    Result w =
        run_lbdctl(env, {"watch", "--json", "--count", "1", "--timeout", "5", "--port", "1:eth1", "--port", "2:eth2"});
    ASSERT_EQ(sent.code, kExitOk) << sent.err;
    ASSERT_EQ(w.code, kExitOk) << w.err;
    nlohmann::json j = nlohmann::json::parse(w.out);
    save_json_output(w.out);
    EXPECT_EQ(j["tx_port"], 1);
    EXPECT_EQ(j["tx_ifname"], "eth1");
    EXPECT_EQ(j["rx_port"], 2);
    EXPECT_EQ(j["rx_ifname"], "eth2");
    EXPECT_EQ(j["unix_time"], 1700000000);
    // The report went to the watching socket, registered under its own port id: the module logged nothing.
    std::vector<hk::Unicast> u = hk::unicasts();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].portid, *hk::state().lbdUserPid);
    EXPECT_GT(u[0].result, 0);
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

// Reports the kernel drops for a full receive queue: the watch is told once, and reads on.
TEST_F(LbdctlHosted, WatchGoesOnAfterReportsWereLost)
{
    ASSERT_EQ(run_lbdctl(env, {"mac", "02:00:5e:10:00:01"}).code, kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"ports", "--port", "1:eth1", "--port", "2:eth2", "--send-on", "br0"}).code, kExitOk);
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);
    env.queueLimit = 1;
    env.onFirstWait = [&] {
        for (int i = 0; i < 3; i++) {  // three reports, 11 s apart, for a queue of one
            run_lbdctl(env, {"send", "1"});
            hk::run(1000);
            hk::advance(11);
        }
    };
    Result w = run_lbdctl(env, {"watch", "--count", "1", "--timeout", "30"});
    EXPECT_EQ(w.code, kExitOk) << w.err;
    EXPECT_EQ(w.err, "lbdctl: reports were lost: the socket's receive queue was full\n");
    // The one that fitted is read after the loss is told.
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 1) << w.out;
    EXPECT_NE(w.out.find("loop: sent on port 1, came back on port 2"), std::string::npos) << w.out;
}

TEST_F(LbdctlHosted, RunIsASmallDaemon)
{
    const std::string cfg = write_config(R"(mac: 02:00:5e:10:00:01
send_on: br0
interval: 5
ports:
  - slot: 0
    ifname: eth0
  - slot: 1
    ifname: eth1
  - slot: 2
    ifname: eth2
)");
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "25"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(*hk::state().lbdEnable, 0);  // disabled again on the way out

    // Each line is a report of the loop between eth1 and eth2; the module lets one through per 10 s.
    std::istringstream lines(r.out);
    std::string line;
    int reports = 0;
    while (std::getline(lines, line)) {
        if (line.find("loop:") == std::string::npos)
            continue;
        reports++;
        bool oneWay = line.find("sent on port 1 (eth1), came back on port 2 (eth2)") != std::string::npos;
        bool otherWay = line.find("sent on port 2 (eth2), came back on port 1 (eth1)") != std::string::npos;
        EXPECT_TRUE(oneWay || otherWay) << line;
    }
    // 25 s of the kernel's clock: reports at 0, 10 and 20 s.
    EXPECT_EQ(reports, 3) << r.out;
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

TEST_F(LbdctlHosted, KernelRefusalsAreExplained)
{
    // The module listens on its unit only; on another one the kernel has no socket.
    Result other = run_lbdctl(env, {"--unit", "31", "enable"});
    EXPECT_EQ(other.code, kExitUnit);
    EXPECT_NE(other.err.find("built for another unit"), std::string::npos) << other.err;

    // A task without CAP_NET_ADMIN would be ignored silently: lbdctl says so and sends nothing.
    env.netAdmin = false;
    Result priv = run_lbdctl(env, {"enable"});
    EXPECT_EQ(priv.code, kExitPrivilege);
    EXPECT_EQ(*hk::state().lbdEnable, 0);
    env.netAdmin = true;

    ASSERT_EQ(hk::unload(), 0);
    Result gone = run_lbdctl(env, {"enable"});
    EXPECT_EQ(gone.code, kExitNotLoaded) << gone.err;
    EXPECT_NE(gone.err.find("not loaded"), std::string::npos) << gone.err;
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

// A broadcast from a PC on eth0 (an ARP request, say): with the cable in place it circles for ever.
hk::Bytes broadcast()
{
    hk::Bytes f(60, 0);
    std::fill(f.begin(), f.begin() + 6, 0xff);
    const std::uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    std::copy(src, src + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x06;
    return f;
}

const char *kProtectConfig = R"(mac: 02:00:5e:10:00:01
send_on: br0
interval: 5
recover_after: 10
recover_max: 40
ports:
  - slot: 0
    ifname: eth0
  - slot: 1
    ifname: eth1
    protect: true
  - slot: 2
    ifname: eth2
    action: block
)";

TEST_F(LbdctlHosted, RunStopsAStormAndReblocksUntilTheCableIsGone)
{
    int pc = hk::add_endpoint("pc");
    hk::cable(hk::dev(eth0), hk::endpoint(pc));
    const std::string cfg = write_config(kProtectConfig);

    // The storm, before lbdctl runs: one broadcast keeps the cable busy for as long as the network runs.
    hk::endpoint_send(pc, broadcast());
    hk::run(4000);
    const std::size_t stormFrames = hk::tx_frames(eth1).size() + hk::tx_frames(eth2).size();
    EXPECT_GT(stormFrames, 1000u);
    EXPECT_GT(hk::pending(), 0u);

    // Each second: the PC broadcasts again, and the frames that crossed the cable so far are counted. The
    // cable comes out at 35 s.
    std::map<std::int64_t, std::size_t> cable, toEth2;
    std::set<int> eth1States;
    env.everySecond = [&](std::int64_t s) {
        cable[s] = hk::tx_frames(eth1).size() + hk::tx_frames(eth2).size();
        toEth2[s] = hk::tx_frames(eth2).size();
        eth1States.insert(hk::port_state(eth1));
        if (s == 35)
            hk::unplug(hk::dev(eth2));
        hk::endpoint_send(pc, broadcast());
    };
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "115"});
    ASSERT_EQ(r.code, kExitOk) << r.err;

    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("slot ", 0) != 0)
            lines.push_back(l.substr(22));  // without the time
    // Given back at a round's time: the round's probes, eth1's first, find the loop still there.
    const std::string back = "; loop: sent on port 1 (eth1), came back on port 2 (eth2)";
    const std::vector<std::string> want = {
        "acted: blocked port 2 (eth2) for 10 s, until 2023-11-14T22:13:30Z; loop: sent on port 1 (eth1), came back on "
        "port 2 (eth2)",
        "restored: unblocked port 2 (eth2) after 10 s, probing it; a loop found before 2023-11-14T22:13:40Z acts on it "
        "again",
        "re-acted: blocked port 2 (eth2) again for 20 s, until 2023-11-14T22:13:50Z" + back,
        "restored: unblocked port 2 (eth2) after 20 s, probing it; a loop found before 2023-11-14T22:14:10Z acts on it "
        "again",
        "re-acted: blocked port 2 (eth2) again for 40 s, until 2023-11-14T22:14:30Z" + back,
        "restored: unblocked port 2 (eth2) after 40 s, probing it; a loop found before 2023-11-14T22:15:10Z acts on it "
        "again",
    };
    EXPECT_EQ(lines, want) << r.out;

    // Blocked within the first probe round: from then on what crosses the cable is the copy of the PC's
    // broadcast that eth1 floods onto it once a second, and eth1's probe every 5 s; eth2 drops both.
    for (std::int64_t s = 2; s < 10; s++)
        EXPECT_LE(cable[s] - cable[s - 1], 2u) << "second " << s;
    // Restored at 70 s with the cable gone: eth2 forwards the PC's broadcasts again, and nothing catches them.
    EXPECT_EQ(toEth2[69] - toEth2[40], 0u);
    EXPECT_GE(toEth2[114] - toEth2[71], 40u);
    EXPECT_EQ(hk::port_state(eth2), 3);
    EXPECT_EQ(eth1States, std::set<int>{3});  // the protected port was never touched
    EXPECT_EQ(env.io.syslogged.size(), want.size());
    nlohmann::json st = nlohmann::json::parse(env.io.files.at("/run/lbdctl/state.json"));
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["ports"][2]["state"], "idle");
    EXPECT_EQ(hk::log(), std::vector<std::string>{});
}

// The latest probe an endpoint received, empty when none.
hk::Bytes last_probe(int endpoint)
{
    std::vector<hk::Bytes> got = hk::endpoint_frames(endpoint);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
        if (it->size() > 14 && (*it)[12] == (ETH_P_LBD >> 8) && (*it)[13] == (ETH_P_LBD & 0xff))
            return *it;
    return {};
}

// A host on a port that captures the port's probe and sends it back: within the round the probe belongs to
// that is a loop on the port, and nothing can tell it from one; a round later its token is void.
TEST_F(LbdctlHosted, AReplayedProbeActsOnlyWithinItsOwnRound)
{
    hk::unplug(hk::dev(eth1));
    hk::unplug(hk::dev(eth2));
    int pc = hk::add_endpoint("pc");
    hk::cable(hk::dev(eth2), hk::endpoint(pc));
    const std::string cfg = write_config(kProtectConfig);
    hk::Bytes round0, round2;
    env.everySecond = [&](std::int64_t s) {
        if (s == 2)
            round0 = last_probe(pc);  // sent at 0 s
        if (s == 7)
            hk::endpoint_send(pc, round0);  // the rounds of 5 s came between: void
        if (s == 12)
            round2 = last_probe(pc);  // sent at 10 s
        if (s == 13)
            hk::endpoint_send(pc, round2);  // still its round: a loop on eth2
    };
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "14"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    ASSERT_FALSE(round0.empty());
    ASSERT_FALSE(round2.empty());
    EXPECT_NE(round0, round2);  // the token differs
    // The fresh replay at 13 s acts; the stale one at 7 s matched nothing.
    const std::string want = utc_time(1700000013) + "  acted: blocked port 2 (eth2) for 10 s, until " +
                             utc_time(1700000023) + "; loop: sent on port 2 (eth2), came back on port 2 (eth2)\n" +
                             utc_time(1700000014) + "  restored: unblocked port 2 (eth2): lbdctl is stopping\n";
    EXPECT_EQ(r.out, want);
}

// Someone puts the held port back to forwarding: the link monitor's message has it held again at once, long
// before the next probe round would find the loop.
TEST_F(LbdctlHosted, AHeldPortPutBackToForwardingIsHeldAgainAtOnce)
{
    int pc = hk::add_endpoint("pc");
    hk::cable(hk::dev(eth0), hk::endpoint(pc));
    const std::string cfg = write_config(kProtectConfig);
    std::map<std::int64_t, int> state;
    env.everySecond = [&](std::int64_t s) {
        state[s] = hk::port_state(eth2);
        if (s == 3) {
            hk::set_port_state(eth2, kPortForwarding);
            env.links.queued.push_back(
                LinkFact{static_cast<unsigned>(eth2), "eth2", true, true, static_cast<unsigned>(br0), kPortForwarding});
        }
        // A message about a port that is still held (or older than the block): nothing to do.
        if (s == 5)
            env.links.queued.push_back(
                LinkFact{static_cast<unsigned>(eth2), "eth2", true, true, static_cast<unsigned>(br0), kPortForwarding});
    };
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "8"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(state[2], kBlockedState);
    EXPECT_EQ(state[3], kBlockedState) << "held again within the second";
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.substr(22));
    const std::vector<std::string> want = {
        "acted: blocked port 2 (eth2) for 10 s, until 2023-11-14T22:13:30Z; loop: sent on port 1 (eth1), came back on "
        "port 2 (eth2)",
        "re-held: blocked port 2 (eth2) again: it was put back to forwarding, not by lbdctl; held until "
        "2023-11-14T22:13:30Z",
        "restored: unblocked port 2 (eth2): lbdctl is stopping",
    };
    EXPECT_EQ(lines, want) << r.out;
}

// A run that starts takes over what the state file of an earlier one lists, in each of the states a crash
// can leave: it gives back only what it finds as lbdctl left it, probes it at once, and holds it again only
// if the loop is still there.
TEST_F(LbdctlHosted, AdoptsTheHoldsAnEarlierRunLeft)
{
    struct Case {
        const char *name;
        const char *state;   // eth2's record: blocked, holding, trial, idle
        std::int64_t until;  // seconds from now
        int ifindexShift;    // 0: eth2's own index
        int version;         // of the file
        int portState;       // eth2's bridge state as the run starts
        bool cable;          // the loop is still there
        std::vector<std::string> lines;
        int after;  // eth2's state at the end (the run keeps what it holds)
    };
    const std::string port = "port 2 (eth2)";
    const std::vector<Case> cases = {
        {"held, the loop still there: held to its deadline, then given back and held again",
         "blocked",
         3,
         0,
         2,
         0,
         true,
         {"restored: unblocked " + port +
              " after 20 s, probing it; a loop found before 2023-11-14T22:13:43Z acts on it again",
          "re-acted: blocked " + port +
              " again for 40 s, until 2023-11-14T22:14:03Z; loop: sent on port 2 (eth2), came back on port 1 (eth1)"},
         0},
        {"held past its deadline, the cable gone",
         "blocked",
         -5,
         0,
         2,
         0,
         false,
         {"restored: unblocked " + port + ": its wait ran out while no lbdctl ran; probing it"},
         3},
        {"the interface re-created",
         "blocked",
         100,
         100,
         2,
         0,
         true,
         {"failed: cannot unblock " + port + ": the interface was re-created since an earlier lbdctl held it (index " +
          std::to_string(eth2 + 100) + ", now " + std::to_string(eth2) + "); left as it is"},
         0},
        {"written ahead, the crash before the change",
         "holding",
         0,
         0,
         2,
         3,
         false,
         {"failed: cannot unblock " + port +
          ": it is not blocked any more (forwarding) (held by an earlier lbdctl); "
          "left as it is"},
         3},
        {"on trial",
         "trial",
         100,
         0,
         2,
         3,
         true,
         {"re-acted: blocked " + port +
          " again for 40 s, until 2023-11-14T22:14:00Z; loop: sent on port 1 (eth1), came "
          "back on port 2 (eth2)"},
         0},
        {"clean", "idle", 0, 0, 2, 3, false, {}, 3},
        {"a file of another version", "blocked", 100, 0, 1, 0, true, {}, 0},
    };
    const std::string cfg = write_config(kProtectConfig);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        env = HostedEnv();
        if (!c.cable)
            hk::unplug(hk::dev(eth2));
        ASSERT_EQ(hk::set_port_state(eth2, c.portState), 0);
        const std::int64_t now = hk::seconds();
        nlohmann::json rec = {{"slot", 2},
                              {"ifname", "eth2"},
                              {"ifindex", eth2 + c.ifindexShift},
                              {"action", "block"},
                              {"protect", false},
                              {"state", c.state},
                              {"saved", 3},
                              {"since", "x"},
                              {"since_unix", now - 30},
                              {"until", "x"},
                              {"until_unix", now + c.until},
                              {"wait", 20},
                              {"times", 2}};
        nlohmann::json st = {{"version", c.version}, {"pid", 99}, {"running", true}, {"ports", {rec}}};
        env.io.files["/run/lbdctl/state.json"] = st.dump();
        Result r = run_lbdctl(env, {"run", cfg, "--duration", "8", "--keep-blocked"});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("slot ", 0) != 0)
                lines.push_back(l.substr(22));
        EXPECT_EQ(lines, c.lines) << r.out;
        EXPECT_EQ(hk::port_state(eth2), c.after);
        if (c.version != kStateVersion) {
            EXPECT_NE(r.err.find("a state file of another version of lbdctl (1, this one reads 2); nothing in it is "
                                 "taken over"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(LbdctlHosted, RunGivesPortsBackOnExitUnlessKeepBlocked)
{
    std::string text = kProtectConfig;
    text.replace(text.find("recover_after: 10"), 17, "recover_after: 0");
    const std::string cfg = write_config(text);
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "20"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("acted: blocked port 2 (eth2) until lbdctl stops"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("restored: unblocked port 2 (eth2): lbdctl is stopping"), std::string::npos) << r.out;
    EXPECT_EQ(hk::port_state(eth2), 3);

    Result k = run_lbdctl(env, {"run", cfg, "--duration", "20", "--keep-blocked"});
    ASSERT_EQ(k.code, kExitOk) << k.err;
    EXPECT_EQ(k.out.find("restored:"), std::string::npos) << k.out;
    EXPECT_EQ(hk::port_state(eth2), 0);
    EXPECT_NE(k.err.find("port 2 (eth2) left blocked"), std::string::npos) << k.err;

    // The same with --json: one event object a line and nothing else on stdout (checked against
    // lbdctl.schema.json by tests/json/). The port left blocked is set forwarding by someone else first: the
    // next run finds it so in the state file and leaves it alone (it is not lbdctl's to give back any more).
    ASSERT_EQ(hk::set_port_state(eth2, 3), 0);
    Result j = run_lbdctl(env, {"run", cfg, "--duration", "20", "--json"});
    ASSERT_EQ(j.code, kExitOk) << j.err;
    std::vector<std::string> events;
    std::istringstream in(j.out);
    for (std::string l; std::getline(in, l);) {
        nlohmann::json e = nlohmann::json::parse(l, nullptr, false);
        ASSERT_TRUE(e.is_object()) << l;
        events.push_back(e.at("event"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"failed", "acted", "restored"})) << j.out;
    EXPECT_NE(j.out.find("\"reason\":\"it is not blocked any more (forwarding) (held by an earlier lbdctl)\""),
              std::string::npos)
        << j.out;
    save_json_output(j.out);
}

TEST_F(LbdctlHosted, APortTheKernelWillNotBlockIsLeftAsItIs)
{
    hk::set_kernel_stp(br0, true);
    const std::string cfg = write_config(kProtectConfig);
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "12"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("failed: cannot block port 2 (eth2): the bridge runs the kernel's STP, which owns its port "
                         "states (the kernel: Device or resource busy); left as it is; loop: sent on port 1 (eth1), "
                         "came back on port 2 (eth2)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(hk::port_state(eth2), 3);
    EXPECT_EQ(env.io.syslogged.at(0).first, LOG_ERR);
}

}  // namespace
}  // namespace lbdctl
