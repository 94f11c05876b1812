// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: reading a scenario file. Every mistake is reported with the file and line it is on.
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "yaml_keys.h"

namespace lbdsim {
namespace {

// Turns the YAML text of a scenario into a Scenario, checking it on the way; the first mistake
// ends the reading with a ScenarioError. load_scenario reads the file and parse_scenario walks the
// top-level keys, handing the larger parts to parse_ap, parse_wire, parse_step and parse_expect.
// These share a Ctx, which holds the file name for messages and does the checked reads. The order
// matters: the access point and the stations come first, because wiring, script and expectations
// are checked against the names they define.
struct Ctx {
    std::string file;

    // Does not return, so callers go on after a check without an else, and boolean() can end in a
    // call to it.
    [[noreturn]] void fail(const YAML::Node &at, const std::string &what) const
    {
        std::ostringstream s;
        s << file;
        if (at.IsDefined() && at.Mark().line >= 0)
            s << ":" << at.Mark().line + 1;
        s << ": " << what;
        throw ScenarioError(s.str());
    }

    std::string str(const YAML::Node &n, const char *what) const
    {
        // A key with nothing after it is a null node, not a scalar, so "name:" alone is refused
        // here too.
        if (!n.IsScalar())
            fail(n, std::string(what) + ": expected a plain value");
        return n.Scalar();
    }

    long integer(const YAML::Node &n, const char *what, long lo, long hi) const
    {
        std::string s = str(n, what);
        char *end = nullptr;
        // Base 0 takes the notation from the text: "16" and "0x10" are both 16, and "010" is octal
        // 8. On overflow strtol returns the largest or smallest long, which the range test refuses
        // as long as the limits are narrower. Both limits are themselves allowed.
        long v = std::strtol(s.c_str(), &end, 0);
        if (s.empty() || *end || v < lo || v > hi)
            fail(n, std::string(what) + ": \"" + s + "\" is not a number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
        return v;
    }

    bool boolean(const YAML::Node &n, const char *what) const
    {
        std::string s = str(n, what);
        // Only these four lower-case spellings count; "True" or "on" is refused.
        if (s == "true" || s == "yes")
            return true;
        if (s == "false" || s == "no")
            return false;
        fail(n, std::string(what) + ": expected true or false");
    }

    std::vector<std::uint16_t> vlan_list(const YAML::Node &n, const char *what) const
    {
        if (!n.IsSequence())
            fail(n, std::string(what) + ": expected a list of VLAN IDs");
        std::vector<std::uint16_t> v;
        // The range up to 4095 is checked before the cast, so the narrowing to 16 bits loses
        // nothing. An empty list is valid, and repeated IDs are kept.
        for (const auto &e : n)
            v.push_back(static_cast<std::uint16_t>(integer(e, what, 0, 4095)));
        return v;
    }

    // Only the listed keys: a misspelt key is a mistake, not something to ignore.
    void keys(const YAML::Node &map, std::initializer_list<const char *> allowed, const char *what) const
    {
        if (!map.IsMap())
            fail(map, std::string(what) + ": expected a mapping");
        for (const auto &kv : map) {
            std::string k = kv.first.Scalar();
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char *a) { return k == a; })) {
                // Names are written with '_' (as in the JSON output); say so to a file written with '-'.
                std::string snake = k;
                std::replace(snake.begin(), snake.end(), '-', '_');
                bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char *a) { return snake == a; });
                // The hint appears only when swapping '-' for '_' gives an allowed key: "send-via"
                // is pointed to "send_via", while "sendvia" is just unknown.
                fail(kv.first, std::string(what) + ": unknown key \"" + k + "\"" +
                                   (known && snake != k ? " (names are written with '_': " + snake + ")" : ""));
            }
        }
    }
};

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Marks a character that is no hex digit; parse_mac and parse_token test both digits for it
    // before they accept a byte.
    return -1;
}

