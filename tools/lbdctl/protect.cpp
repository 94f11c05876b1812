// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the policy of `run`: which port a report acts on, the waits, the back-off, the lines.
#include "protect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lbdctl {

// Decides which port a loop report acts on and takes each port through idle, held and trial. A
// report makes act() hold a port through PortControl; tick() gives it back when its wait is over
// and starts a trial; a loop during the trial holds it again for longer, and a clean trial makes
// it idle. Deadlines run on now.ms, while now.wall stamps events and lets adopt() carry a wait
// over from an earlier process. Methods return events for the caller to tell, and slots to probe
// at once collect until take_probes().
const char *action_name(Action a)
{
    switch (a) {
    case Action::report: return "report";
    case Action::block: return "block";
    case Action::down: return "down";
    }
    return "?";
}

// Compares with action_name(), so each word is spelled in one place. The match is exact, and other
// text gives nullopt.
std::optional<Action> parse_action(const std::string &text)
{
    for (Action a : {Action::report, Action::block, Action::down})
        if (text == action_name(a))
            return a;
    return std::nullopt;
}

const char *port_state_name(int state)
{
    switch (state) {
    case kPortDisabled: return "disabled";
    case kPortListening: return "listening";
    case kPortLearning: return "learning";
    case kPortForwarding: return "forwarding";
    case kPortBlocking: return "blocking";
    }
    return "unknown";
}

const char *event_name(Event::Kind kind)
{
    switch (kind) {
    case Event::Loop: return "loop";
    case Event::Acted: return "acted";
    case Event::Restored: return "restored";
    case Event::ReActed: return "re-acted";
    case Event::Failed: return "failed";
    case Event::ReHeld: return "re-held";
    case Event::NotProbed: return "not-probed";
    case Event::Probing: return "probing";
    }
    return "?";
}

const char *phase_name(PortStatus::Phase phase)
{
    switch (phase) {
    case PortStatus::Idle: return "idle";
    case PortStatus::Held: return "held";
    case PortStatus::Trial: return "trial";
    }
    return "?";
}

// Takes the negative errno that a refused request returns, hence the sign change: -ENODEV reads
// "there is no such interface".
std::string refusal_text(int err)
{
    switch (-err) {
    case EOPNOTSUPP: return "not a bridge port (the kernel: Operation not supported)";
    case EBUSY:
        return "the bridge runs the kernel's STP, which owns its port states (the kernel: Device or resource busy)";
    case ENETDOWN: return "its link is down (the kernel: Network is down)";
    case ENODEV: return "there is no such interface";
    case EPERM:
    case EACCES: return std::string("not allowed (run lbdctl as root; the kernel: ") + std::strerror(-err) + ")";
    }
    return std::string("the kernel: ") + std::strerror(-err);
}

// When both ports may be acted on, the higher slot is taken, so a loop between 2 and 5 gives 5
// whichever way the probe went round. If 5 is protected or report-only, 2 is taken instead.
std::optional<std::uint16_t> port_to_act_on(const std::vector<PortRule> &ports, const Report &report)
{
    // A slot lbdctl did not configure is nobody's to act on, a protected or report-only port neither.
    auto acts = [&](std::uint16_t slot) {
        for (const PortRule &p : ports)
            if (p.slot == slot)
                return !p.protect && p.action != Action::report;
        return false;
    };
    const bool rx = acts(report.rxPortIndex), tx = acts(report.txPortIndex);
    if (rx && tx)
        return std::max(report.rxPortIndex, report.txPortIndex);
    if (rx)
        return report.rxPortIndex;
    if (tx)
        return report.txPortIndex;
    return std::nullopt;
}

Protector::Protector(std::vector<PortRule> ports, Timing timing, PortControl &control)
    : rules_(std::move(ports)), timing_(timing), control_(control)
{
    // Reads rules_ and not `ports`, which has been moved from. runs_ gets one entry for each rule,
    // in the same order.
    for (const PortRule &p : rules_) {
        Run r;
        r.s.rule = p;
        runs_.push_back(r);
    }
}

