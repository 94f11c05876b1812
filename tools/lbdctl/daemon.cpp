// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the daemon's telling and bookkeeping around the policy.
#include "daemon.h"

#include "ctl_proto.h"
#include "log_sink.h"
#include "state_store.h"

#include <cstring>
#include <ostream>
#include <sys/wait.h>

namespace lbdctl {

// Turns the policy's decisions into port changes, messages and a state file. Entry points such as
// report(), tick() and hold() get events from p_, pass them to tell() and then call write_state(),
// which leaves the file alone when nothing changed. Port changes run through journal_, which calls
// back into record_hold() so that the file is written before a port is blocked or set down.
// start() belongs first, because it reads the earlier state file before write_state() replaces it.
// tell() words its messages with names_, so callers that change the names must mind the order.
Daemon::Daemon(std::vector<PortRule> ports, const DaemonOptions &options, DaemonIo &io, std::ostream &out,
               std::ostream &err)
    : io_(io), journal_(io.ports(), *this), p_(ports, options.timing, journal_), o_(options), out_(out), err_(err)
{
    for (const PortRule &r : ports)
        names_[r.slot] = r.ifname;
    info_.timing = options.timing;
}

bool JournaledPorts::set_port_state(const std::string &ifname, int state, std::string &reason)
{
    // Only the blocking state needs a record; other states go straight to the inner control. If
    // the record fails, the port is not touched and `reason` comes from record_hold().
    if (state == kBlockedState && !d_.record_hold(ifname, reason))
        return false;
    return inner_.set_port_state(ifname, state, reason);
}

bool JournaledPorts::set_link_up(const std::string &ifname, bool up, std::string &reason)
{
    if (!up && !d_.record_hold(ifname, reason))
        return false;
    return inner_.set_link_up(ifname, up, reason);
}

void Daemon::start(Now now)
{
    info_.pid = io_.pid();
    info_.started = now.wall;
    adopt(now);
    // Forces the write below even if adopting changed nothing, so that the file carries this
    // process's pid and start time.
    written_ = ~0u;
    write_state(now);
}

void Daemon::adopt(Now now)
{
    if (o_.stateFile.empty())
        return;
    std::string text, error;
    if (io_.read_file(o_.stateFile, text) != 0)
        return;  // none: no lbdctl ran since the system started (or it kept its state elsewhere)
    std::optional<StateFile> f = load_state(text, error);
    if (!f) {
        err_ << "lbdctl run: " << o_.stateFile << ": " << error << "; nothing in it is taken over\n";
        return;
    }
    std::vector<Protector::Adopted> records;
    for (const HoldRecord &h : f->holds) {
        auto ix = o_.ifindexes.find(h.ifname);
        unsigned now_ix = ix == o_.ifindexes.end() ? 0 : ix->second;
        // An index identifies the interface where a name does not: a hold recorded for index 7 is
        // refused if the name now has index 12, or none (0). A recorded index of 0 proves nothing
        // and is refused too. Trial records pass, since they are not taken over as held.
        if (h.phase != HoldRecord::Trial && (h.ifindex == 0 || now_ix != h.ifindex)) {
            // Gone, or another interface under the same name: what was held is no more, and nothing is
            // given back to a port lbdctl never held.
            Event e;
            e.kind = Event::Failed;
            e.wall = now.wall;
            e.port = h.slot;
            e.action = h.action;
            e.reason = now_ix == 0 ? "the interface is gone (held by an earlier lbdctl)"
                                   : "the interface was re-created since an earlier lbdctl held it (index " +
                                         std::to_string(h.ifindex) + ", now " + std::to_string(now_ix) + ")";
            // The event must name the interface from the record, which may differ from the one now
            // configured for the slot, so names_ is replaced just for this one message.
            Names n = names_;
            n[h.slot] = h.ifname;
            std::swap(names_, n);
            tell({e});
            std::swap(names_, n);
            continue;
        }
        Protector::Adopted a;
        a.slot = h.slot;
        a.ifname = h.ifname;
        a.action = h.action;
        a.held = h.phase != HoldRecord::Trial;
        a.saved = h.saved;
        a.savedUp = h.savedUp;
        // A Holding record was written ahead of the hold itself, so its `until` is not used.
        a.until = h.phase == HoldRecord::Holding ? 0 : h.until;
        a.wait = h.wait;
        a.times = h.times;
        records.push_back(a);
    }
    Names n = names_;
    // emplace() keeps the configured name where the slot has one; the record's name only fills in
    // slots that left the configuration.
    for (const Protector::Adopted &a : records)
        n.emplace(a.slot, a.ifname);
    std::swap(names_, n);
    tell(p_.adopt(records, now));
    std::swap(names_, n);
    for (const PortStatus &p : p_.status())
        if (p.phase == PortStatus::Held)
            err_ << "lbdctl run: port " << p.rule.slot << " (" << p.rule.ifname << ") was held by lbdctl (pid "
                 << f->pid << "): held on until " << utc_time(p.until) << '\n';
}

// Reached from inside p_'s own calls, through journal_. It calls write_file() directly, since
// write_state() could skip the write when the generation has not moved. Without a state file it
// returns true and the hold goes ahead unrecorded.
bool Daemon::record_hold(const std::string &ifname, std::string &reason)
{
    if (o_.stateFile.empty())
        return true;
    for (const PortRule &r : p_.ports())
        if (r.ifname == ifname)
            info_.holding.insert(r.slot);
    // write_file() ignores its argument; the file keeps the `updated` time last stored in info_.
    int e = write_file(Now{0, info_.updated});
    info_.holding.clear();
    // The file may now list a hold that then fails without the generation changing, so the next
    // write_state() must not be skipped.
    written_ = ~0u;  // the next write says held (or not)
    if (e == 0)
        return true;
    reason = "cannot record the hold in the state file " + o_.stateFile + " first (" + std::strerror(-e) +
             "), and a hold not recorded could outlive lbdctl";
    return false;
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

void Daemon::probe_round(ModuleLink &module, const PortTable *table, const std::vector<std::uint16_t> &slots,
                         const std::vector<Event> &events)
{
    // The table goes first, so the module knows the slots before it is asked to probe them.
    // set_ports() may throw, in which case the events are not told and no probe is sent.
    if (table)
        module.set_ports(*table);
    tell(events);
    for (std::uint16_t slot : slots)
        if (!p_.held(slot))
            module.send_probes(slot);
}

void Daemon::probe_given_back(ModuleLink &module)
{
    for (std::uint16_t slot : p_.take_probes())
        module.send_probes(slot);
}

void Daemon::reconfigure(std::vector<PortRule> ports, const Timing &timing, std::map<std::string, unsigned> ifindexes,
                         Now now)
{
    // Replaced before the policy runs, so that a state file written during p_.reconfigure()
    // already uses the new indexes.
    o_.ifindexes = std::move(ifindexes);
    // Collected before `ports` is moved from, but put in names_ only after the events are told.
    Names names;
    for (const PortRule &r : ports)
        names[r.slot] = r.ifname;
    // A port given back because it left the configuration is told with the name it had.
    std::vector<Event> events = p_.reconfigure(std::move(ports), timing, now);
    tell(events);
    names_ = names;
    info_.timing = timing;
    write_state(now);
}

std::string Daemon::hold(std::uint16_t slot, Now now)
{
    std::string error;
    tell(p_.hold(slot, now, error));
    write_state(now);
    return error;
}

void Daemon::lost_reports(Now now)
{
    // Goes into the history only, not through tell(): no syslog line, sink call or command
    // results. Raising historyAdded_ is what makes write_state() write.
    add_history(info_, HistoryEntry{"lost", now.wall, "reports were lost: the socket's receive queue was full"});
    historyAdded_++;
    write_state(now);
}

std::string Daemon::release(std::uint16_t slot, Now now)
{
    std::string error;
    tell(p_.release(slot, now, error));
    write_state(now);
    return error;
}

nlohmann::json Daemon::status_json(Now now)
{
    info_.updated = now.wall;
    // The same refresh as in write_file(), as the indexes may have changed since the last write. A
    // port without a known interface gets 0.
    for (const PortRule &r : p_.ports()) {
        auto ix = o_.ifindexes.find(r.ifname);
        info_.ifindexes[r.slot] = ix == o_.ifindexes.end() ? 0 : ix->second;
    }
    nlohmann::json j = state_json(info_, p_.status());
    for (nlohmann::json &p : j["ports"]) {
        const std::string ifname = p["ifname"];
        std::string reason;
        nlohmann::json b;
        std::optional<int> st = journal_.port_state(ifname, reason);
        b["port_state"] = st ? nlohmann::json(port_state_name(*st)) : nlohmann::json();
        std::optional<bool> up = journal_.link_up(ifname, reason);
        b["link"] = up ? nlohmann::json(*up ? "up" : "down") : nlohmann::json();
        // One failed reading is enough for an error; the other value is still given, and the
        // failed one is null.
        if (!st || !up)
            b["error"] = reason;
        p["bridge"] = b;
    }
    return j;
}

void Daemon::stop(Now now)
{
    if (!o_.keepBlocked)
        tell(p_.release_all(now));
    info_.running = false;
    // With keepBlocked nothing may have changed in the policy, yet `running` = false still has to
    // reach the file.
    written_ = ~0u;
    write_state(now);
    // Collects the commands that have already ended; those still running are not waited for.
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
        // These two kinds are told like the rest but kept out of the history, so they do not by
        // themselves cause a state file write.
        if (e.kind != Event::NotProbed && e.kind != Event::Probing) {
            add_history(info_, HistoryEntry{event_name(e.kind), e.wall, event_message(e, names_)});
            historyAdded_++;
        }
        if (o_.journal) {
            err_ << journal_line(event_priority(e), event_message(e, names_)) << '\n' << std::flush;
            if (o_.json)
                out_ << event_json(e, names_).dump() << '\n' << std::flush;
        } else {
            if (o_.json)
                out_ << event_json(e, names_).dump() << '\n';
            else
                out_ << event_text(e, names_) << '\n';
            out_ << std::flush;
            io_.syslog(event_priority(e), event_message(e, names_));
        }
        if (sink_)
            sink_(format_event(event_json(e, names_), event_priority(e), event_message(e, names_)));
        if (o_.exec)
            run_command(e);
    }
}

void Daemon::run_command(const Event &e)
{
    // Commands that have ended free their places before the limit is checked. With kMaxCommands at
    // 8, a ninth is refused only while eight are still listed as running.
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
    // A command that exits with status 0 is removed silently; other exit statuses and deaths by
    // signal are reported.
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
    // The generation covers policy changes and the counters cover history entries; the write is
    // skipped only if both are unchanged. After a failure neither marker moves, so the next call
    // tries again.
    if (o_.stateFile.empty() || (written_ == p_.generation() && historyWritten_ == historyAdded_))
        return;
    info_.updated = now.wall;
    int r = write_file(now);
    if (r == 0) {
        written_ = p_.generation();
        historyWritten_ = historyAdded_;
        // Cleared so that the same error is reported again if it returns after a good write.
        stateError_ = 0;
        return;
    }
    // Said once per kind of failure, not at every change; the next change tries again.
    if (r != stateError_)
        err_ << "lbdctl run: cannot write the state file " << o_.stateFile << ": " << std::strerror(-r) << '\n';
    stateError_ = r;
}

// Builds the whole file anew from info_ and the policy's status, without touching the markers
// write_state() compares; callers handle those.
int Daemon::write_file(Now)
{
    for (const PortRule &r : p_.ports()) {
        auto ix = o_.ifindexes.find(r.ifname);
        info_.ifindexes[r.slot] = ix == o_.ifindexes.end() ? 0 : ix->second;
    }
    return io_.replace_file(o_.stateFile, state_json(info_, p_.status()).dump(2) + "\n");
}

}  // namespace lbdctl
