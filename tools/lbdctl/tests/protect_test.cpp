// SPDX-License-Identifier: GPL-2.0-only
// The policy of `run` on a simulated clock: which port a report acts on, the waits and their back-off,
// the line limit, refusals, the restoration on exit; and what Daemon makes of the events (lines, syslog,
// commands, the state file).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <unistd.h>
#include <syslog.h>

#include <nlohmann/json.hpp>

#include "daemon.h"
#include "events.h"
#include "fake_daemon.h"
#include "state_store.h"
#include "port_control.h"
#include "protect.h"

namespace lbdctl {
namespace {

Report rep(std::uint16_t tx, std::uint16_t rx) { return Report{tx, rx}; }

TEST(PortToActOn, ComesBackOnFirstThenSentOnThenNone)
{
    // slot 0 protected (the uplink), 1 and 2 act, 3 reports only; slot 4 is not configured.
    std::vector<PortRule> ports = {{0, "up0", Action::report, true},
                                   {1, "eth1", Action::block, false},
                                   {2, "eth2", Action::down, false},
                                   {3, "eth3", Action::report, false}};
    struct Case {
        std::uint16_t tx, rx;
        std::optional<std::uint16_t> want;
    } cases[] = {
        {1, 2, 2},  // the port it came back on
        {2, 1, 2},  // both can be acted on: the higher slot, so both reports of one loop act on the same port
        {1, 0, 1},  // came back on the uplink: the port it was sent on
        {0, 1, 1},
        {1, 3, 1},  // came back on a port that only reports: the one it was sent on, in either order
        {3, 1, 1},
        {0, 3, std::nullopt},  // protected and report-only: nothing to act on
        {1, 1, 1},             // {n, n} acts on n
        {0, 0, std::nullopt},  // ... unless n is protected
        {3, 3, std::nullopt},  // ... or reports only
        {1, 4, 1},             // a slot lbdctl did not configure is never acted on
        {4, 4, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tx) + "," + std::to_string(c.rx));
        EXPECT_EQ(port_to_act_on(ports, rep(c.tx, c.rx)), c.want);
    }
}

class ProtectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.ports["up0"] = {};
        fake.ports["eth1"] = {};
        fake.ports["eth2"] = {};
    }
    Protector make(Action a2 = Action::block, Timing t = {30, 120})
    {
        return Protector({{0, "up0", Action::report, true}, {1, "eth1", Action::block, false}, {2, "eth2", a2, false}},
                         t, fake);
    }
    Now at(std::int64_t s) { return Now{s * 1000, 1700000000 + s}; }
    std::vector<Event::Kind> kinds(const std::vector<Event> &v)
    {
        std::vector<Event::Kind> k;
        for (const Event &e : v)
            k.push_back(e.kind);
        return k;
    }
    FakePorts fake;
};

TEST_F(ProtectorTest, BlocksRecoversAndBacksOffWhileTheLoopStays)
{
    Protector p = make();
    std::vector<Event> ev = p.on_report(rep(1, 2), at(0));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Acted});
    EXPECT_EQ(ev[0].port, 2);
    EXPECT_EQ(ev[0].wait, 30);
    EXPECT_EQ(ev[0].until, 1700000030);
    EXPECT_EQ(fake.ports["eth2"].state, kBlockedState);
    EXPECT_TRUE(p.held(2));
    EXPECT_FALSE(p.held(1));
    EXPECT_EQ(p.next_deadline_ms(), 30000);

    EXPECT_TRUE(p.tick(at(29)).empty());
    ev = p.tick(at(30));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Restored});
    EXPECT_EQ(fake.ports["eth2"].state, kPortForwarding);
    EXPECT_EQ(p.take_probes(), std::vector<std::uint16_t>{2});
    EXPECT_TRUE(p.take_probes().empty());
    EXPECT_EQ(p.next_deadline_ms(), 60000);  // the trial lasts one wait

    // Its own probe comes back through the other port of the loop: the port on trial goes back, not eth1.
    ev = p.on_report(rep(2, 1), at(31));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::ReActed});
    EXPECT_EQ(ev[0].port, 2);
    EXPECT_EQ(ev[0].wait, 60);
    EXPECT_EQ(fake.ports["eth1"].state, kPortForwarding);

    // 60, then 120 (recover_max), then 120 again.
    std::int64_t t = 31;
    for (std::int64_t wait : {120, 120}) {
        t += ev[0].wait;
        ASSERT_EQ(kinds(p.tick(at(t))), std::vector<Event::Kind>{Event::Restored});
        ev = p.on_report(rep(2, 1), at(t + 1));
        ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::ReActed});
        EXPECT_EQ(ev[0].wait, wait);
        t += 1;
    }
    EXPECT_EQ(p.status()[2].times, 4u);
}

