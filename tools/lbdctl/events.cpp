// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: event lines, event objects, command environments and the state file's contents.
#include "events.h"

#include "state_store.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <syslog.h>

namespace lbdctl {
namespace {

// Puts one Event into its several forms and keeps what the state file says about a run.
// event_message builds the sentence that event_text puts a time before. event_json builds the
// fields, and event_environment derives its variables from both, so a change to either reaches
// exec commands too. state_json writes the document that state_text reads back, so the key names
// and state words of the two must stay in step. Apart from add_history, which changes the RunInfo
// it is given, the functions only read their arguments.
std::string port_text(std::uint16_t port, const Names &names)
{
    std::string s = "port " + std::to_string(port);
    auto it = names.find(port);
    if (it != names.end())
        s += " (" + it->second + ")";
    return s;
}

// A port without a name gives JSON null instead of a missing key, so readers find the field either
// way; event_environment then drops it.
nlohmann::json name_or_null(std::uint16_t port, const Names &names)
{
    auto it = names.find(port);
    return it == names.end() ? nlohmann::json() : nlohmann::json(it->second);
}

std::string loop_text(const Report &r, const Names &names)
{
    return "loop: sent on " + port_text(r.txPortIndex, names) + ", came back on " + port_text(r.rxPortIndex, names);
}

// "blocked port 2 (eth2)" / "took port 2 (eth2) down"
std::string acted_text(Action a, const std::string &port, bool again)
{
    if (a == Action::down)
        return "took " + port + " down" + (again ? " again" : "");
    return "blocked " + port + (again ? " again" : "");
}

std::string for_until(const Event &e)
{
    // A zero `until` is a hold without an end, not a time. With wait 60 the other branch gives "
    // for 60 s, until ...".
    if (e.until == 0)
        return " until lbdctl stops";
    return " for " + std::to_string(e.wait) + " s, until " + utc_time(e.until);
}

// " until ...", of a hold whose wait goes on
std::string for_until_left(const Event &e)
{
    if (e.until == 0)
        return " until lbdctl stops";
    return " until " + utc_time(e.until);
}

}  // namespace

std::string utc_time(std::int64_t secs)
{
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, so no static buffer is shared and the local time zone
    // plays no part. Zero comes out as 1970-01-01T00:00:00Z, which is why callers for whom 0 means
    // "not set" test for it first.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string event_message(const Event &e, const Names &names)
{
    // Both parts are empty when the event lacks them. The switch has no default, so a compiler
    // that warns about unhandled enumerators points at a kind added without a sentence here.
    const std::string port = e.port ? port_text(*e.port, names) : std::string();
    const std::string loop = e.report ? loop_text(*e.report, names) : std::string();
    switch (e.kind) {
    case Event::Loop: return loop + (e.reason.empty() ? "" : "; not acted on: " + e.reason);
    case Event::Acted:
        if (!e.report)  // an operator's: until released
            return "acted: " + acted_text(e.action, port, false) + " until unblocked: " + e.reason;
        return "acted: " + acted_text(e.action, port, false) + for_until(e) + "; " + loop;
    case Event::ReActed: return "re-acted: " + acted_text(e.action, port, true) + for_until(e) + "; " + loop;
    // A reason means the port was given back without a trial to announce. Without one, `wait` is
    // the hold that has ended and `until` the end of the trial; event_json tells the two apart by
    // the same test.
    case Event::Restored: {
        std::string what = e.action == Action::down ? "set " + port + " up again" : "unblocked " + port;
        if (!e.reason.empty())
            return "restored: " + what + ": " + e.reason;
        return "restored: " + what + " after " + std::to_string(e.wait) + " s, probing it; a loop found before " +
               utc_time(e.until) + " acts on it again";
    }
    case Event::Failed: {
        // A report or a hold means that acting on the port failed; with neither, giving it back
        // failed. For a blocking action on port 2 (eth2) that is "cannot block port 2 (eth2)" or
        // "cannot unblock port 2 (eth2)", and a hold adds " again".
        std::string verb =
            e.report || e.hold
                ? (e.action == Action::down ? "cannot take " + port + " down" : "cannot block " + port)
                : (e.action == Action::down ? "cannot set " + port + " up again" : "cannot unblock " + port);
        return "failed: " + verb + (e.hold ? " again" : "") + ": " + e.reason + "; left as it is" +
               (e.report ? "; " + loop : "");
    }
    case Event::ReHeld:
        return "re-held: " + acted_text(e.action, port, true) + ": " + e.reason + "; held" + for_until_left(e);
    case Event::NotProbed: return "not-probed: the probes of " + port + " cannot be sent: " + e.reason;
    case Event::Probing: return "probing: the probes of " + port + " go out again";
    }
    return "?";
}

std::string event_text(const Event &e, const Names &names) { return utc_time(e.wall) + "  " + event_message(e, names); }

nlohmann::json event_json(const Event &e, const Names &names)
{
    nlohmann::json j;
    j["event"] = event_name(e.kind);
    j["time"] = utc_time(e.wall);
    j["unix_time"] = e.wall;
    if (e.report) {
        j["tx_port"] = e.report->txPortIndex;
        j["tx_ifname"] = name_or_null(e.report->txPortIndex, names);
        j["rx_port"] = e.report->rxPortIndex;
        j["rx_ifname"] = name_or_null(e.report->rxPortIndex, names);
    }
    // The action is written only beside a port, since without one there is nothing it applies to.
    if (e.port) {
        j["port"] = *e.port;
        j["ifname"] = name_or_null(*e.port, names);
        j["action"] = action_name(e.action);
    }
    // Only kinds with a hold or a trial carry these three fields. The keys stay even without an
    // end: `until` 0 becomes null, so a reader cannot take it for 1970.
    if (e.kind == Event::Acted || e.kind == Event::ReActed || e.kind == Event::ReHeld ||
        (e.kind == Event::Restored && e.reason.empty())) {
        j["wait"] = e.wait;
        j["until"] = e.until ? nlohmann::json(utc_time(e.until)) : nlohmann::json();
        j["until_unix"] = e.until ? nlohmann::json(e.until) : nlohmann::json();
    }
    if (!e.reason.empty())
        j["reason"] = e.reason;
    return j;
}

std::vector<std::string> event_environment(const Event &e, const Names &names)
{
    std::vector<std::string> env;
    // Going through the JSON object means that a field added to event_json becomes a variable
    // without a change here.
    const nlohmann::json j = event_json(e, names);
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it->is_null())
            continue;
        std::string key = "LBD_";
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char. "tx_port" becomes LBD_TX_PORT.
        for (char c : it.key())
            key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // dump() would keep a string's quotes, giving LBD_EVENT="acted"; get() gives the bare
        // text. Numbers have no quotes, so dump() serves them.
        env.push_back(key + "=" + (it->is_string() ? it->get<std::string>() : it->dump()));
    }
    env.push_back("LBD_MESSAGE=" + event_message(e, names));
    return env;
}