// The pointer leads into runs_ and holds until reconfigure() replaces that vector; null means the
// slot is not configured.
Protector::Run *Protector::find(std::uint16_t slot)
{
    for (Run &r : runs_)
        if (r.s.rule.slot == slot)
            return &r;
    return nullptr;
}

void Protector::tell(std::vector<Event> &out, Event e, Now now, bool change)
{
    e.wall = now.wall;
    if (e.report) {
        // The smaller slot comes first, so a probe from 2 to 5 and one from 5 to 2 share one
        // limit.
        auto key = std::minmax(e.report->txPortIndex, e.report->rxPortIndex);
        auto it = lastLine_.find(key);
        // Lines that change nothing are limited per pair; a change is always told, and starts the interval.
        if (!change && it != lastLine_.end() && now.ms - it->second < kLineIntervalMs)
            return;
        // Set only when a line goes out: lines held back do not push the next one further away.
        lastLine_[key] = now.ms;
    }
    out.push_back(std::move(e));
}

// Reads the port's present state, sets the held one, and only on success moves the port to Held. A
// failure is told under the line limit and leaves the phase, the wait and the deadline as they
// were, so a later report tries again.
bool Protector::act(Run &r, const Report &report, Now now, Event::Kind kind, std::vector<Event> &out)
{
    const std::string &ifname = r.s.rule.ifname;
    std::string reason;
    bool ok = false;
    if (r.s.rule.action == Action::block) {
        std::optional<int> state = control_.port_state(ifname, reason);
        // A port held already is set again without taking its state as the one to give back.
        if (state && r.s.phase != PortStatus::Held)
            r.saved = *state;
        ok = state && control_.set_port_state(ifname, kBlockedState, reason);
    } else {
        std::optional<bool> up = control_.link_up(ifname, reason);
        if (up && r.s.phase != PortStatus::Held)
            r.savedUp = *up;
        ok = up && control_.set_link_up(ifname, false, reason);
    }
    Event e;
    e.report = report;
    e.port = r.s.rule.slot;
    e.action = r.s.rule.action;
    if (!ok) {
        e.kind = Event::Failed;
        e.reason = reason;
        tell(out, e, now, false);
        return false;
    }
    // A loop during a trial doubles the wait within its limits: with recoverAfter 60 and
    // recoverMax 300 the waits go 60, 120, 240, 300. A port that was idle starts from
    // recoverAfter.
    if (kind == Event::ReActed && r.s.phase == PortStatus::Trial)
        r.s.wait = std::min(std::max(r.s.wait * 2, timing_.recoverAfter), timing_.recoverMax);
    else if (r.s.phase != PortStatus::Held)
        r.s.wait = timing_.recoverAfter;
    // A port that is held already keeps its start, count and deadline, so repeated reports do not
    // prolong the hold.
    if (r.s.phase != PortStatus::Held) {
        r.s.since = now.wall;
        r.s.times++;
        // With recoverAfter 0 there is no deadline: untilMs 0 makes tick() pass the port over.
        // Otherwise the wait in seconds becomes milliseconds, 60 giving now.ms + 60000.
        if (timing_.recoverAfter > 0) {
            r.untilMs = now.ms + r.s.wait * 1000;
            r.s.until = now.wall + r.s.wait;
        } else {
            r.untilMs = 0;
            r.s.until = 0;
        }
    }
    // Set only now, because the tests above need the phase the port came from.
    r.s.phase = PortStatus::Held;
    generation_++;
    e.kind = kind;
    e.wait = timing_.recoverAfter > 0 ? r.s.wait : 0;
    e.until = r.s.until;
    tell(out, e, now, true);
    return true;
}

