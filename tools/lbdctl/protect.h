// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: what `run` does about a loop report. Which port a report acts on, how long it stays acted on,
// the back-off of a loop that comes back, and which events people are told of are decided here, on a
// clock the caller passes in: nothing here sleeps, reads a clock or touches the system. The ports are
// changed through PortControl (rtnetlink on a real system, the hosted bridge or a fake in tests).
#ifndef LBDCTL_PROTECT_H
#define LBDCTL_PROTECT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace lbdctl {

// What happens to a port a loop report acts on.
enum class Action {
    report,  // nothing: the report is told, the port left alone
    block,   // the bridge port stops forwarding (its link stays up)
    down,    // the link is set down
};
const char *action_name(Action a);
std::optional<Action> parse_action(const std::string &text);

// A port as `run` guards it.
struct PortRule {
    std::uint16_t slot = 0;
    std::string ifname;
    Action action = Action::report;
    bool protect = false;  // never acted on (an uplink)
};

// Seconds. recoverAfter 0: a port acted on stays so until lbdctl stops.
struct Timing {
    std::int64_t recoverAfter = 60;
    std::int64_t recoverMax = 3600;
};

// The least recover_after: the module reports a pair at most once per 10 s, so a port restored sooner
// could not be caught looping again within its first wait.
constexpr std::int64_t kMinRecoverAfter = LBD_REPORT_INTERVAL;
// Two lines about one pair of ports are at least this far apart, unless the second tells of a change
// (acted on, restored): the module's report interval, less a second for the time a report takes to
// arrive (its stamps are whole seconds).
constexpr std::int64_t kLineIntervalMs = (LBD_REPORT_INTERVAL - 1) * 1000;

// The bridge's port states (the kernel's BR_STATE_*).
enum BridgePortState : int {
    kPortDisabled = 0,
    kPortListening = 1,
    kPortLearning = 2,
    kPortForwarding = 3,
    kPortBlocking = 4,
};
const char *port_state_name(int state);
// What `block` sets. With STP off (the bridges of an access point), the kernel moves a port it is told
// to put in the blocking state on to forwarding at once; the disabled state is the one it keeps: the
// port takes no frame in and is flooded none, and its link stays up.
constexpr int kBlockedState = kPortDisabled;

// The ports' hands. Each call returns what it says, or nullopt / false with `reason` set to a phrase
// that completes "cannot block port 2 (eth2): ..." ("not a bridge port", "the link is down", ...).
class PortControl {
public:
    virtual ~PortControl() = default;
    virtual std::optional<int> port_state(const std::string &ifname, std::string &reason) = 0;
    virtual bool set_port_state(const std::string &ifname, int state, std::string &reason) = 0;
    virtual std::optional<bool> link_up(const std::string &ifname, std::string &reason) = 0;
    virtual bool set_link_up(const std::string &ifname, bool up, std::string &reason) = 0;
};

// A phrase for a refusal of the kernel (a negative errno of rtnetlink), completing "cannot block port 2
// (eth2): ...".
std::string refusal_text(int err);

// Monotonic milliseconds (for the waits) and wall-clock seconds (for what people read) of one moment.
struct Now {
    std::int64_t ms = 0;
    std::int64_t wall = 0;
};

struct Event {
    enum Kind {
        Loop,       // a report, and nothing done about it (`reason` says why, when something could have been)
        Acted,      // a report, and its port blocked or set down
        Restored,   // a port given back after its wait (or as lbdctl stops)
        ReActed,    // a report while a port was on trial after its restoration: acted on again, longer
        Failed,     // a port could not be acted on or restored; it is left as it is
        ReHeld,     // a held port put back to forwarding (or up) by someone else: held again
        NotProbed,  // a port's probes cannot be sent (`reason` says why); told once, until they can again
        Probing,    // a port's probes go out again after a NotProbed
    };
    Kind kind = Loop;
    std::int64_t wall = 0;
    std::optional<Report> report;       // the loop behind it; none for Restored and a failed restoration
    std::optional<std::uint16_t> port;  // the port acted on, restored, or that could not be
    Action action = Action::report;
    std::int64_t wait = 0;   // seconds the port stays acted on (Acted, ReActed) or stayed so (Restored)
    std::int64_t until = 0;  // wall seconds it is given back; 0: when lbdctl stops
    std::string reason;
    bool hold = false;  // Failed without a report: the port could not be held again (not given back)
};
const char *event_name(Event::Kind kind);

// What rtnetlink says of one link, as it changes (link_monitor.h): a hint that something changed, not the
// truth to act on (a message may be older than a change lbdctl just made): the policy reads the port's state
// again before it does anything.
struct LinkFact {
    unsigned ifindex = 0;
    std::string ifname;
    bool present = true;           // false: the link was deleted
    bool up = false;               // IFF_UP
    unsigned master = 0;           // the bridge's ifindex, 0 when it is in none
    std::optional<int> portState;  // the bridge port state, when the message carried one
};

