// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the daemon's telling and bookkeeping around the policy.
#include "daemon.h"

#include <cstring>
#include <ostream>
#include <sys/wait.h>

namespace lbdctl {

Daemon::Daemon(std::vector<PortRule> ports, const DaemonOptions &options, DaemonIo &io, std::ostream &out,
               std::ostream &err)
    : p_(ports, options.timing, io.ports()), o_(options), io_(io), out_(out), err_(err)
{
    for (const PortRule &r : ports)
        names_[r.slot] = r.ifname;
    info_.timing = options.timing;
}

void Daemon::start(Now now)
{
    info_.pid = io_.pid();
    info_.started = now.wall;
    write_state(now);
}

void Daemon::report(const Report &report, Now now)
{
    reports_++;
    tell(p_.on_report(report, now));
    write_state(now);
}

void Daemon::tick(Now now)
{
    tell(p_.tick(now));
    write_state(now);
    reap();
}

void Daemon::stop(Now now)
{
    if (!o_.keepBlocked)
        tell(p_.release_all(now));
    info_.running = false;
    written_ = ~0u;
    write_state(now);
    reap();
}

void Daemon::link(const LinkFact &fact, Now now)
{
    tell(p_.on_link(fact, now));
    write_state(now);
}

void Daemon::recheck(Now now)
{
    tell(p_.recheck_all(now));
    write_state(now);
}

void Daemon::tell(const std::vector<Event> &events)
{
    for (const Event &e : events) {
        if (o_.json)
            out_ << event_json(e, names_).dump() << '\n';
        else
            out_ << event_text(e, names_) << '\n';
        out_ << std::flush;
        io_.syslog(event_priority(e), event_message(e, names_));
        if (o_.exec)
            run_command(e);
    }
}

void Daemon::run_command(const Event &e)
{
    reap();
    if (running_.size() >= kMaxCommands) {
        err_ << "lbdctl run: exec: " << running_.size() << " commands still running; none started for the "
             << event_name(e.kind) << " event at " << utc_time(e.wall) << '\n';
        return;
    }
    int pid = io_.spawn(*o_.exec, event_environment(e, names_));
    if (pid < 0) {
        err_ << "lbdctl run: exec: cannot start the command: " << std::strerror(-pid) << '\n';
        return;
    }
    running_.insert(pid);
}

void Daemon::reap()
{
    for (const auto &[pid, status] : io_.reap()) {
        running_.erase(pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            err_ << "lbdctl run: exec: the command (pid " << pid << ") exited with status " << WEXITSTATUS(status)
                 << '\n';
        else if (WIFSIGNALED(status))
            err_ << "lbdctl run: exec: the command (pid " << pid << ") was killed by signal " << WTERMSIG(status)
                 << '\n';
    }
}

void Daemon::write_state(Now now)
{
    if (o_.stateFile.empty() || written_ == p_.generation())
        return;
    info_.updated = now.wall;
    int r = io_.replace_file(o_.stateFile, state_json(info_, p_.status()).dump(2) + "\n");
    if (r == 0) {
        written_ = p_.generation();
        stateError_ = 0;
        return;
    }
    // Said once per kind of failure, not at every change; the next change tries again.
    if (r != stateError_)
        err_ << "lbdctl run: cannot write the state file " << o_.stateFile << ": " << std::strerror(-r) << '\n';
    stateError_ = r;
}

}  // namespace lbdctl