// The order of the cases matters. port_to_act_on() knows the rules but not the phases, so held
// ports and ports on trial are dealt with first; otherwise a second port of the same loop could be
// held as well.
std::vector<Event> Protector::on_report(const Report &report, Now now)
{
    std::vector<Event> out;
    Run *rx = find(report.rxPortIndex);
    Run *tx = find(report.txPortIndex);
    auto loop = [&](const std::string &reason) {
        Event e;
        e.kind = Event::Loop;
        e.report = report;
        e.reason = reason;
        tell(out, e, now, false);
    };
    auto held = [](Run *r) { return r && r->s.phase == PortStatus::Held; };
    auto trial = [](Run *r) { return r && r->s.phase == PortStatus::Trial; };

    // A port held by lbdctl takes no frame in; one that brought a probe back was changed behind
    // lbdctl's back (a link that went down and up is made forwarding again by the bridge): set it again.
    if (held(rx)) {
        act(*rx, report, now, Event::ReActed, out);
        return out;
    }
    // Probes of a held port are not sent: this one left before the port was acted on.
    if (held(tx)) {
        loop("port " + std::to_string(tx->s.rule.slot) + " is acted on already");
        return out;
    }
    // The loop is back while a port is on trial: that port goes back, for longer.
    if (trial(rx) || trial(tx)) {
        // With both ports on trial, the receiving one is held again.
        act(trial(rx) ? *rx : *tx, report, now, Event::ReActed, out);
        return out;
    }
    std::optional<std::uint16_t> target = port_to_act_on(rules_, report);
    if (!target) {
        // Report-only ports are told of and nothing more; protected ones are said to be.
        auto reportOnly = [](Run *r) { return r && !r->s.rule.protect; };
        if (reportOnly(rx) || reportOnly(tx))
            loop("");
        else
            loop(report.txPortIndex == report.rxPortIndex ? "the port is protected" : "both ports are protected");
        return out;
    }
    // find() cannot return null here: the target comes from rules_, and runs_ has an entry for
    // each rule.
    act(*find(*target), report, now, Event::Acted, out);
    return out;
}

// Puts back what was saved before the hold. A link that was down already stays down, and that
// counts as success. The phase is left to the caller.
bool Protector::give_back(Run &r, std::string &reason)
{
    if (r.s.rule.action == Action::block)
        return control_.set_port_state(r.s.rule.ifname, r.saved, reason);
    return !r.savedUp || control_.set_link_up(r.s.rule.ifname, true, reason);
}

// One deadline serves two phases: for a held port it ends the hold, for one on trial it ends the
// trial. With a wait of 60 s, a port held at 0 is given back at 60 and is idle again at 120 if no
// loop shows up.
std::vector<Event> Protector::tick(Now now)
{
    std::vector<Event> out;
    for (Run &r : runs_) {
        if (r.untilMs == 0 || now.ms < r.untilMs)
            continue;
        if (r.s.phase == PortStatus::Trial) {
            // Clean for a whole wait: the next loop starts from the first wait again.
            r.s = PortStatus{r.s.rule};
            r.untilMs = 0;
            generation_++;
            continue;
        }
        Event e;
        e.port = r.s.rule.slot;
        e.action = r.s.rule.action;
        e.wait = r.s.wait;
        std::string reason;
        if (!give_back(r, reason)) {
            // Left as it is, and forgotten: trying again every tick would only repeat the line.
            e.kind = Event::Failed;
            e.reason = reason;
            r.s = PortStatus{r.s.rule};
            r.untilMs = 0;
        } else {
            e.kind = Event::Restored;
            r.s.phase = PortStatus::Trial;
            r.s.since = now.wall;
            // The trial lasts as long as the hold that just ended, and the wait is kept so that
            // act() can double it.
            r.untilMs = now.ms + r.s.wait * 1000;
            r.s.until = now.wall + r.s.wait;
            e.until = r.s.until;
            // A probe is asked for at once, so that a loop still there can show early in the
            // trial.
            probes_.push_back(r.s.rule.slot);
        }
        generation_++;
        tell(out, e, now, true);
    }
    return out;
}

// Gives back the held ports; those on trial were given back already. Each one is made idle even
// when that fails, so a second call does not try it again.
std::vector<Event> Protector::release_all(Now now)
{
    std::vector<Event> out;
    for (Run &r : runs_) {
        if (r.s.phase != PortStatus::Held)
            continue;
        Event e;
        e.port = r.s.rule.slot;
        e.action = r.s.rule.action;
        e.wait = r.s.wait;
        std::string reason;
        if (give_back(r, reason)) {
            e.kind = Event::Restored;
            e.reason = "lbdctl is stopping";
        } else {
            e.kind = Event::Failed;
            e.reason = reason;
        }
        r.s = PortStatus{r.s.rule};
        r.untilMs = 0;
        generation_++;
        tell(out, e, now, true);
    }
    return out;
}