// A port's standing, for the state file.
struct PortStatus {
    enum Phase {
        Idle,   // forwarding as it was found (or protected, or report-only)
        Held,   // acted on: blocked or down
        Trial,  // given back after a wait; a loop found before `until` acts on it again, for twice as long
    };
    PortRule rule;
    Phase phase = Idle;
    std::int64_t since = 0;       // wall seconds it was acted on (Held) or given back (Trial)
    std::int64_t until = 0;       // Held: when it is given back (0: when lbdctl stops); Trial: when the trial ends
    std::int64_t wait = 0;        // the current wait, seconds
    unsigned times = 0;           // times acted on since it last stayed clean for a whole wait
    int saved = kPortForwarding;  // Held, block: the state it is given back
    bool savedUp = true;          // Held, down: whether the link is set up again
};
const char *phase_name(PortStatus::Phase phase);

// The port a report {sent on, came back on} acts on: of its two ports, those that can be acted on (configured,
// not protected, an action other than report), the one it came back on; when both can, the one with the
// higher slot. A loop through two ports brings back the probes of both, {a, b} and {b, a}, in an order
// nobody controls: both reports act on the same port (for {lower, higher}, the one the probe came back on),
// the same in every run. None when neither can. {n, n}: n.
std::optional<std::uint16_t> port_to_act_on(const std::vector<PortRule> &ports, const Report &report);

class Protector {
public:
    Protector(std::vector<PortRule> ports, Timing timing, PortControl &control);

    // A loop report: what it acts on, and the lines to tell (at most one per pair per report interval,
    // unless a port changes).
    std::vector<Event> on_report(const Report &report, Now now);
    // Waits that have run out: ports given back (each to be probed at once, see take_probes) and trials
    // that ended clean.
    std::vector<Event> tick(Now now);
    // As lbdctl stops: every port still acted on is given back.
    std::vector<Event> release_all(Now now);
    // A link changed: a held port that is forwarding again (block) or up again (down), whoever did it, is
    // held again at once, its wait unchanged. The state is read through PortControl, not taken from `fact`.
    std::vector<Event> on_link(const LinkFact &fact, Now now);
    // The link monitor lost messages: every held port is looked at as if its link had changed.
    std::vector<Event> recheck_all(Now now);

    // A new configuration: a port whose slot, interface and action stay keeps its standing (its hold, its
    // deadline, its back-off); a held port that left, or whose action changed, is given back; the new
    // timing applies from the next wait on.
    std::vector<Event> reconfigure(std::vector<PortRule> ports, Timing timing, Now now);

    // What an earlier lbdctl left (its state file, state_store.h), each record's interface checked by the
    // caller to be the one it held. A held port is taken over only if it is still as lbdctl left it
    // (blocked, or down): until its deadline, as the earlier lbdctl would have held it (then given back and
    // probed as any other); one whose deadline passed, or that is configured otherwise now, is given back
    // at once, probed and on trial, so a loop still there holds it again with the next wait of its
    // back-off. A port on trial stays on trial.
    struct Adopted {
        std::uint16_t slot = 0;
        std::string ifname;
        Action action = Action::block;
        bool held = true;  // false: on trial
        int saved = kPortForwarding;
        bool savedUp = true;
        std::int64_t until = 0;  // wall seconds; 0: none known
        std::int64_t wait = 0;
        unsigned times = 0;
    };
    std::vector<Event> adopt(const std::vector<Adopted> &records, Now now);

    // An operator's override. hold: the port is acted on (its action) until released, whatever the reports
    // say; a port held already stays so, now until released. release: a held port is given back at once and
    // probed, as if it had never been acted on. `error` says why nothing was done (with no event): it
    // begins with "cannot " when the kernel refused.
    std::vector<Event> hold(std::uint16_t slot, Now now, std::string &error);
    std::vector<Event> release(std::uint16_t slot, Now now, std::string &error);

    // Ports given back since the last call: their probes go out at once, to find a loop that is still
    // there before anything else meets it.
    std::vector<std::uint16_t> take_probes();
    // A port acted on: its probes are not sent (they would come back through another port of the loop,
    // which would then be acted on too).
    bool held(std::uint16_t slot) const;
    // The next moment tick() has something to do.
    std::optional<std::int64_t> next_deadline_ms() const;
    // Changes with every change of a port's standing (the state file is rewritten then).
    unsigned generation() const { return generation_; }
    std::vector<PortStatus> status() const;
    const std::vector<PortRule> &ports() const { return rules_; }

private:
    struct Run {
        PortStatus s;
        std::int64_t untilMs = 0;     // Held or Trial: the deadline on the monotonic clock (0: none)
        int saved = kPortForwarding;  // block: the state to give back; down: the link was up
        bool savedUp = true;
    };

    Run *find(std::uint16_t slot);
    bool act(Run &r, const Report &report, Now now, Event::Kind kind, std::vector<Event> &out);
    bool give_back(Run &r, std::string &reason);
    void hold_again(Run &r, Now now, std::vector<Event> &out);
    void tell(std::vector<Event> &out, Event e, Now now, bool change);

    std::vector<PortRule> rules_;
    std::vector<Run> runs_;
    Timing timing_;
    PortControl &control_;
    std::vector<std::uint16_t> probes_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::int64_t> lastLine_;
    unsigned generation_ = 0;
};

}  // namespace lbdctl

#endif
