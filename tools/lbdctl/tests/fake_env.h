// SPDX-License-Identifier: GPL-2.0-only
// A stand-in for the system under the command: a transport that records what it is given and hands out
// queued datagrams, a clock that moves only when the command waits, and switches for every failure the
// command has to explain.
#ifndef LBDCTL_TESTS_FAKE_ENV_H
#define LBDCTL_TESTS_FAKE_ENV_H

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "fake_daemon.h"

namespace lbdctl {

struct FakeWire {
    std::vector<Bytes> attempted;  // every send() call
    std::vector<Bytes> delivered;  // the ones that succeeded
    std::deque<Bytes> incoming;    // datagrams the kernel "sent"
    int sendResult = 0;            // what send() returns (0 = delivered)
    int recvError = 0;             // what the next recv() returns instead of a datagram, once
    std::uint32_t portId = 0x4321;
};

class RecordingTransport final : public Transport {
public:
    RecordingTransport(FakeWire &w, std::int64_t &clockMs) : w_(w), clockMs_(clockMs) {}
    std::uint32_t port_id() const override { return w_.portId; }
    int send(const Bytes &m) override
    {
        w_.attempted.push_back(m);
        if (w_.sendResult == 0)
            w_.delivered.push_back(m);
        return w_.sendResult;
    }
    int recv(Bytes &out, int timeout_ms) override
    {
        if (int e = w_.recvError) {
            w_.recvError = 0;
            return e;
        }
        if (w_.incoming.empty()) {
            clockMs_ += timeout_ms < 0 ? 1000 : timeout_ms;
            return 0;
        }
        out = w_.incoming.front();
        w_.incoming.pop_front();
        return 1;
    }
    int wait_readable(int timeout_ms) override
    {
        if (w_.recvError || !w_.incoming.empty())
            return 1;
        clockMs_ += timeout_ms < 0 ? 1000 : timeout_ms;
        return 0;
    }

private:
    FakeWire &w_;
    std::int64_t &clockMs_;
};

// The control socket, both ends. The daemon's: the handler `run` attaches is kept (a test calls it as a
// client would) and what it publishes is recorded. The clients': `answer` gives the lines back for each
// request line (none: the daemon closed the connection).
struct FakeCtl {
    CtlHandler handler;
    std::vector<std::string> published;
    int listenError = 0;
    bool listening = false;  // ctl_connect finds a daemon
    std::vector<std::string> requests;
    std::function<std::vector<std::string>(const std::string &)> answer;
};

class FakeListener final : public CtlListener {
public:
    explicit FakeListener(FakeCtl &c) : c_(c) {}
    void attach(EventLoop &, CtlHandler handler) override { c_.handler = std::move(handler); }
    void publish(const std::string &line) override { c_.published.push_back(line); }

private:
    FakeCtl &c_;
};

class FakeConnection final : public CtlConnection {
public:
    explicit FakeConnection(FakeCtl &c) : c_(c) {}
    int send_line(const std::string &line) override
    {
        c_.requests.push_back(line);
        if (c_.answer)
            for (const std::string &l : c_.answer(line))
                lines_.push_back(l);
        return 0;
    }
    int read_line(std::string &line, int) override
    {
        if (lines_.empty())
            return -EPIPE;
        line = lines_.front();
        lines_.pop_front();
        return 1;
    }

private:
    FakeCtl &c_;
    std::deque<std::string> lines_;
};

inline std::unique_ptr<CtlListener> fake_listen(FakeCtl &c, int &err)
{
    err = c.listenError;
    return err ? nullptr : std::make_unique<FakeListener>(c);
}

inline int fake_connect(FakeCtl &c, std::unique_ptr<CtlConnection> &out)
{
    if (!c.listening)
        return -ENOENT;
    out = std::make_unique<FakeConnection>(c);
    return 0;
}

// Link changes as a test hands them in: each read() takes what is queued.
struct FakeLinks {
    std::deque<LinkFact> queued;
    bool overrun = false;
    int opened = 0;
};

class FakeLinkSource final : public LinkSource {
public:
    explicit FakeLinkSource(FakeLinks &l) : l_(l) {}
    int fd() const override { return -1; }
    int read(std::vector<LinkFact> &facts, bool &overrun) override
    {
        facts.assign(l_.queued.begin(), l_.queued.end());
        l_.queued.clear();
        overrun = l_.overrun;
        l_.overrun = false;
        return 0;
    }

private:
    FakeLinks &l_;
};

class FakeEnv : public Env {
public:
    FakeWire wire;
    std::map<std::string, unsigned> interfaces{{"lo", 1},   {"eth0", 2}, {"eth1", 3},
                                               {"eth2", 4}, {"br0", 7},  {"big0", 70000}};
    std::map<std::string, std::string> environment;
    bool netAdmin = true;
    std::optional<bool> moduleLoaded = true;
    bool moduleInstalled = false;
    int openResult = 0;
    int opened = 0;
    int openedUnit = -1;
    std::uint8_t nextRandom = 0xa0;
    std::int64_t clockMs = 0;
    std::int64_t wallStart = 1700000000;
    FakeDaemonIo io;
    FakeLinks links;