int event_priority(const Event &e)
{
    switch (e.kind) {
    case Event::Failed:
    case Event::NotProbed: return LOG_ERR;
    case Event::Restored:
    case Event::Probing: return LOG_NOTICE;
    // Loop, Acted, ReActed and ReHeld end here, as would a kind added later.
    default: return LOG_WARNING;
    }
}

void add_history(RunInfo &run, HistoryEntry e)
{
    // Added first, trimmed after: with 64 entries present the new one makes 65 and the front one
    // goes. The loop also shortens a history that was already too long.
    run.history.push_back(std::move(e));
    while (run.history.size() > kHistorySize)
        run.history.pop_front();
}

nlohmann::json state_json(const RunInfo &run, const std::vector<PortStatus> &ports)
{
    // Zero stands for "no time" in RunInfo and PortStatus. Both helpers turn it into null, so the
    // text and the number agree on whether there is one.
    auto when = [](std::int64_t t) { return t ? nlohmann::json(utc_time(t)) : nlohmann::json(); };
    auto secs = [](std::int64_t t) { return t ? nlohmann::json(t) : nlohmann::json(); };
    nlohmann::json j;
    j["version"] = kStateVersion;
    j["pid"] = run.pid;
    j["running"] = run.running;
    j["started"] = when(run.started);
    j["started_unix"] = secs(run.started);
    j["updated"] = when(run.updated);
    j["updated_unix"] = secs(run.updated);
    j["recover_after"] = run.timing.recoverAfter;
    // state_text needs this limit to say how long the next hold would be.
    j["recover_max"] = run.timing.recoverMax;
    // Set to an array at once, so that a run without ports writes [] and not null.
    j["ports"] = nlohmann::json::array();
    for (const PortStatus &p : ports) {
        nlohmann::json o;
        o["slot"] = p.rule.slot;
        o["ifname"] = p.rule.ifname;
        // Needed to read `saved` below, whose meaning depends on the action.
        o["action"] = action_name(p.rule.action);
        o["protect"] = p.rule.protect;
        std::string state = "idle";
        if (p.phase == PortStatus::Held)
            state = p.rule.action == Action::down ? "down" : "blocked";
        else if (p.phase == PortStatus::Trial)
            state = "trial";
        // Tested last so that it wins over the phase: the port is about to be held, and the phase
        // may still say idle or trial. state_text and metrics_text compare these words literally.
        if (run.holding.count(p.rule.slot))
            state = "holding";
        o["state"] = state;
        auto ix = run.ifindexes.find(p.rule.slot);
        // Zero is no valid interface index on Linux, so it can mark a port whose index is not
        // known.
        o["ifindex"] = ix == run.ifindexes.end() ? 0u : ix->second;
        // What a held port is given back: its bridge state before, or whether its link was up.
        if (p.rule.action == Action::down)
            o["saved"] = p.savedUp;
        else
            o["saved"] = p.saved;
        // An idle port has no period, so whatever its since and until still contain is hidden as
        // null.
        o["since"] = p.phase == PortStatus::Idle ? nlohmann::json() : when(p.since);
        o["since_unix"] = p.phase == PortStatus::Idle ? nlohmann::json() : secs(p.since);
        o["until"] = p.phase == PortStatus::Idle ? nlohmann::json() : when(p.until);
        o["until_unix"] = p.phase == PortStatus::Idle ? nlohmann::json() : secs(p.until);
        o["wait"] = p.wait;
        o["times"] = p.times;
        j["ports"].push_back(o);
    }
    j["history"] = nlohmann::json::array();
    for (const HistoryEntry &h : run.history)
        j["history"].push_back(
            {{"event", h.event}, {"time", utc_time(h.wall)}, {"unix_time", h.wall}, {"message", h.message}});
    return j;
}

