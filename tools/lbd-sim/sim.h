// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: running a scenario against the module core on the hosted kernel.
#ifndef LBD_SIM_SIM_H
#define LBD_SIM_SIM_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.h"

namespace lbdsim {

// One line of the timeline. `text` empty: shown only with --json. `frame`: a frame-level event, of which
// the readable timeline shows a bounded number per step (a storm would drown everything else).
struct Event {
    unsigned long t = 0;
    unsigned step = 0;
    std::string kind;
    nlohmann::json fields;
    std::string text;
    bool frame = false;
};

struct ReportSeen {
    unsigned tx = 0, rx = 0;
    unsigned long at = 0;
    bool probeKnown = false;            // whether the probe that brought it was seen
    std::optional<std::uint16_t> vlan;  // that probe's VLAN; none: untagged
};

struct Summary {
    std::vector<ReportSeen> reports;
    std::map<std::string, long> drops;              // held_to_port, toward_wireless, blocked_port, ... and total
    std::map<std::string, long> sent;               // total, untagged, vlan_N
    std::map<std::string, long> probesAt;           // per station
    long wireFrames = 0;                            // frames put on a wire, by a port or a station
    long inFlight = 0;                              // deliveries still queued at the end
    std::vector<std::string> log;                   // kernel log lines, without the trailing "\r\n"
    std::vector<std::string> daemon;                // the daemon's changes (lbdctl run's policy): "101 acted eth4"
    std::map<std::string, std::string> portStates;  // the bridge state of each port at the end
};

struct CapturedFrame {
    unsigned long t;
    unsigned usec;
    std::vector<std::uint8_t> bytes;
};

struct Run {
    std::vector<Event> events;
    Summary summary;
    std::map<std::string, std::vector<CapturedFrame>> captures;  // per interface or station: both directions
    std::vector<CapturedFrame> allWires;                         // every frame put on a wire, once
};

Run run_scenario(const Scenario &scenario);

// The differences between the run and the scenario's expectations; empty when it matches.
std::vector<std::string> check(const Scenario &scenario, const Summary &summary);

}  // namespace lbdsim

#endif