TEST_F(ProtectorTest, AWholeCleanWaitStartsOverFromTheFirstWait)
{
    Protector p = make();
    p.on_report(rep(1, 2), at(0));
    p.tick(at(30));
    p.on_report(rep(2, 1), at(30));                                               // re-acted for 60 s
    ASSERT_EQ(kinds(p.tick(at(90))), std::vector<Event::Kind>{Event::Restored});  // on trial for 60 s
    EXPECT_EQ(p.status()[2].phase, PortStatus::Trial);
    EXPECT_TRUE(p.tick(at(149)).empty());
    p.tick(at(150));  // the trial ended clean
    EXPECT_EQ(p.status()[2].phase, PortStatus::Idle);
    EXPECT_EQ(p.next_deadline_ms(), std::nullopt);
    std::vector<Event> ev = p.on_report(rep(1, 2), at(400));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Acted});
    EXPECT_EQ(ev[0].wait, 30);
    EXPECT_EQ(p.status()[2].times, 1u);
}

TEST_F(ProtectorTest, ProtectedPortsAndReportOnlyTargetsAreLeftAlone)
{
    Protector p(
        {{0, "up0", Action::report, true}, {1, "eth1", Action::report, false}, {2, "eth2", Action::report, true}},
        Timing{30, 120}, fake);
    std::vector<Event> ev = p.on_report(rep(0, 2), at(0));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Loop});
    EXPECT_EQ(ev[0].reason, "both ports are protected");
    ev = p.on_report(rep(0, 0), at(0));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Loop});
    EXPECT_EQ(ev[0].reason, "the port is protected");
    ev = p.on_report(rep(0, 1), at(0));  // eth1 is the target, and its action is to report
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Loop});
    EXPECT_EQ(ev[0].reason, "");
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ProtectorTest, LinesOfOnePairAreLimitedUnlessAPortChanges)
{
    Protector p({{1, "eth1", Action::report, false}, {2, "eth2", Action::report, false}}, Timing{30, 120}, fake);
    EXPECT_EQ(p.on_report(rep(1, 2), at(0)).size(), 1u);
    EXPECT_EQ(p.on_report(rep(2, 1), at(1)).size(), 0u);  // the same pair, the other way round
    EXPECT_EQ(p.on_report(rep(1, 2), at(8)).size(), 0u);
    EXPECT_EQ(p.on_report(rep(1, 1), at(8)).size(), 1u);   // another pair
    EXPECT_EQ(p.on_report(rep(1, 2), at(10)).size(), 1u);  // the module's next report of the pair

    // A report that blocks a port is told even right after a loop line of its pair.
    Protector q = make();
    fake.ports["eth2"].refuse = "the link is down";
    ASSERT_EQ(kinds(q.on_report(rep(1, 2), at(0))), std::vector<Event::Kind>{Event::Failed});
    EXPECT_TRUE(q.on_report(rep(1, 2), at(5)).empty());  // the same failure again: not repeated
    fake.ports["eth2"].refuse.clear();
    EXPECT_EQ(kinds(q.on_report(rep(1, 2), at(6))), std::vector<Event::Kind>{Event::Acted});
}

