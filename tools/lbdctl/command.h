// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the command, independent of the machine it runs on. Everything it needs from the system (the
// socket, interface indexes, random bytes, the capability, the clock, signals) comes through Env, so
// tests run the very same code against a recorder or the hosted kernel.
#ifndef LBDCTL_COMMAND_H
#define LBDCTL_COMMAND_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "daemon.h"
#include "event_loop.h"
#include "transport.h"

namespace lbdctl {

class Env {
public:
    virtual ~Env() = default;
    // A socket on the netlink unit: 0, or a negative errno.
    virtual int open(int unit, std::unique_ptr<Transport> &out) = 0;
    // The interface index of a name, 0 when there is no such interface.
    virtual unsigned ifindex(const std::string &name) = 0;
    // Fills `len` bytes from the system's random source; false on failure.
    virtual bool random(std::uint8_t *buf, std::size_t len) = 0;
    // Whether this process holds CAP_NET_ADMIN (the module silently ignores senders without it).
    virtual bool has_net_admin() = 0;
    // Whether the module "lbd" is loaded; nullopt when the system cannot tell.
    virtual std::optional<bool> module_loaded() = 0;
    virtual std::optional<std::string> getenv(const std::string &name) = 0;
    // Wall-clock seconds (printed with reports) and a monotonic clock in milliseconds (for waits).
    virtual std::int64_t wall_seconds() = 0;
    virtual std::int64_t monotonic_ms() = 0;
    // True once SIGINT or SIGTERM arrived.
    virtual bool stop_requested() = 0;
    // What `run` acts and tells through, and `status` reads with (daemon.h).
    virtual DaemonIo &daemon_io() = 0;
    // The wait of `run` (event_loop.h); nullptr with `err` (-errno) when it cannot be set up.
    virtual std::unique_ptr<EventLoop> event_loop(int &err) = 0;
};

// Runs `lbdctl argv[1..]`; returns the exit code (see ExitCode in config.h).
int run_command(int argc, const char *const *argv, Env &env, std::ostream &out, std::ostream &err);

// The real system: libnl socket, if_nametoindex, getrandom, capget, /sys/module, clocks, signal flag,
// rtnetlink and syslog (port_control.h).
std::unique_ptr<Env> make_system_env();

}  // namespace lbdctl

#endif
