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

class FakeEnv : public Env {
public:
    FakeWire wire;
    std::map<std::string, unsigned> interfaces{{"lo", 1},   {"eth0", 2}, {"eth1", 3},
                                               {"eth2", 4}, {"br0", 7},  {"big0", 70000}};
    std::map<std::string, std::string> environment;
    bool netAdmin = true;
    std::optional<bool> moduleLoaded = true;
    int openResult = 0;
    int opened = 0;
    int openedUnit = -1;
    std::uint8_t nextRandom = 0xa0;
    std::int64_t clockMs = 0;
    std::int64_t wallStart = 1700000000;
    FakeDaemonIo io;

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
    // Runs after every wait of `run`, with the clock where the wait left it: a test's signals.
    std::function<void(Wake &)> onWake;
    std::unique_ptr<EventLoop> event_loop(int &) override
    {
        return std::make_unique<TransportLoop>([this](Wake &w) {
            if (onWake)
                onWake(w);
        });
    }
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