TEST_F(ProtectorTest, APortThatCannotBeBlockedIsToldAndLeftAsItIs)
{
    fake.ports["eth2"].bridgePort = false;
    Protector p = make();
    std::vector<Event> ev = p.on_report(rep(1, 2), at(0));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Failed});
    EXPECT_EQ(ev[0].reason, "not a bridge port");
    EXPECT_FALSE(p.held(2));
    EXPECT_TRUE(fake.calls.empty());  // nothing was tried on it
    EXPECT_EQ(p.next_deadline_ms(), std::nullopt);

    // A restoration the kernel refuses: said, and the port forgotten rather than retried at every tick.
    fake.ports["eth2"].bridgePort = true;
    p.on_report(rep(1, 2), at(20));
    fake.ports["eth2"].refuse = "its link is down";
    ev = p.tick(at(50));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Failed});
    EXPECT_FALSE(ev[0].report);
    EXPECT_EQ(p.status()[2].phase, PortStatus::Idle);
    EXPECT_TRUE(p.take_probes().empty());
}

TEST_F(ProtectorTest, DownTakesTheLinkDownAndBringsBackOnlyWhatWasUp)
{
    Protector p = make(Action::down);
    p.on_report(rep(1, 2), at(0));
    EXPECT_FALSE(fake.ports["eth2"].up);
    EXPECT_EQ(fake.ports["eth2"].state, kPortForwarding);  // its bridge state is not touched
    p.tick(at(30));
    EXPECT_TRUE(fake.ports["eth2"].up);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"up eth2 0", "up eth2 1"}));
}

TEST_F(ProtectorTest, AReportThroughAHeldPortSetsItAgainWithoutLengtheningTheWait)
{
    Protector p = make();
    p.on_report(rep(1, 2), at(0));
    fake.ports["eth2"].state = kPortForwarding;  // its link bounced; the bridge made it forwarding
    std::vector<Event> ev = p.on_report(rep(1, 2), at(12));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::ReActed});
    EXPECT_EQ(ev[0].wait, 30);
    EXPECT_EQ(ev[0].until, 1700000030);
    EXPECT_EQ(fake.ports["eth2"].state, kBlockedState);
    p.tick(at(30));
    EXPECT_EQ(fake.ports["eth2"].state, kPortForwarding);  // given back the state it had first

    // A late report of probes a held port sent before it was blocked changes nothing.
    Protector q = make();
    q.on_report(rep(1, 2), at(0));
    fake.calls.clear();
    ev = q.on_report(rep(2, 1), at(11));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Loop});
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ProtectorTest, RecoverAfterZeroHoldsUntilTheEndAndReleaseGivesEverythingBack)
{
    fake.ports["eth1"].state = kPortLearning;  // given back as it was found
    Protector p = make(Action::block, Timing{0, 0});
    std::vector<Event> ev = p.on_report(rep(2, 1), at(0));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Acted});
    EXPECT_EQ(ev[0].until, 0);
    EXPECT_EQ(p.next_deadline_ms(), std::nullopt);
    EXPECT_TRUE(p.tick(at(100000)).empty());
    ev = p.release_all(at(100001));
    ASSERT_EQ(kinds(ev), std::vector<Event::Kind>{Event::Restored});
    EXPECT_EQ(ev[0].reason, "lbdctl is stopping");
    EXPECT_EQ(fake.ports["eth1"].state, kPortLearning);
    EXPECT_TRUE(p.release_all(at(100002)).empty());
    EXPECT_TRUE(p.take_probes().empty());  // nothing is probed on the way out
}

// ---- what people and programs see -------------------------------------------------------------------------