// Checks that a held port is still as lbdctl left it, and sets it again if not. The saved state
// and the deadline stay untouched: what somebody else set meanwhile is not what will be given
// back.
void Protector::hold_again(Run &r, Now now, std::vector<Event> &out)
{
    const std::string &ifname = r.s.rule.ifname;
    std::string reason;
    Event e;
    e.port = r.s.rule.slot;
    e.action = r.s.rule.action;
    e.until = r.s.until;
    e.wait = r.s.wait;
    if (r.s.rule.action == Action::block) {
        std::optional<int> state = control_.port_state(ifname, reason);
        // Not a bridge port (taken out of the bridge, or gone): nothing to hold until it is one again.
        if (!state || *state == kBlockedState)
            return;
        e.reason = std::string("it was put back to ") + port_state_name(*state) + ", not by lbdctl";
        if (!control_.set_port_state(ifname, kBlockedState, reason)) {
            e.kind = Event::Failed;
            // Marks a failure to keep a hold. The port stays in Held, so the next link fact or
            // recheck tries again.
            e.hold = true;
            e.reason += "; " + reason;
        } else {
            e.kind = Event::ReHeld;
        }
    } else {
        std::optional<bool> up = control_.link_up(ifname, reason);
        // A link that is down is as it should be, and an interface that is gone has nothing to
        // hold.
        if (!up || !*up)
            return;
        e.reason = "its link was set up, not by lbdctl";
        if (!control_.set_link_up(ifname, false, reason)) {
            e.kind = Event::Failed;
            e.hold = true;
            e.reason += "; " + reason;
        } else {
            e.kind = Event::ReHeld;
        }
    }
    generation_++;
    tell(out, e, now, true);
}

// Matches by interface name. A notice caused by lbdctl's own change ends quietly in hold_again(),
// which finds the port as wanted.
std::vector<Event> Protector::on_link(const LinkFact &fact, Now now)
{
    std::vector<Event> out;
    if (!fact.present)
        return out;
    for (Run &r : runs_)
        if (r.s.phase == PortStatus::Held && r.s.rule.ifname == fact.ifname)
            hold_again(r, now, out);
    return out;
}

// The same check as on_link(), but for each held port and without waiting for a fact that names
// it.
std::vector<Event> Protector::recheck_all(Now now)
{
    std::vector<Event> out;
    for (Run &r : runs_)
        if (r.s.phase == PortStatus::Held)
            hold_again(r, now, out);
    return out;
}

// Builds the new runs beside the old ones, gives back the held ports that were not carried over,
// and only then replaces rules_ and runs_. A deadline carried over is not recalculated; the new
// timing counts from the next hold.
std::vector<Event> Protector::reconfigure(std::vector<PortRule> ports, Timing timing, Now now)
{
    std::vector<Event> out;
    std::vector<Run> runs;
    for (const PortRule &p : ports) {
        Run r;
        r.s.rule = p;
        // The action has to match too, because a blocked port is given back by its saved state and
        // a downed one by its saved link flag.
        for (const Run &old : runs_)
            if (old.s.rule.slot == p.slot && old.s.rule.ifname == p.ifname && old.s.rule.action == p.action &&
                !p.protect && p.action != Action::report)
                r = old;
        // Copying the old run brought its old rule along, so the new one is put back.
        r.s.rule = p;
        runs.push_back(r);
    }
    for (Run &old : runs_) {
        bool kept = false;
        // A port held by block and now configured for down has a new run that is idle, so it is
        // not kept: it is given back below and starts afresh.
        for (const Run &r : runs)
            kept = kept || (r.s.rule.slot == old.s.rule.slot && r.s.phase != PortStatus::Idle &&
                            r.s.rule.ifname == old.s.rule.ifname);
        if (kept || old.s.phase != PortStatus::Held)
            continue;
        Event e;
        e.port = old.s.rule.slot;
        e.action = old.s.rule.action;
        e.wait = old.s.wait;
        std::string reason;
        if (give_back(old, reason)) {
            e.kind = Event::Restored;
            e.reason = "the configuration no longer acts on it";
        } else {
            e.kind = Event::Failed;
            e.reason = reason;
        }
        tell(out, e, now, true);
    }
    rules_ = std::move(ports);
    runs_ = std::move(runs);
    timing_ = timing;
    generation_++;
    return out;
}

