// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the daemon's one wait. Everything `run` reacts to (the module's socket, signals, the deadlines of
// its policy, and the pollable sources others add: the link monitor, the control socket and its clients)
// ends the same wait, so nothing is polled on a timer and a stuck loop stops pinging the watchdog.
#ifndef LBDCTL_EVENT_LOOP_H
#define LBDCTL_EVENT_LOOP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport.h"

namespace lbdctl {

// What ended one wait (more than one thing may have).
struct Wake {
    bool module = false;  // the module's socket has a datagram to read
    bool stop = false;    // SIGINT or SIGTERM
    bool reload = false;  // SIGHUP
};

class EventLoop {
public:
    using Ready = std::function<void()>;
    virtual ~EventLoop() = default;
    // A file descriptor to wait on: `ready` runs (from inside wait()) each time it is readable, until it is
    // removed. A callback may add and remove sources, itself too.
    virtual void add(int fd, Ready ready) = 0;
    virtual void remove(int fd) = 0;
    // Waits at most timeout_ms (0: only looks) for the module's socket, a signal or a source.
    virtual Wake wait(Transport &module, std::int64_t timeout_ms) = 0;
};

// The real one: poll(2) on the module's socket, a signalfd for SIGINT, SIGTERM, SIGHUP and SIGCHLD (blocked
// for the process while it lives, so commands it starts must set their own mask: DaemonIo::spawn does) and a
// timerfd for the timeout. nullptr with `err` set (-errno) when the kernel refuses one of them.
std::unique_ptr<EventLoop> make_poll_loop(int &err);

// A loop with no file descriptors of its own, for a transport that has none (the hosted kernel, a
// recorder): the wait is the transport's own (Transport::wait_readable), sources are never ready, and
// `after` (when given) may add what a signal would have (a test's SIGHUP).
class TransportLoop final : public EventLoop {
public:
    explicit TransportLoop(std::function<void(Wake &)> after = nullptr) : after_(std::move(after)) {}
    void add(int fd, Ready ready) override { sources_.push_back({fd, std::move(ready)}); }
    void remove(int fd) override
    {
        for (auto it = sources_.begin(); it != sources_.end(); ++it)
            if (it->first == fd) {
                sources_.erase(it);
                return;
            }
    }
    Wake wait(Transport &module, std::int64_t timeout_ms) override
    {
        Wake w;
        w.module = module.wait_readable(static_cast<int>(timeout_ms)) > 0;
        if (after_)
            after_(w);
        return w;
    }
    std::size_t sources() const { return sources_.size(); }

private:
    std::function<void(Wake &)> after_;
    std::vector<std::pair<int, Ready>> sources_;
};

}  // namespace lbdctl

#endif