TEST(EventText, OneLinePerKind)
{
    Names n{{1, "eth1"}, {2, "eth2"}};
    auto ev = [](Event::Kind k, Action a, std::int64_t until, std::string reason, bool withReport) {
        Event e;
        e.kind = k;
        e.wall = 1700000000;
        if (withReport)
            e.report = Report{1, 2};
        if (k != Event::Loop)
            e.port = 2;
        e.action = a;
        e.wait = 60;
        e.until = until;
        e.reason = std::move(reason);
        return e;
    };
    const std::string loop = "loop: sent on port 1 (eth1), came back on port 2 (eth2)";
    struct Case {
        Event e;
        std::string text;
    } cases[] = {
        {ev(Event::Loop, Action::report, 0, "", true), loop},
        {ev(Event::Loop, Action::report, 0, "both ports are protected", true),
         loop + "; not acted on: both ports are protected"},
        {ev(Event::Acted, Action::block, 1700000060, "", true),
         "acted: blocked port 2 (eth2) for 60 s, until 2023-11-14T22:14:20Z; " + loop},
        {ev(Event::Acted, Action::down, 0, "", true), "acted: took port 2 (eth2) down until lbdctl stops; " + loop},
        {ev(Event::ReActed, Action::block, 1700000060, "", true),
         "re-acted: blocked port 2 (eth2) again for 60 s, until 2023-11-14T22:14:20Z; " + loop},
        {ev(Event::Restored, Action::block, 1700000060, "", false),
         "restored: unblocked port 2 (eth2) after 60 s, probing it; a loop found before 2023-11-14T22:14:20Z acts on "
         "it again"},
        {ev(Event::Restored, Action::down, 0, "lbdctl is stopping", false),
         "restored: set port 2 (eth2) up again: lbdctl is stopping"},
        {ev(Event::Failed, Action::block, 0, "not a bridge port", true),
         "failed: cannot block port 2 (eth2): not a bridge port; left as it is; " + loop},
        {ev(Event::Failed, Action::block, 0, "its link is down", false),
         "failed: cannot unblock port 2 (eth2): its link is down; left as it is"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(event_text(c.e, n), "2023-11-14T22:13:20Z  " + c.text);
        EXPECT_EQ(event_message(c.e, n), c.text);
    }
    EXPECT_EQ(event_priority(cases[0].e), LOG_WARNING);
    EXPECT_EQ(event_priority(cases[5].e), LOG_NOTICE);
    EXPECT_EQ(event_priority(cases[7].e), LOG_ERR);

    nlohmann::json j = event_json(cases[2].e, n);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"event":"acted","time":"2023-11-14T22:13:20Z","unix_time":1700000000,
        "tx_port":1,"tx_ifname":"eth1","rx_port":2,"rx_ifname":"eth2","port":2,"ifname":"eth2","action":"block",
        "wait":60,"until":"2023-11-14T22:14:20Z","until_unix":1700000060})"));
    std::vector<std::string> env = event_environment(cases[3].e, n);
    for (const char *want : {"LBD_EVENT=acted", "LBD_PORT=2", "LBD_IFNAME=eth2", "LBD_ACTION=down",
                             "LBD_TX_IFNAME=eth1", "LBD_UNIX_TIME=1700000000", "LBD_WAIT=60"})
        EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    for (const std::string &v : env)
        EXPECT_NE(v.rfind("LBD_UNTIL", 0), 0u) << "a null field is left out: " << v;
    EXPECT_EQ(env.back(), "LBD_MESSAGE=" + cases[3].text);
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        io.fakePorts.ports["eth1"] = {};
        io.fakePorts.ports["eth2"] = {};
        opts.timing = {30, 120};
        opts.stateFile = "/run/lbdctl.json";
    }
    Daemon make()
    {
        return Daemon({{1, "eth1", Action::block, false}, {2, "eth2", Action::block, false}}, opts, io, out, err);
    }
    nlohmann::json state() { return nlohmann::json::parse(io.files.at("/run/lbdctl.json")); }
    Now at(std::int64_t s) { return Now{s * 1000, 1700000000 + s}; }

    FakeDaemonIo io;
    DaemonOptions opts;
    std::ostringstream out, err;
};

