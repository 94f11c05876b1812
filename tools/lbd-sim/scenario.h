// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: a scenario, as read from its YAML file.
//
// A scenario is an access point (a bridge, its five wired ports, its wireless and mesh interfaces, the
// VLAN membership the sibling modules hand out), the wiring outside it (cables, switches, reflectors,
// stations), a script of daemon actions over time, and what the run is expected to show.
#ifndef LBD_SIM_SCENARIO_H
#define LBD_SIM_SCENARIO_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lbd_core.h"

namespace lbdsim {

using Mac = std::array<std::uint8_t, LBD_MAC_LEN>;
using Token = std::array<std::uint8_t, LBD_HMAC_LEN>;

// A scenario file that cannot be run: the message names the file and the line.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PortConfig {
    unsigned slot = 0;
    std::string ifname;
    Token token{};
    // The interface index the daemon puts in the record: the bridge (the probe is flooded and the
    // local-out hook holds it to its port), or the port's own device (straight to its wire, no hooks).
    bool sendViaPort = false;
};

struct VlanSpec {
    std::uint16_t pvid = 0;
    std::vector<std::uint16_t> tagged;
};

struct AccessPoint {
    std::string bridge = "br-lan";
    Mac mac{};
    std::vector<PortConfig> ports;          // in slot order, at most five
    std::vector<std::string> wireless;      // further bridge members: ra0, the mesh interfaces, ...
    std::string meshAp, meshSta;            // the names the daemon sends in SET_MESH_IFNAME
    std::uint16_t managementVlan = 0;       // what adminnet hands out
    std::map<std::string, VlanSpec> vlans;  // what lanmux hands out, per interface name
};

struct WireSpec {
    enum Kind { Cable, Switch, Reflector } kind = Cable;
    std::string name;                  // for the timeline: "sw1", or made up from the members
    std::vector<std::string> members;  // interface or station names
    bool vlanAware = false;
    std::vector<std::uint16_t> vlans;
    bool untagged = true;
    int line = 0;
};

struct Step {
    enum Action { Configure, Enable, Send, Block, Unblock, Down, Up, Wait, Unplug, Plug, Broadcast } action = Wait;
    unsigned long at = 0;  // the wall clock, in seconds, when the step runs
    long value = 0;        // Enable: the flag; Send: the slot (any 16-bit value: the module checks it)
    std::string ifname;    // Block, Unblock, Down, Up, Unplug, Plug
    std::string peer;      // Plug: the interface or station the new cable joins ifname to; Broadcast: the station
    int line = 0;
};

// The daemon as `lbdctl run` is (tools/lbdctl/protect.h): what each port does when a loop report acts on
// it, and the waits. It probes a port it gives back at once; its other probes are the script's sends.
struct ProtectSpec {
    std::map<std::string, std::string> ports;  // ifname -> block, down, report or protect
    std::int64_t recoverAfter = 60;
    std::int64_t recoverMax = 3600;
    int line = 0;
};

// A count in an expectation: exact, or a bound.
struct Count {
    enum Op { Eq, Ge, Le } op = Eq;
    long n = 0;
    bool matches(long v) const { return op == Eq ? v == n : op == Ge ? v >= n : v <= n; }
    std::string text() const;
};

struct ReportExpect {
    unsigned tx = 0, rx = 0;
    bool checkVlan = false;             // whether the VLAN of the probe that brought the report is checked
    std::optional<std::uint16_t> vlan;  // that VLAN; none: untagged (null in the file)
    std::optional<unsigned long> at;    // the second it arrives
};

struct Expect {
    std::optional<std::vector<ReportExpect>> reports;  // exactly these, in this order
    std::map<std::string, Count> drops;                // by kind: see Summary::drops
    std::map<std::string, Count> probesAt;             // probes each station received
    std::optional<Count> inFlight;                     // frames still queued at the end
    std::optional<std::vector<std::string>> log;       // exactly these kernel log lines (no "\r\n")
    std::map<std::string, Count> sent;                 // probes sent: total, untagged, vlan_N
    std::optional<std::vector<std::string>> daemon;    // exactly these changes of the daemon: "101 acted eth4"
    std::map<std::string, std::string> portStates;     // bridge port states at the end: forwarding, disabled, ...

    bool empty() const
    {
        return !reports && drops.empty() && probesAt.empty() && !inFlight && !log && sent.empty() && !daemon &&
               portStates.empty();
    }
};

struct Scenario {
    std::string file;
    std::string name;
    std::string description;
    AccessPoint ap;
    std::vector<std::string> stations;
    std::vector<WireSpec> wiring;
    bool blockOnReport = false;          // the daemon blocks the receiving port when a report arrives
    std::optional<ProtectSpec> protect;  // the daemon is lbdctl run's policy
    std::size_t budget = 200;            // deliveries the network runs after each step, at most
    std::vector<Step> script;
    Expect expect;
};

Scenario load_scenario(const std::string &path);
Scenario parse_scenario(const std::string &text, const std::string &file = "<string>");

std::string mac_text(const Mac &mac);

}  // namespace lbdsim

#endif
