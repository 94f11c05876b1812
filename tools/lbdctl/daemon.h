// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: `run` as a loop-protection daemon. Daemon joins the policy (protect.h) to the world: it tells
// every event on standard output, to syslog and to the configured command, and keeps the state file. The
// system's side of that is DaemonIo, so tests run it against recorders, the hosted kernel's bridge, or a
// simulated clock.
#ifndef LBDCTL_DAEMON_H
#define LBDCTL_DAEMON_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events.h"
#include "protect.h"

namespace lbdctl {

class DaemonIo {
public:
    virtual ~DaemonIo() = default;
    virtual PortControl &ports() = 0;
    // One line to syslog, facility LOG_DAEMON.
    virtual void syslog(int priority, const std::string &line) = 0;
    // Starts `/bin/sh -c command` with `environment` (NAME=value) added to the daemon's own, its standard
    // input /dev/null and its output on the daemon's standard error; does not wait. The pid, or -errno.
    virtual int spawn(const std::string &command, const std::vector<std::string> &environment) = 0;
    // Commands that ended since the last call: {pid, wait status}.
    virtual std::vector<std::pair<int, int>> reap() = 0;
    // Replaces the file at `path` with `content` at once (a temporary file beside it, renamed over it),
    // so that a reader sees the old or the new state, never a part: 0 or -errno.
    virtual int replace_file(const std::string &path, const std::string &content) = 0;
    virtual int read_file(const std::string &path, std::string &content) = 0;
    virtual int pid() = 0;
    virtual bool process_alive(int pid) = 0;
};

struct DaemonOptions {
    Timing timing;
    bool json = false;
    bool keepBlocked = false;
    std::string stateFile;            // empty: none
    std::optional<std::string> exec;  // the operator's command, run per event
};

// Commands that may run at once; an event beyond them runs none (and says so).
constexpr std::size_t kMaxCommands = 8;

class Daemon {
public:
    Daemon(std::vector<PortRule> ports, const DaemonOptions &options, DaemonIo &io, std::ostream &out,
           std::ostream &err);

    void start(Now now);
    void report(const Report &report, Now now);
    // Runs out waits and collects ended commands; call it often (every wait for a report ends).
    void tick(Now now);
    // As it stops: ports given back (unless --keep-blocked), the state file's last word.
    void stop(Now now);
    // A link changed (link_monitor.h): a held port put back by someone else is held again.
    void link(const LinkFact &fact, Now now);
    // Link messages were lost: every held port is looked at again.
    void recheck(Now now);
    // Events from outside the policy (a probe round's), told as its own are.
    void tell_events(const std::vector<Event> &events) { tell(events); }

    std::vector<std::uint16_t> take_probes() { return p_.take_probes(); }
    bool held(std::uint16_t slot) const { return p_.held(slot); }
    std::optional<std::int64_t> next_deadline_ms() const { return p_.next_deadline_ms(); }
    unsigned reports() const { return reports_; }
    const Protector &protector() const { return p_; }

private:
    void tell(const std::vector<Event> &events);
    void run_command(const Event &e);
    void reap();
    void write_state(Now now);

    Protector p_;
    DaemonOptions o_;
    DaemonIo &io_;
    std::ostream &out_, &err_;
    Names names_;
    RunInfo info_;
    unsigned written_ = ~0u;
    int stateError_ = 0;
    std::set<int> running_;
    unsigned reports_ = 0;
};

}  // namespace lbdctl

#endif