// Takes over what an earlier process recorded. A port still held with time left stays held; one
// whose wait ran out is given back and put on trial; an unfinished trial goes on to its deadline.
// A port found changed is left alone and told as a failure.
std::vector<Event> Protector::adopt(const std::vector<Adopted> &records, Now now)
{
    std::vector<Event> out;
    for (const Adopted &a : records) {
        Run *r = find(a.slot);
        // A port no longer configured (or configured otherwise) is still given back if it was held.
        Run gone;
        if (!r || r->s.rule.ifname != a.ifname || r->s.rule.action != a.action) {
            gone.s.rule = PortRule{a.slot, a.ifname, a.action, false};
            r = &gone;
        }
        // A recorded wait shorter than the present recoverAfter is raised to it: 30 becomes 60
        // when recoverAfter is 60.
        const std::int64_t wait = std::max(a.wait, timing_.recoverAfter);
        Event e;
        e.port = a.slot;
        e.action = a.action;
        e.wait = wait;
        if (a.held) {
            std::string reason;
            bool still = false;
            if (a.action == Action::block) {
                std::optional<int> st = control_.port_state(a.ifname, reason);
                still = st && *st == kBlockedState;
                if (st && !still)
                    reason = std::string("it is not blocked any more (") + port_state_name(*st) + ")";
            } else {
                std::optional<bool> up = control_.link_up(a.ifname, reason);
                still = up && !*up;
                if (up && !still)
                    reason = "its link is up again";
            }
            // Taken from the record, because the state read now is the one lbdctl set itself.
            // give_back() below relies on both.
            r->saved = a.saved;
            r->savedUp = a.savedUp;
            const bool expired = a.until != 0 && a.until <= now.wall;
            // Held still, its wait not over, and configured as it was: kept to its deadline, as the earlier
            // lbdctl would have (a probe now could not tell: the module reports a pair once per 10 s).
            if (still && !expired && r != &gone) {
                r->s.phase = PortStatus::Held;
                r->s.since = now.wall;
                r->s.wait = wait;
                r->s.times = std::max(a.times, 1u);
                const std::int64_t until = a.until != 0 ? a.until : now.wall + wait;
                r->s.until = until;
                // The record's deadline is in wall time, so what is left of it is moved onto the
                // now.ms clock: 40 s to go gives now.ms + 40000.
                r->untilMs = now.ms + (until - now.wall) * 1000;
                generation_++;
                continue;
            }
            // A port that cannot be given back is told as a failure too, with the system's reason.
            if (still && !give_back(*r, reason))
                still = false;
            if (!still) {
                // Not as lbdctl left it: someone else changed it since, and it is theirs now.
                e.kind = Event::Failed;
                e.reason = reason + " (held by an earlier lbdctl)";
                tell(out, e, now, true);
                continue;
            }
            e.kind = Event::Restored;
            e.reason = expired ? "its wait ran out while no lbdctl ran; probing it"
                               : "held by an earlier lbdctl for a port configured otherwise now";
            tell(out, e, now, true);
        } else if (a.until <= now.wall) {
            continue;  // its trial ended while no lbdctl ran: clean
        }
        // The local run ends with this pass, so there is no trial to follow.
        if (r == &gone)
            continue;
        r->s.phase = PortStatus::Trial;
        r->s.since = now.wall;
        r->s.wait = wait;
        r->s.times = a.times;
        // A port given back just now gets a whole trial, while one already on trial keeps the
        // deadline it had.
        const std::int64_t until = a.held || a.until == 0 ? now.wall + wait : a.until;
        r->s.until = until;
        r->untilMs = now.ms + (until - now.wall) * 1000;
        if (a.held)
            probes_.push_back(a.slot);
        generation_++;
    }
    return out;
}