Mac parse_mac(const Ctx &c, const YAML::Node &n)
{
    std::string s = c.str(n, "mac");
    Mac m{};
    // Six pairs of digits and five colons make 17 characters. The length is settled first, so the
    // indexing below stays inside the string.
    bool ok = s.size() == 17;
    for (std::size_t i = 0; ok && i < 6; i++) {
        int hi = hexval(s[i * 3]), lo = hexval(s[i * 3 + 1]);
        // Byte i has its digits at 3i and 3i + 1 and a colon at 3i + 2, except after the last. For
        // "02:00:00:00:00:01", i = 5 reads characters 15 and 16, "01", and looks for no colon.
        ok = hi >= 0 && lo >= 0 && (i == 5 || s[i * 3 + 2] == ':');
        m[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok)
        c.fail(n, "mac: \"" + s + "\" is not of the form 02:00:00:00:00:01");
    return m;
}

Token parse_token(const Ctx &c, const YAML::Node &n)
{
    std::string s = c.str(n, "token");
    Token t{};
    // Two digits for each byte, without separators. The loop runs over t.size(), so this length
    // and the size of Token have to agree.
    bool ok = s.size() == 32;
    for (std::size_t i = 0; ok && i < t.size(); i++) {
        int hi = hexval(s[i * 2]), lo = hexval(s[i * 2 + 1]);
        ok = hi >= 0 && lo >= 0;
        t[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok)
        c.fail(n, "token: expected 32 hex digits");
    return t;
}

// A token made up from the slot when the file gives none: distinct per slot, never all zero.
Token default_token(unsigned slot)
{
    Token t{};
    for (std::size_t i = 0; i < t.size(); i++)
        t[i] = static_cast<std::uint8_t>(0xA0 + slot * 0x11 + i * 7);
    return t;
}

Count parse_count(const Ctx &c, const YAML::Node &n, const char *what)
{
    std::string s = c.str(n, what);
    Count k;
    std::size_t skip = 0;
    // The two-character signs are tried before ">", which would otherwise match ">=3" and leave
    // "=3" as the number. A lone "<" is not recognised and ends in the error below.
    if (s.rfind(">=", 0) == 0) {
        k.op = Count::Ge;
        skip = 2;
    } else if (s.rfind("<=", 0) == 0) {
        k.op = Count::Le;
        skip = 2;
    } else if (s.rfind(">", 0) == 0) {
        k.op = Count::Ge;
        skip = 1;
    }
    std::string num = s.substr(skip);
    while (!num.empty() && num[0] == ' ')
        num.erase(0, 1);
    char *end = nullptr;
    // Base 10 here, unlike integer(): "010" is ten. Without a sign in front, the operator stays at
    // the default that Count gives it.
    long v = std::strtol(num.c_str(), &end, 10);
    if (num.empty() || *end || v < 0)
        c.fail(n, std::string(what) + ": \"" + s + "\" is not a count (N, >=N, >N or <=N)");
    // A skip of 1 occurs only for ">", which is stored as "at least one more": ">3" becomes Ge
    // with n = 4, and no separate operator is needed.
    k.n = (skip == 1) ? v + 1 : v;
    return k;
}

// Fills `ap` from the access_point mapping. The names of ports and wireless interfaces gather in
// one set, which the vlans section is then checked against, so it has to be read after both.
void parse_ap(const Ctx &c, const YAML::Node &n, AccessPoint &ap)
{
    c.keys(n, {"bridge", "mac", "ports", "wireless", "mesh", "management_vlan", "vlans"}, "access_point");
    if (n["bridge"])
        ap.bridge = c.str(n["bridge"], "bridge");
    if (!n["mac"])
        c.fail(n, "access_point: mac is missing");
    ap.mac = parse_mac(c, n["mac"]);
    const YAML::Node ports = n["ports"];
    if (!ports || !ports.IsSequence() || ports.size() == 0 || ports.size() > LBD_PORT_NUM)
        c.fail(ports ? ports : n, "access_point: ports: a list of one to five ports");
    std::set<std::string> names;
    for (const auto &p : ports) {
        PortConfig port;
        // The slot is the position in the list, counted from 0: the second port gets slot 1.
        // Reordering the list in a file therefore changes the tx and rx numbers of its reports.
        port.slot = static_cast<unsigned>(ap.ports.size());
        // Set before the entry is looked at, so a port given as a plain name, or as a mapping
        // without token, keeps it.
        port.token = default_token(port.slot);
        if (p.IsScalar()) {
            port.ifname = c.str(p, "port");
        } else {
            c.keys(p, {"ifname", "token", "send_via"}, "port");
            port.ifname = c.str(p["ifname"], "ifname");
            if (p["token"])
                port.token = parse_token(c, p["token"]);
            if (p["send_via"]) {
                std::string via = c.str(p["send_via"], "send_via");
                if (via != "bridge" && via != "port")
                    c.fail(p["send_via"], "send_via: bridge or port");
                port.sendViaPort = via == "port";
            }
        }
        // The insert both tests for a repeated name and records it. It comes last, after the
        // length tests, and the set is used again for the wireless names, so a wireless interface
        // cannot share a port's name.
        if (port.ifname.empty() || port.ifname.size() >= LBD_IFNAMSIZ || !names.insert(port.ifname).second)
            c.fail(p, "port \"" + port.ifname + "\": names are 1 to 15 characters and distinct");
        ap.ports.push_back(port);
    }
    if (n["wireless"]) {
        if (!n["wireless"].IsSequence())
            c.fail(n["wireless"], "wireless: a list of interface names");
        for (const auto &w : n["wireless"]) {
            std::string name = c.str(w, "wireless");
            if (name.empty() || name.size() >= LBD_IFNAMSIZ || !names.insert(name).second)
                c.fail(w, "wireless \"" + name + "\": names are 1 to 15 characters and distinct");
            ap.wireless.push_back(name);
        }
    }
    if (n["mesh"]) {
        c.keys(n["mesh"], {"ap", "sta"}, "mesh");
        if (n["mesh"]["ap"])
            ap.meshAp = c.str(n["mesh"]["ap"], "mesh ap");
        if (n["mesh"]["sta"])
            ap.meshSta = c.str(n["mesh"]["sta"], "mesh sta");
        // Mesh names are checked for length alone; they are not compared with the ports or the
        // wireless list.
        if (ap.meshAp.size() >= LBD_IFNAMSIZ || ap.meshSta.size() >= LBD_IFNAMSIZ)
            c.fail(n["mesh"], "mesh: names of at most 15 characters");
    }
    if (n["management_vlan"])
        ap.managementVlan = static_cast<std::uint16_t>(c.integer(n["management_vlan"], "management_vlan", 0, 4095));
    if (n["vlans"]) {
        if (!n["vlans"].IsMap())
            c.fail(n["vlans"], "vlans: a mapping from interface name to {pvid, tagged}");
        for (const auto &kv : n["vlans"]) {
            std::string name = kv.first.Scalar();
            if (!names.count(name))
                c.fail(kv.first, "vlans: \"" + name + "\" is no interface of the access point");
            c.keys(kv.second, {"pvid", "tagged"}, "vlans");
            // A pvid or tagged list that is left out keeps the default of VlanSpec.
            VlanSpec v;
            if (kv.second["pvid"])
                v.pvid = static_cast<std::uint16_t>(c.integer(kv.second["pvid"], "pvid", 0, 4095));
            if (kv.second["tagged"])
                v.tagged = c.vlan_list(kv.second["tagged"], "tagged");
            ap.vlans[name] = v;
        }
    }
}

// Reads one wiring entry and appends it to s.wiring. The first of cable, switch and reflector that
// is present decides the kind, and keys() then allows just that key, so an entry with both cable
// and switch fails as a cable with an unknown key.
void parse_wire(const Ctx &c, const YAML::Node &n, Scenario &s)
{
    WireSpec w;
    // Counted from 1, like the lines in error messages.
    w.line = n.Mark().line + 1;
    auto members = [&](const YAML::Node &list, std::size_t min) {
        if (!list.IsSequence() || list.size() < min)
            c.fail(list, "expected a list of at least " + std::to_string(min) + " interfaces or stations");
        for (const auto &m : list)
            w.members.push_back(c.str(m, "member"));
    };
    if (n.IsMap() && n["cable"]) {
        c.keys(n, {"cable"}, "cable");
        w.kind = WireSpec::Cable;
        members(n["cable"], 2);
        // The call above refuses fewer than two ends; this test refuses three or more, such as
        // [eth1, eth2, eth3].
        if (w.members.size() != 2)
            c.fail(n["cable"], "cable: exactly two ends");
        w.name = "cable " + w.members[0] + "-" + w.members[1];
    } else if (n.IsMap() && n["switch"]) {
        c.keys(n, {"switch"}, "switch");
        const YAML::Node sw = n["switch"];
        c.keys(sw, {"name", "members", "vlans", "untagged"}, "switch");
        w.kind = WireSpec::Switch;
        w.name = sw["name"] ? c.str(sw["name"], "name") : "switch";
        members(sw["members"], 1);
        if (sw["vlans"]) {
            // Giving the list is what makes the switch VLAN-aware, even when the list is empty.
            w.vlanAware = true;
            w.vlans = c.vlan_list(sw["vlans"], "vlans");
        }
        if (sw["untagged"])
            w.untagged = c.boolean(sw["untagged"], "untagged");
        if (!w.untagged && !w.vlanAware)
            w.vlanAware = true;  // carries tagged frames of no VLAN and no untagged ones: a dead switch
    } else if (n.IsMap() && n["reflector"]) {
        c.keys(n, {"reflector"}, "reflector");
        w.kind = WireSpec::Reflector;
        w.members.push_back(c.str(n["reflector"], "reflector"));
        w.name = "reflector on " + w.members[0];
    } else {
        c.fail(n, "wiring: each entry is a cable, a switch or a reflector");
    }
    // The member names are not yet checked against known interfaces; parse_scenario does that
    // right after the call, through s.wiring.back().
    s.wiring.push_back(w);
}

// Reads one step and appends it to s.script. `clock` carries the time of the previous step in and
// the time of this one out, so the steps must be parsed in file order.
void parse_step(const Ctx &c, const YAML::Node &n, Scenario &s, unsigned long &clock)
{
    if (!n.IsMap())
        c.fail(n, "script: each step is a mapping");
    Step st;
    st.line = n.Mark().line + 1;
    if (n["at"] && n["after"])
        c.fail(n, "script: a step has at or after, not both");
    if (n["at"]) {
        unsigned long at = static_cast<unsigned long>(c.integer(n["at"], "at", 0, 0x7fffffffL));
        // The wall clock of the run only moves forward; a step before the previous one is a mistake.
        if (at < clock)
            c.fail(n["at"], "script: at: " + std::to_string(at) + " is before the previous step's " +
                                std::to_string(clock) + " s: steps run in the order of time");
        clock = at;
    } else if (n["after"])
        clock += static_cast<unsigned long>(c.integer(n["after"], "after", 0, 0x7fffffffL));
    // A step with neither at nor after runs at the time of the one before. For "at: 10", "after:
    // 5" and a step with no time, the clock gives 10, 15 and 15; a following "at: 12" is refused.
    st.at = clock;
    int actions = 0;
    for (const auto &kv : n) {
        std::string k = kv.first.Scalar();
        if (k == "at" || k == "after")
            continue;
        // Counted over all keys instead of stopping at the first, so the test after the loop
        // catches a step with two actions as well as one with none.
        actions++;
        if (k == "configure") {
            st.action = Step::Configure;
        } else if (k == "enable") {
            st.action = Step::Enable;
            // The range is that of a signed 32-bit integer, -2147483648 to 2147483647, so negative
            // values can be given.
            st.value = c.integer(kv.second, "enable", -0x7fffffffL - 1, 0x7fffffffL);
        } else if (k == "send") {
            st.action = Step::Send;
            st.value = c.integer(kv.second, "send", 0, 0xFFFF);
        } else if (k == "block" || k == "unblock" || k == "down" || k == "up") {
            st.action = k == "block"     ? Step::Block
                        : k == "unblock" ? Step::Unblock
                        : k == "down"    ? Step::Down
                                         : Step::Up;
            // Only stored here. Whether the interface exists is checked in parse_scenario once the
            // whole script is read, using the line kept in the step.
            st.ifname = c.str(kv.second, k.c_str());
        } else if (k == "wait") {
            st.action = Step::Wait;
        } else if (k == "unplug") {
            st.action = Step::Unplug;
            st.ifname = c.str(kv.second, "unplug");
        } else if (k == "plug") {
            st.action = Step::Plug;
            if (!kv.second.IsSequence() || kv.second.size() != 2)
                c.fail(kv.second, "plug: [INTERFACE, INTERFACE OR STATION], a new cable");
            // The two ends are not alike: the first goes to ifname and must be an interface of the
            // access point, while the second goes to peer and may also be a station.
            st.ifname = c.str(kv.second[0], "plug");
            st.peer = c.str(kv.second[1], "plug");
        } else if (k == "broadcast") {
            st.action = Step::Broadcast;
            st.peer = c.str(kv.second, "broadcast");
        } else {
            c.fail(kv.first, "script: unknown action \"" + k +
                                 "\" (configure, enable, send, block, unblock, down, up, unplug, plug, broadcast, "
                                 "wait)");
        }
    }
    if (actions != 1)
        c.fail(n, "script: each step has exactly one action");
    s.script.push_back(st);
}

// Reads the expect section into `e`. Keys that are left out leave their part of `e` untouched, so
// a scenario states just what it wants compared. The station names are passed in to check
// probes_at.
void parse_expect(const Ctx &c, const YAML::Node &n, const std::vector<std::string> &stations, Expect &e)
{
    c.keys(n, {"reports", "drops", "probes_at", "in_flight", "log", "sent", "daemon", "port_states"}, "expect");
    if (n["daemon"]) {
        if (!n["daemon"].IsSequence())
            c.fail(n["daemon"], "daemon: a list of \"SECOND EVENT INTERFACE\", such as \"101 acted eth4\"");
        std::vector<std::string> v;
        for (const auto &d : n["daemon"])
            v.push_back(c.str(d, "daemon"));
        e.daemon = v;
    }
    if (n["port_states"]) {
        if (!n["port_states"].IsMap())
            c.fail(n["port_states"],
                   "port_states: {INTERFACE: forwarding | disabled | learning | blocking | listening}");
        for (const auto &kv : n["port_states"])
            e.portStates[kv.first.Scalar()] = c.str(kv.second, "port_states");
    }
    if (n["reports"]) {
        if (!n["reports"].IsSequence())
            c.fail(n["reports"], "reports: a list of [tx, rx] or {tx, rx, vlan, at}");
        std::vector<ReportExpect> list;
        for (const auto &r : n["reports"]) {
            ReportExpect re;
            // The short form gives the pair alone: [1, 3] sets tx and rx and asks nothing about
            // the VLAN or the time.
            if (r.IsSequence() && r.size() == 2) {
                re.tx = static_cast<unsigned>(c.integer(r[0], "tx", 0, 0xFFFF));
                re.rx = static_cast<unsigned>(c.integer(r[1], "rx", 0, 0xFFFF));
            } else if (r.IsMap()) {
                c.keys(r, {"tx", "rx", "vlan", "at"}, "report");
                re.tx = static_cast<unsigned>(c.integer(r["tx"], "tx", 0, 0xFFFF));
                re.rx = static_cast<unsigned>(c.integer(r["rx"], "rx", 0, 0xFFFF));
                if (r["vlan"]) {
                    // Set as soon as the key is present. "vlan: null" then leaves re.vlan unset,
                    // the notation summary_json uses for an untagged probe, while a missing key
                    // means the VLAN is not compared.
                    re.checkVlan = true;
                    if (!r["vlan"].IsNull())
                        re.vlan = static_cast<std::uint16_t>(c.integer(r["vlan"], "vlan", 0, 4095));
                }
                if (r["at"])
                    re.at = static_cast<unsigned long>(c.integer(r["at"], "at", 0, 0x7fffffffL));
            } else {
                c.fail(r, "report: [tx, rx] or {tx, rx, vlan, at}");
            }
            list.push_back(re);
        }
        e.reports = list;
    }
    // Copies a mapping of counts without judging its keys; the loops after each call refuse names
    // that do not belong. A missing section leaves the map as it was.
    auto counts = [&](const char *key, std::map<std::string, Count> &out) {
        if (!n[key])
            return;
        if (!n[key].IsMap())
            c.fail(n[key], std::string(key) + ": a mapping of counts");
        for (const auto &kv : n[key])
            out[kv.first.Scalar()] = parse_count(c, kv.second, key);
    };
    counts("drops", e.drops);
    counts("probes_at", e.probesAt);
    if (n["probes_at"])
        for (const auto &kv : n["probes_at"])
            if (std::find(stations.begin(), stations.end(), kv.first.Scalar()) == stations.end())
                c.fail(kv.first, "expect: probes_at: \"" + kv.first.Scalar() + "\" is no station");
    counts("sent", e.sent);
    if (n["sent"])
        for (const auto &kv : n["sent"]) {
            const std::string k = kv.first.Scalar();
            std::string id = k.rfind("vlan_", 0) == 0 ? k.substr(5) : "";
            // The order of the tests matters: a short, all-digit id cannot make stoi throw or
            // overflow. Converting back refuses leading zeros: "vlan_30" passes, "vlan_030" gives
            // "30" and differs, and "vlan_5000" is above 4095.
            bool vlan = !id.empty() && id.size() <= 4 && std::all_of(id.begin(), id.end(), ::isdigit) &&
                        std::to_string(std::stoi(id)) == id && std::stoi(id) <= 4095;
            if (k != "total" && k != "untagged" && !vlan)
                c.fail(kv.first, "sent: unknown key \"" + k + "\" (total, untagged, vlan_N with N from 0 to 4095)");
        }
    // The names are repeated in the message below, so a new kind has to be added in both places.
    static const char *dropKinds[] = {"held_to_port", "toward_wireless", "blocked_port", "vlan_filtered",
                                      "backlog_full", "device_down",     "total"};
    if (n["drops"])
        for (const auto &kv : n["drops"])
            if (std::none_of(std::begin(dropKinds), std::end(dropKinds),
                             [&](const char *k) { return kv.first.Scalar() == k; }))
                c.fail(kv.first, "drops: unknown kind \"" + kv.first.Scalar() +
                                     "\" (held_to_port, toward_wireless, blocked_port, vlan_filtered, backlog_full, "
                                     "device_down, total)");
    if (n["in_flight"])
        e.inFlight = parse_count(c, n["in_flight"], "in_flight");
    if (n["log"]) {
        if (!n["log"].IsSequence())
            c.fail(n["log"], "log: a list of kernel log lines");
        std::vector<std::string> lines;
        for (const auto &l : n["log"])
            lines.push_back(c.str(l, "log"));
        e.log = lines;
    }
}

}  // namespace

// Gives the stored form, not the text of the file: a count written ">3" prints as ">=4".
std::string Count::text() const { return (op == Eq ? "" : op == Ge ? ">=" : "<=") + std::to_string(n); }

std::string mac_text(const Mac &mac)
{
    // Room for 17 characters and the terminating null. The digits come out in lower case, whatever
    // the file used.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

// Builds the whole Scenario from text; `file` serves as the prefix of messages, as s.file and as
// the name when none is given. Throws ScenarioError, so a caller gets either a fully checked
// scenario or none.
Scenario parse_scenario(const std::string &text, const std::string &file)
{
    Ctx c{file};
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        // Gives syntax errors of the parser the same "FILE:LINE: message" form that Ctx::fail
        // uses.
        throw ScenarioError(file + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    // Runs before the first lookup by key, because a lookup yields a single node and would hide a
    // repeated key.
    if (auto dup = lbdyaml::duplicate_key_error(root, file))
        throw ScenarioError(*dup);
    Scenario s;
    s.file = file;
    c.keys(root, {"name", "description", "access_point", "stations", "wiring", "daemon", "budget", "script", "expect"},
           "scenario");
    s.name = root["name"] ? c.str(root["name"], "name") : file;
    if (root["description"])
        s.description = c.str(root["description"], "description");
    if (!root["access_point"])
        c.fail(root, "access_point is missing");
    parse_ap(c, root["access_point"], s.ap);

    // Ports, wireless interfaces and stations share one set of names, so a name in the wiring or
    // the script means one thing only. A station called like a port is refused.
    std::set<std::string> known;
    for (const auto &p : s.ap.ports)
        known.insert(p.ifname);
    for (const auto &w : s.ap.wireless)
        known.insert(w);
    if (root["stations"]) {
        if (!root["stations"].IsSequence())
            c.fail(root["stations"], "stations: a list of names");
        for (const auto &st : root["stations"]) {
            std::string name = c.str(st, "station");
            if (!known.insert(name).second)
                c.fail(st, "station \"" + name + "\": the name is taken");
            s.stations.push_back(name);
        }
    }
    if (root["wiring"]) {
        if (!root["wiring"].IsSequence())
            c.fail(root["wiring"], "wiring: a list");
        std::set<std::string> wired;
        for (const auto &w : root["wiring"]) {
            parse_wire(c, w, s);
            for (const auto &m : s.wiring.back().members) {
                if (!known.count(m))
                    c.fail(w, "wiring: \"" + m + "\" is no interface or station");
                // The set spans the whole wiring section, so a name can be on one wire at most. It
                // also catches a name used twice in one entry, such as a cable [eth1, eth1].
                if (!wired.insert(m).second)
                    c.fail(w, "wiring: \"" + m + "\" is on another wire already");
            }
        }
    }
    if (root["daemon"]) {
        c.keys(root["daemon"], {"on_report", "protect"}, "daemon");
        if (auto p = root["daemon"]["protect"]) {
            if (root["daemon"]["on_report"])
                c.fail(p, "daemon: protect or on_report, not both");
            c.keys(p, {"ports", "recover_after", "recover_max"}, "protect");
            ProtectSpec ps;
            ps.line = p.Mark().line + 1;
            if (p["recover_after"])
                ps.recoverAfter = c.integer(p["recover_after"], "recover_after", 0, 30 * 86400);
            // Keeps the maximum from falling below recover_after when the file gives only the
            // latter. The result also matters below: an explicit recover_max smaller than
            // recover_after, such as 300 after 600, is refused. Both values are limited to 30 *
            // 86400 = 2592000.
            ps.recoverMax = std::max<std::int64_t>(ps.recoverMax, ps.recoverAfter);
            if (p["recover_max"])
                ps.recoverMax = c.integer(p["recover_max"], "recover_max", ps.recoverAfter, 30 * 86400);
            if (p["ports"]) {
                if (!p["ports"].IsMap())
                    c.fail(p["ports"], "protect: ports: {INTERFACE: block | down | report | protect}");
                for (const auto &kv : p["ports"]) {
                    std::string what = c.str(kv.second, "ports");
                    if (what != "block" && what != "down" && what != "report" && what != "protect")
                        c.fail(kv.second, "protect: ports: block, down, report or protect");
                    // Compared with the ports alone, so a wireless interface is refused here.
                    if (std::none_of(s.ap.ports.begin(), s.ap.ports.end(),
                                     [&](const PortConfig &pc) { return pc.ifname == kv.first.Scalar(); }))
                        c.fail(kv.first, "protect: \"" + kv.first.Scalar() + "\" is no port of the access point");
                    ps.ports[kv.first.Scalar()] = what;
                }
            }
            // Set even when the mapping is empty: "protect: {}" turns protection on with the
            // defaults, and print_summary then shows the daemon lines.
            s.protect = ps;
        }
        if (root["daemon"]["on_report"]) {
            std::string what = c.str(root["daemon"]["on_report"], "on_report");
            if (what != "block_rx_port" && what != "nothing")
                c.fail(root["daemon"]["on_report"], "on_report: block_rx_port or nothing");
            s.blockOnReport = what == "block_rx_port";
        }
    }
    if (root["budget"])
        s.budget = static_cast<std::size_t>(c.integer(root["budget"], "budget", 1, 1000000));
    if (!root["script"] || !root["script"].IsSequence())
        c.fail(root, "script: a list of steps is missing");
    // Starts at 0, so a first step without a time runs at second 0, and a first "after: 5" means
    // second 5.
    unsigned long clock = 0;
    for (const auto &st : root["script"])
        parse_step(c, st, s, clock);
    // Looks at ports and wireless interfaces but not at stations: down, block or unplug on a
    // station is refused. The message is built by hand because the step keeps its line, not its
    // YAML node.
    for (const auto &st : s.script)
        if (!st.ifname.empty() &&
            std::none_of(s.ap.ports.begin(), s.ap.ports.end(),
                         [&](const PortConfig &p) { return p.ifname == st.ifname; }) &&
            std::find(s.ap.wireless.begin(), s.ap.wireless.end(), st.ifname) == s.ap.wireless.end())
            throw ScenarioError(file + ":" + std::to_string(st.line) + ": \"" + st.ifname +
                                "\" is no interface of the access point");
    // The other end of a plug and the source of a broadcast may be a station too, so the full set
    // of names is used.
    for (const auto &st : s.script)
        if (!st.peer.empty() && !known.count(st.peer))
            throw ScenarioError(file + ":" + std::to_string(st.line) + ": \"" + st.peer +
                                "\" is no interface or station");
    // An empty "expect:" is treated like a missing one; keys() would refuse the null node. main
    // then finds nothing to compare if --check was given.
    if (root["expect"] && !root["expect"].IsNull())
        parse_expect(c, root["expect"], s.stations, s.expect);
    return s;
}

// Reads the whole file into memory before parsing. The path is passed on as the file name, so
// messages show it just as the user typed it.
Scenario load_scenario(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw ScenarioError(path + ": cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_scenario(ss.str(), path);
}

}  // namespace lbdsim