TEST_F(DaemonTest, EveryEventGoesToStdoutSyslogAndTheCommand)
{
    opts.exec = "logger -t lbd \"$LBD_MESSAGE\"";
    Daemon d = make();
    d.start(at(0));
    d.report(rep(1, 2), at(1));
    d.tick(at(31));
    d.stop(at(40));  // eth2 is on trial, not held: nothing to give back
    EXPECT_EQ(out.str(),
              "2023-11-14T22:13:21Z  acted: blocked port 2 (eth2) for 30 s, until 2023-11-14T22:13:51Z; loop: sent on "
              "port 1 (eth1), came back on port 2 (eth2)\n"
              "2023-11-14T22:13:51Z  restored: unblocked port 2 (eth2) after 30 s, probing it; a loop found before "
              "2023-11-14T22:14:21Z acts on it again\n");
    ASSERT_EQ(io.syslogged.size(), 2u);
    EXPECT_EQ(io.syslogged[0].first, LOG_WARNING);
    EXPECT_EQ(io.syslogged[0].second.rfind("acted: blocked port 2 (eth2)", 0), 0u);
    EXPECT_EQ(io.syslogged[1].first, LOG_NOTICE);
    ASSERT_EQ(io.spawned.size(), 2u);
    // The command is the operator's text, untouched; the event's fields are in its environment only.
    EXPECT_EQ(io.spawned[0].command, *opts.exec);
    const auto &env = io.spawned[0].environment;
    EXPECT_NE(std::find(env.begin(), env.end(), "LBD_EVENT=acted"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "LBD_RX_IFNAME=eth2"), env.end());
    EXPECT_EQ(err.str(), "");
}

TEST_F(DaemonTest, CommandsThatFailOrPileUpAreSaidOnStderr)
{
    opts.exec = "exit 3";
    Daemon d = make();
    d.start(at(0));
    for (int i = 0; i < static_cast<int>(kMaxCommands) + 1; i++)
        d.report(rep(1, 1), at(10 * i));  // the first blocks eth1, each later one sets it again
    // None has ended: the last event found every slot taken.
    EXPECT_NE(err.str().find("commands still running; none started"), std::string::npos) << err.str();
    for (const auto &sp : io.spawned)
        io.ended.emplace_back(sp.pid, sp.pid == 100 ? 3 << 8 : 0);
    d.tick(at(100));
    EXPECT_NE(err.str().find("the command (pid 100) exited with status 3"), std::string::npos) << err.str();
    io.spawnResult = -12;
    d.report(rep(2, 2), at(200));
    EXPECT_NE(err.str().find("exec: cannot start the command: Cannot allocate memory"), std::string::npos)
        << err.str() << out.str();
}

// The state file keeps the last kHistorySize events told, oldest first, and the kernel's lost reports among
// them, written even when no port changed.
TEST_F(DaemonTest, TheStateFileKeepsTheLastLoopEvents)
{
    Daemon d = make();
    d.start(at(0));
    EXPECT_EQ(state()["history"], nlohmann::json::array());
    d.lost_reports(at(1));
    nlohmann::json h = state()["history"];
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0], nlohmann::json::parse(R"({"event":"lost","time":"2023-11-14T22:13:21Z","unix_time":1700000001,
        "message":"reports were lost: the socket's receive queue was full"})"));
    // Blocked, given back, blocked again...: far more events than the history keeps.
    for (int i = 0; i < 100; i++)
        d.report(rep(1, static_cast<std::uint16_t>(1 + i % 2)), at(10 + 20 * i));
    std::vector<std::string> told;
    std::istringstream lines(out.str());
    for (std::string l; std::getline(lines, l);)
        told.push_back(l);
    ASSERT_GT(told.size(), kHistorySize + 1);
    h = state()["history"];
    ASSERT_EQ(h.size(), kHistorySize);
    // Each entry is a line told, in order, the oldest ones dropped; its text is the line's but its time.
    for (std::size_t i = 0; i < kHistorySize; i++) {
        const std::string &line = told[told.size() - kHistorySize + i];
        EXPECT_EQ(h[i]["time"].get<std::string>() + "  " + h[i]["message"].get<std::string>(), line) << i;
        EXPECT_EQ(h[i]["event"], line.substr(22, line.find(':', 22) - 22)) << line;
    }
    EXPECT_NE(state_text(state(), true).find("last 64 loop event(s), oldest first:\n  " + told[told.size() - 64]),
              std::string::npos);
}