// An operator's hold has no deadline, so tick() does not end it. A refusal or a failure fills
// `error` and returns no event.
std::vector<Event> Protector::hold(std::uint16_t slot, Now now, std::string &error)
{
    std::vector<Event> out;
    Run *r = find(slot);
    if (!r) {
        error = "no port in slot " + std::to_string(slot);
        return out;
    }
    const std::string port = "port " + std::to_string(slot) + " (" + r->s.rule.ifname + ")";
    if (r->s.rule.protect || r->s.rule.action == Action::report) {
        error = port + " is " + (r->s.rule.protect ? "protected" : "report-only") + ": lbdctl does not act on it";
        return out;
    }
    Event e;
    e.port = slot;
    e.action = r->s.rule.action;
    e.reason = "an operator's block";
    std::string reason;
    // A port held already needs no system call, and its saved state must not be read again, since
    // that would save the held state. Only its deadline is dropped.
    bool ok = r->s.phase == PortStatus::Held;
    if (!ok && r->s.rule.action == Action::block) {
        std::optional<int> state = control_.port_state(r->s.rule.ifname, reason);
        if (state)
            r->saved = *state;
        ok = state && control_.set_port_state(r->s.rule.ifname, kBlockedState, reason);
    } else if (!ok) {
        std::optional<bool> up = control_.link_up(r->s.rule.ifname, reason);
        if (up)
            r->savedUp = *up;
        ok = up && control_.set_link_up(r->s.rule.ifname, false, reason);
    }
    if (!ok) {
        error = std::string(r->s.rule.action == Action::down ? "cannot take " : "cannot block ") + port + ": " + reason;
        return out;
    }
    if (r->s.phase != PortStatus::Held) {
        r->s.since = now.wall;
        r->s.wait = timing_.recoverAfter;
    }
    r->s.phase = PortStatus::Held;
    r->s.until = 0;
    r->untilMs = 0;
    generation_++;
    e.kind = Event::Acted;
    tell(out, e, now, true);
    return out;
}

// Gives the port back and makes it idle without a trial, so a loop found afterwards starts from
// the first wait. When giving back fails, the port is forgotten all the same and the event carries
// the reason.
std::vector<Event> Protector::release(std::uint16_t slot, Now now, std::string &error)
{
    std::vector<Event> out;
    Run *r = find(slot);
    if (!r) {
        error = "no port in slot " + std::to_string(slot);
        return out;
    }
    if (r->s.phase != PortStatus::Held) {
        error = "port " + std::to_string(slot) + " (" + r->s.rule.ifname + ") is not held";
        return out;
    }
    Event e;
    e.port = slot;
    e.action = r->s.rule.action;
    std::string reason;
    if (give_back(*r, reason)) {
        e.kind = Event::Restored;
        e.reason = "an operator's unblock";
        probes_.push_back(slot);
    } else {
        e.kind = Event::Failed;
        e.reason = reason;
    }
    r->s = PortStatus{r->s.rule};
    r->untilMs = 0;
    generation_++;
    tell(out, e, now, true);
    return out;
}

// The swap empties probes_, so a request is handed out once.
std::vector<std::uint16_t> Protector::take_probes()
{
    std::vector<std::uint16_t> p;
    p.swap(probes_);
    return p;
}

// A slot that is not configured counts as not held.
bool Protector::held(std::uint16_t slot) const
{
    for (const Run &r : runs_)
        if (r.s.rule.slot == slot)
            return r.s.phase == PortStatus::Held;
    return false;
}

// The earliest moment at which tick() has something to do, or nullopt when no port has a deadline.
// It may lie in the past, which means that a tick is due.
std::optional<std::int64_t> Protector::next_deadline_ms() const
{
    std::optional<std::int64_t> next;
    for (const Run &r : runs_)
        if (r.untilMs != 0 && (!next || r.untilMs < *next))
            next = r.untilMs;
    return next;
}

std::vector<PortStatus> Protector::status() const
{
    std::vector<PortStatus> v;
    for (const Run &r : runs_) {
        v.push_back(r.s);
        // The values to give back live in the run and not in its status, so they are copied in
        // here; adopt() needs the same two from a record.
        v.back().saved = r.saved;
        v.back().savedUp = r.savedUp;
    }
    return v;
}

}  // namespace lbdctl