std::string state_text(const nlohmann::json &st, bool alive)
{
    // Null or another type shows as "?". The keys read with [] must exist, because the const
    // operator[] does not check for them; state_json writes them even when the value is null.
    auto str = [](const nlohmann::json &v) { return v.is_string() ? v.get<std::string>() : std::string("?"); };
    std::string s;
    const bool running = st.value("running", false);
    const std::string pid = std::to_string(st.value("pid", 0));
    // The file alone cannot tell a live run from one that died, since both leave `running` true;
    // `alive` decides between them. `running` false means a stop was recorded.
    if (running && alive)
        s += "lbdctl run (pid " + pid + ") running since " + str(st["started"]) + "; state of " + str(st["updated"]) +
             "\n";
    else if (running)
        s += "lbdctl run (pid " + pid + ") is gone without stopping cleanly; the ports are as it left them at " +
             str(st["updated"]) + "\n";
    else
        s += "lbdctl run (pid " + pid + ") stopped at " + str(st["updated"]) + "\n";
    for (const auto &p : st.value("ports", nlohmann::json::array())) {
        s += "slot " + std::to_string(p.value("slot", 0)) + "  " + p.value("ifname", std::string("?")) + "  ";
        const std::string state = p.value("state", std::string("?"));
        const std::string action = p.value("action", std::string("?"));
        // Protection is tested first, so a protected port's state is not shown. On trial, the next
        // hold is twice the last wait, capped by recover_max: wait 60 with a limit of 3600 gives
        // 120 s, wait 2400 gives 3600 s. The last branch takes blocked, down and holding.
        if (p.value("protect", false))
            s += "protected";
        else if (state == "idle")
            s += "action " + action + ", not acted on";
        else if (state == "trial")
            s += "given back at " + str(p["since"]) + ", on trial until " + str(p["until"]) +
                 " (a loop found until then acts on it for " +
                 std::to_string(std::min<std::int64_t>(2 * p.value("wait", std::int64_t{0}),
                                                       st.value("recover_max", std::int64_t{0}))) +
                 " s)";
        else
            s += state + " since " + str(p["since"]) + ", " +
                 (p["until"].is_string() ? "until " + str(p["until"]) : std::string("until lbdctl stops")) + " (wait " +
                 std::to_string(p.value("wait", 0)) + " s, acted on " + std::to_string(p.value("times", 0)) +
                 " time(s) in a row)";
        s += "\n";
    }
    const nlohmann::json history = st.value("history", nlohmann::json::array());
    if (!history.empty())
        s += "last " + std::to_string(history.size()) + " loop event(s), oldest first:\n";
    for (const auto &h : history)
        s += "  " + str(h["time"]) + "  " + h.value("message", std::string("?")) + "\n";
    return s;
}

}  // namespace lbdctl