TEST_F(DaemonTest, TheStateFileSaysWhatIsHeldSinceWhenUntilWhen)
{
    Daemon d = make();
    d.start(at(0));
    nlohmann::json s = state();
    EXPECT_EQ(s["pid"], 4242);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["ports"][1]["state"], "idle");
    std::size_t writes = io.writes.size();
    d.tick(at(5));
    EXPECT_EQ(io.writes.size(), writes);  // rewritten only when something changed

    d.report(rep(1, 2), at(10));
    s = state();
    EXPECT_EQ(s["ports"][1]["ifname"], "eth2");
    EXPECT_EQ(s["ports"][1]["state"], "blocked");
    EXPECT_EQ(s["ports"][1]["since"], "2023-11-14T22:13:30Z");
    EXPECT_EQ(s["ports"][1]["until_unix"], 1700000040);
    EXPECT_EQ(state_text(s, true),
              "lbdctl run (pid 4242) running since 2023-11-14T22:13:20Z; state of 2023-11-14T22:13:30Z\n"
              "slot 1  eth1  action block, not acted on\n"
              "slot 2  eth2  blocked since 2023-11-14T22:13:30Z, until 2023-11-14T22:14:00Z (wait 30 s, acted on 1 "
              "time(s) in a row)\n"
              "last 1 loop event(s), oldest first:\n"
              "  2023-11-14T22:13:30Z  acted: blocked port 2 (eth2) for 30 s, until 2023-11-14T22:14:00Z; loop: sent "
              "on port 1 (eth1), came back on port 2 (eth2)\n");
    EXPECT_NE(state_text(s, false).find("is gone without stopping cleanly"), std::string::npos);

    // --keep-blocked: the port stays blocked, and the file says so after the run.
    opts.keepBlocked = true;
    Daemon k = make();
    k.start(at(0));
    k.report(rep(1, 2), at(10));
    k.stop(at(11));
    s = state();
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["ports"][1]["state"], "blocked");
    EXPECT_EQ(io.fakePorts.ports["eth2"].state, kBlockedState);

    // A file that cannot be written is said once, not at every change.
    io.writeResult = -13;
    Daemon e = make();
    e.start(at(0));
    e.report(rep(2, 1), at(1));
    e.tick(at(40));
    std::string msg = "cannot write the state file /run/lbdctl.json: Permission denied";
    EXPECT_EQ(err.str().find(msg), err.str().rfind(msg)) << err.str();
    EXPECT_NE(err.str().find(msg), std::string::npos);
}

// The state file lists a port before it is held (what to give back, its interface's index), and still
// lists it while it is given back; a hold that cannot be written first is not made.
TEST_F(DaemonTest, TheHoldIsOnTheDiskBeforeThePortChanges)
{
    opts.ifindexes = {{"eth1", 3}, {"eth2", 4}};
    Daemon d = make();
    d.start(at(0));
    std::vector<std::string> seen;  // eth2's state in the file as each change of a port is asked for
    io.fakePorts.beforeChange = [&] { seen.push_back(state()["ports"][1]["state"]); };
    d.report(rep(1, 2), at(10));
    EXPECT_EQ(seen, std::vector<std::string>{"holding"});
    nlohmann::json s = state();
    EXPECT_EQ(s["version"], kStateVersion);
    EXPECT_EQ(s["ports"][1]["state"], "blocked");
    EXPECT_EQ(s["ports"][1]["saved"], kPortForwarding);
    EXPECT_EQ(s["ports"][1]["ifindex"], 4);
    d.tick(at(40));
    EXPECT_EQ(seen, (std::vector<std::string>{"holding", "blocked"}));
    EXPECT_EQ(state()["ports"][1]["state"], "trial");

    io.writeResult = -ENOSPC;
    const std::size_t calls = io.fakePorts.calls.size();
    d.report(rep(1, 2), at(45));
    EXPECT_EQ(io.fakePorts.calls.size(), calls);  // not even asked for
    EXPECT_EQ(io.fakePorts.ports["eth2"].state, kPortForwarding);
    EXPECT_NE(out.str().find("failed: cannot block port 2 (eth2): cannot record the hold in the state file "
                             "/run/lbdctl.json first (No space left on device)"),
              std::string::npos)
        << out.str();
}