    int open(int unit, std::unique_ptr<Transport> &out) override
    {
        opened++;
        openedUnit = unit;
        if (openResult)
            return openResult;
        out = std::make_unique<RecordingTransport>(wire, clockMs);
        return 0;
    }
    unsigned ifindex(const std::string &name) override
    {
        auto it = interfaces.find(name);
        return it == interfaces.end() ? 0 : it->second;
    }
    bool random(std::uint8_t *buf, std::size_t len) override
    {
        for (std::size_t i = 0; i < len; i++)
            buf[i] = nextRandom++;
        return true;
    }
    bool has_net_admin() override { return netAdmin; }
    std::optional<bool> module_loaded() override { return moduleLoaded; }
    bool module_installed() override { return moduleInstalled; }
    std::optional<std::string> getenv(const std::string &name) override
    {
        auto it = environment.find(name);
        if (it == environment.end())
            return std::nullopt;
        return it->second;
    }
    std::int64_t wall_seconds() override { return wallStart + clockMs / 1000; }
    std::int64_t monotonic_ms() override { return clockMs; }
    bool stop_requested() override { return false; }
    DaemonIo &daemon_io() override { return io; }
    int link_monitor(std::unique_ptr<LinkSource> &out) override
    {
        links.opened++;
        out = std::make_unique<FakeLinkSource>(links);
        return 0;
    }
    // Runs after every wait of `run`, with the clock where the wait left it: a test's signals.
    std::function<void(Wake &)> onWake;
    std::unique_ptr<EventLoop> event_loop(int &) override
    {
        return std::make_unique<TransportLoop>([this](Wake &w) {
            if (onWake)
                onWake(w);
        });
    }
    FakeCtl ctl;
    unsigned myUid = 0;
    std::unique_ptr<CtlListener> ctl_listen(const std::string &, int &err) override { return fake_listen(ctl, err); }
    int ctl_connect(const std::string &, std::unique_ptr<CtlConnection> &out) override
    {
        return fake_connect(ctl, out);
    }
    unsigned uid() override { return myUid; }
    std::vector<std::pair<std::int64_t, std::string>> notified;  // {clock, state}
    void notify(const std::string &state) override { notified.emplace_back(clockMs, state); }
    bool journalStream = false;
    bool journal() override { return journalStream; }
};

struct Result {
    int code;
    std::string out, err;
};

inline Result run_lbdctl(Env &env, std::vector<std::string> args)
{
    args.insert(args.begin(), "lbdctl");
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int code = run_command(static_cast<int>(argv.size()), argv.data(), env, out, err);
    return Result{code, out.str(), err.str()};
}

// JSON lines the command printed, appended to $LBDCTL_JSON_OUT when it is set: tests/json/ validates them
// against tools/lbdctl/lbdctl.schema.json.
inline void save_json_output(const std::string &lines)
{
    if (const char *path = std::getenv("LBDCTL_JSON_OUT"))
        std::ofstream(path, std::ios::app) << lines;
}

}  // namespace lbdctl

#endif
