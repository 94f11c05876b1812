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

#include "ctl_client.h"
#include "ctl_server.h"
#include "daemon.h"
#include "link_monitor.h"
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
    // Whether modprobe can load "lbd" for the running kernel (the package installed it: modules.dep lists it).
    virtual bool module_installed() { return false; }
    virtual std::optional<std::string> getenv(const std::string &name) = 0;
    // Wall-clock seconds (printed with reports) and a monotonic clock in milliseconds (for waits).
    virtual std::int64_t wall_seconds() = 0;
    virtual std::int64_t monotonic_ms() = 0;
    // True once SIGINT or SIGTERM arrived.
    virtual bool stop_requested() = 0;
    // What `run` acts and tells through, and `status` reads with (daemon.h).
    virtual DaemonIo &daemon_io() = 0;
    // What `run` learns link changes from (link_monitor.h): 0 with `out` set, or -errno.
    virtual int link_monitor(std::unique_ptr<LinkSource> &out) = 0;
    // The wait of `run` (event_loop.h); nullptr with `err` (-errno) when it cannot be set up.
    virtual std::unique_ptr<EventLoop> event_loop(int &err) = 0;
    // The daemon's control socket at `path` (CtlServer::open): nullptr with `err` (-errno).
    virtual std::unique_ptr<CtlListener> ctl_listen(const std::string &path, int &err) = 0;
    // A connection to it (ctl_connect): 0, or -errno.
    virtual int ctl_connect(const std::string &path, std::unique_ptr<CtlConnection> &out) = 0;
    // This process's real user id: a control request that changes something needs the peer to be root or it.
    virtual unsigned uid() = 0;
    // One state line to the service manager ($NOTIFY_SOCKET; nothing without one): READY=1, WATCHDOG=1, ...
    virtual void notify(const std::string &state) = 0;
    // Whether standard error is the journal's stream ($JOURNAL_STREAM): the daemon then logs there only.
    virtual bool journal() = 0;
};

// Runs `lbdctl argv[1..]`; returns the exit code (see ExitCode in config.h).
int run_command(int argc, const char *const *argv, Env &env, std::ostream &out, std::ostream &err);

// The real system: libnl socket, if_nametoindex, getrandom, capget, /sys/module, clocks, signal flag,
// rtnetlink and syslog (port_control.h).
std::unique_ptr<Env> make_system_env();

}  // namespace lbdctl

#endif