TEST(PortStateRequest, TheBytesTheBridgeTakes)
{
    // nlmsghdr (len 44, RTM_SETLINK 19, REQUEST|ACK), ifinfomsg (AF_BRIDGE 7, ifindex 9), then IFLA_PROTINFO (12)
    // with NLA_F_NESTED (0x8000) around IFLA_BRPORT_STATE (1) = 0, padded to 4 bytes.
    auto le16 = [](std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; };
    auto le32 = [](std::uint32_t v) {
        return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    Bytes want = cat({le32(44),
                      le16(19),
                      le16(0x0005),
                      le32(0),
                      le32(0),  // header
                      {7, 0},
                      le16(0),
                      le32(9),
                      le32(0),
                      le32(0),  // ifinfomsg
                      le16(12),
                      le16(0x8000 | 12),  // IFLA_PROTINFO, nested
                      le16(5),
                      le16(1),
                      {0, 0, 0, 0}});  // IFLA_BRPORT_STATE u8
    EXPECT_EQ(port_state_request(9, kBlockedState), want);
    // Link down: RTM_NEWLINK (16), AF_UNSPEC, ifi_flags 0, ifi_change IFF_UP.
    Bytes down = cat({le32(32), le16(16), le16(0x0005), le32(0), le32(0), {0, 0}, le16(0), le32(9), le32(0), le32(1)});
    EXPECT_EQ(link_up_request(9, false), down);
    EXPECT_EQ(link_up_request(9, true)[24], 1);
}

// The real system's side: the command gets the event's fields in its environment and nowhere else (a
// field that looks like shell is only text), runs without the daemon waiting, and the state file is
// replaced whole, with nothing left beside it.
TEST(SystemDaemonIo, CommandEnvironmentAndAtomicFile)
{
    char tmpl[] = "/tmp/lbdctl-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, out = dir + "/out", state = dir + "/state.json";
    std::unique_ptr<DaemonIo> io = make_system_daemon_io();
    const std::string hostile = "eth2'; touch " + dir + "/pwned; echo '";
    int pid = io->spawn("printf '%s|%s|%s' \"$LBD_EVENT\" \"$LBD_IFNAME\" \"$HOME\" > " + out,
                        {"LBD_EVENT=acted", "LBD_IFNAME=" + hostile, "HOME=/nowhere"});
    ASSERT_GT(pid, 0);
    std::vector<std::pair<int, int>> done;
    for (int i = 0; i < 5000 && done.empty(); i++) {  // a child's exit, not a timing
        done = io->reap();
        if (done.empty())
            usleep(1000);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, pid);
    EXPECT_EQ(done[0].second, 0);
    std::string text;
    ASSERT_EQ(io->read_file(out, text), 0);
    EXPECT_EQ(text, "acted|" + hostile + "|/nowhere");  // an event's field replaces the daemon's own
    EXPECT_NE(io->read_file(dir + "/pwned", text), 0);

    ASSERT_EQ(io->replace_file(state, "{\"a\": 1}\n"), 0);
    ASSERT_EQ(io->replace_file(state, "{\"b\": 2}\n"), 0);
    ASSERT_EQ(io->read_file(state, text), 0);
    EXPECT_EQ(text, "{\"b\": 2}\n");
    EXPECT_EQ(io->replace_file(state + "/x", "y"), -ENOTDIR);
    ASSERT_EQ(io->replace_file(dir + "/sub/dir/state.json", "z"), 0);  // the directories are made
    std::remove((dir + "/sub/dir/state.json").c_str());
    rmdir((dir + "/sub/dir").c_str());
    rmdir((dir + "/sub").c_str());
    std::remove(out.c_str());
    std::remove(state.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
}

}  // namespace
}  // namespace lbdctl
