// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: `run` as a loop-protection daemon. Daemon joins the policy (protect.h) to the world: it tells
// every event on standard output, to syslog and to the configured command, and keeps the state file. The
// system's side of that is DaemonIo, so tests run it against recorders, the hosted kernel's bridge, or a
// simulated clock.
#ifndef LBDCTL_DAEMON_H
#define LBDCTL_DAEMON_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events.h"
#include "protect.h"

namespace lbdctl {

// Who holds the lock of the module's owner.
struct LockOwner {
    int pid = 0;
    std::string role;
};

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
    // The lock of the one process that owns the module (flock on `path`, its pid and `role` written in it:
    // "run", "watch"), kept until the process ends: 0; -EWOULDBLOCK with `holder` what is written in it
    // (pid 0 when nothing yet) when another process holds it; another -errno when it cannot be taken.
    virtual int take_lock(const std::string &path, const std::string &role, LockOwner &holder) = 0;
    // The process holding the lock at `path`, nullopt when none does. Takes nothing.
    virtual std::optional<LockOwner> lock_holder(const std::string &path) = 0;
};

// The module as the daemon drives it (the lbd socket). A failure throws (the command's Error).
class ModuleLink {
public:
    virtual ~ModuleLink() = default;
    virtual void set_ports(const PortTable &table) = 0;
    virtual void send_probes(std::uint16_t slot) = 0;
};

struct DaemonOptions {
    Timing timing;
    bool json = false;
    // Standard error is the journal's: each event goes there once, "<N>" and the message (no syslog; on
    // standard output only with --json).
    bool journal = false;
    bool keepBlocked = false;
    std::string stateFile;            // empty: none
    std::optional<std::string> exec;  // the operator's command, run per event
    // Each port's own interface index (0: no such interface), looked up as the daemon starts and at each
    // reload: written with a hold, and compared with a hold an earlier lbdctl left.
    std::map<std::string, unsigned> ifindexes;
};

// Where the daemon keeps its lock (and its control socket), unless $LBDCTL_RUNTIME_DIR says otherwise.
inline const char *const kRuntimeDir = "/run/lbdctl";

// Commands that may run at once; an event beyond them runs none (and says so).
constexpr std::size_t kMaxCommands = 8;

class Daemon;

// The policy's hands with the state file written ahead: before a port is blocked or set down, the file
// lists it ("holding", with what to give back) and is on the disk; a hold that cannot be recorded is not
// made. Giving back is done first and recorded after (the file then lists a port no longer held, which a
// new daemon finds not blocked and leaves alone).
class JournaledPorts final : public PortControl {
public:
    JournaledPorts(PortControl &inner, Daemon &daemon) : inner_(inner), d_(daemon) {}
    std::optional<int> port_state(const std::string &ifname, std::string &reason) override
    {
        return inner_.port_state(ifname, reason);
    }
    bool set_port_state(const std::string &ifname, int state, std::string &reason) override;
    std::optional<bool> link_up(const std::string &ifname, std::string &reason) override
    {
        return inner_.link_up(ifname, reason);
    }
    bool set_link_up(const std::string &ifname, bool up, std::string &reason) override;

private:
    PortControl &inner_;
    Daemon &d_;
};

class Daemon {
public:
    Daemon(std::vector<PortRule> ports, const DaemonOptions &options, DaemonIo &io, std::ostream &out,
           std::ostream &err);

    // Adopts what the state file lists from an earlier lbdctl (Protector::adopt), then writes it anew.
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

    // One round of probes (probe_round.h): its table (none: the module has it already), its events, the
    // probes of its slots that are not held. The one place a round is sent from.
    void probe_round(ModuleLink &module, const PortTable *table, const std::vector<std::uint16_t> &slots,
                     const std::vector<Event> &events);
    // The ports given back since the last call, probed at once: a loop still there is caught before a storm
    // builds up.
    void probe_given_back(ModuleLink &module);
    // The configuration re-read (SIGHUP, reload): holds and back-off kept for ports whose slot and
    // interface stay, ports no longer acted on given back.
    void reconfigure(std::vector<PortRule> ports, const Timing &timing, std::map<std::string, unsigned> ifindexes,
                     Now now);
    // Every event told goes to `sink` too, as a line of the control protocol (ctl_proto.h: format_event).
    void on_event(std::function<void(const std::string &line)> sink) { sink_ = std::move(sink); }
    // An operator's block and unblock (Protector::hold, release): "" when done, else why not.
    std::string hold(std::uint16_t slot, Now now);
    // The kernel dropped reports that did not fit the socket's queue: kept in the history.
    void lost_reports(Now now);
    std::string release(std::uint16_t slot, Now now);
    // The state file's contents as they are now, each port with the bridge's own view beside it:
    // "bridge": {"port_state": "disabled", "link": "up"} (null when it cannot be read: "error").
    nlohmann::json status_json(Now now);
    std::vector<std::uint16_t> take_probes() { return p_.take_probes(); }
    bool held(std::uint16_t slot) const { return p_.held(slot); }
    std::optional<std::int64_t> next_deadline_ms() const { return p_.next_deadline_ms(); }
    unsigned reports() const { return reports_; }
    const Protector &protector() const { return p_; }

    // Writes the file with `ifname`'s port about to be held (JournaledPorts): true once it is on the disk,
    // or when there is no state file; false with `reason` set.
    bool record_hold(const std::string &ifname, std::string &reason);

private:
    void adopt(Now now);
    void tell(const std::vector<Event> &events);
    void run_command(const Event &e);
    void reap();
    void write_state(Now now);
    int write_file(Now now);

    DaemonIo &io_;
    JournaledPorts journal_;
    Protector p_;
    DaemonOptions o_;
    std::ostream &out_, &err_;
    Names names_;
    RunInfo info_;
    unsigned written_ = ~0u;
    int stateError_ = 0;
    std::set<int> running_;
    unsigned reports_ = 0;
    unsigned historyAdded_ = 0, historyWritten_ = 0;
    std::function<void(const std::string &)> sink_;
};

}  // namespace lbdctl

#endif
