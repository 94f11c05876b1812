// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the events of `run` as people and programs see them: a line of text, a JSON object, the
// environment of an `exec` command, a syslog priority; and the state file.
#ifndef LBDCTL_EVENTS_H
#define LBDCTL_EVENTS_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protect.h"

namespace lbdctl {

using Names = std::map<std::uint16_t, std::string>;

// 2026-12-22T18:41:18Z
std::string utc_time(std::int64_t secs);

// "2026-12-22T18:41:18Z  acted: blocked port 2 (eth2) for 60 s, until ...; loop: sent on port 1 (eth1),
// came back on port 2 (eth2)", without a line end.
std::string event_text(const Event &e, const Names &names);
// The same without the time, as syslog gets it (syslog stamps its own).
std::string event_message(const Event &e, const Names &names);
// {"event":"acted","time":...,"unix_time":...,"tx_port":1,...}
nlohmann::json event_json(const Event &e, const Names &names);
// The fields of event_json as LBD_EVENT=acted, LBD_TX_PORT=1, ... (a field that is null is left out), and
// LBD_MESSAGE, the text line without the time.
std::vector<std::string> event_environment(const Event &e, const Names &names);
// LOG_ERR for failures and probes that cannot be sent, LOG_WARNING for loops and ports acted on (or held
// again), LOG_NOTICE for ports given back and probes that go out again.
int event_priority(const Event &e);

// The loop events the state file keeps, the last of them: reports, ports acted on, given back, held again,
// failures, and reports the kernel lost.
constexpr std::size_t kHistorySize = 64;
struct HistoryEntry {
    std::string event;  // event_name(), or "lost"
    std::int64_t wall = 0;
    std::string message;  // event_message()
};

// What the state file says about a run.
struct RunInfo {
    int pid = 0;
    bool running = true;
    std::int64_t started = 0;  // wall seconds
    std::int64_t updated = 0;
    Timing timing;
    std::map<std::uint16_t, unsigned> ifindexes;  // each port's own interface index
    std::set<std::uint16_t> holding;              // ports about to be held (written ahead of the change)
    std::deque<HistoryEntry> history;             // oldest first, at most kHistorySize
};
// Adds `e` to the history, dropping the oldest entry beyond kHistorySize.
void add_history(RunInfo &run, HistoryEntry e);
nlohmann::json state_json(const RunInfo &run, const std::vector<PortStatus> &ports);
// The state file for people (lbdctl status): one line about the run, one per port. `alive`: whether the
// process named in the file still runs.
std::string state_text(const nlohmann::json &state, bool alive);

}  // namespace lbdctl

#endif
