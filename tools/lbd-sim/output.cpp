// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: the timeline printers.
#include "output.h"

#include <algorithm>
#include <map>
#include <set>

namespace lbdsim {
namespace {

using nlohmann::json;

// Turns a finished run into text on the given stream: a timeline for people, JSON lines for
// programs, or the result of a comparison. print_text goes through setup, timeline and summary in
// that order; print_json writes a line for the scenario, then the events, then summary_json. Both
// read the same Run without changing it. The timeline leaves out events without text and limits
// frame events per step, while the JSON form carries them in full.
const char *label(const std::string &kind)
{
    if (kind == "held")
        return "hook";
    if (kind == "station" || kind == "deliver" || kind == "wiring" || kind == "broadcast")
        return "wire";
    // The pointer refers to the caller's string, so it is valid only while that string lives
    // unchanged.
    return kind.c_str();
}

std::string pair_text(const Scenario &s, unsigned tx, unsigned rx)
{
    // Looks the slot up in the scenario's ports; a number that belongs to no port prints as "?"
    // instead of failing.
    auto name = [&](unsigned slot) -> std::string {
        for (const auto &p : s.ap.ports)
            if (p.slot == slot)
                return p.ifname;
        return "?";
    };
    // With eth1 in slot 1 and eth3 in slot 3, the pair 1 and 3 reads "{1, 3}  port 1 (eth1) ->
    // port 3 (eth3)".
    return "{" + std::to_string(tx) + ", " + std::to_string(rx) + "}  port " + std::to_string(tx) + " (" + name(tx) +
           ") -> port " + std::to_string(rx) + " (" + name(rx) + ")";
}

// A name of the JSON output and the scenario files (held_to_port, vlan_30) as the words of the timeline.
std::string words(std::string name)
{
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

json summary_json(const Summary &sum)
{
    json reports = json::array();
    for (const auto &r : sum.reports) {
        json j{{"tx", r.tx}, {"rx", r.rx}, {"at", r.at}};
        // The key has three states: absent when the probe is not known, null for an untagged
        // probe, and a number for a tagged one. Readers of the JSON must tell absent from null.
        if (r.probeKnown)
            j["vlan"] = r.vlan ? json(*r.vlan) : json(nullptr);
        reports.push_back(j);
    }
    return json{{"kind", "summary"},         {"reports", reports},
                {"sent", sum.sent},          {"drops", sum.drops},
                {"probes_at", sum.probesAt}, {"wire_frames", sum.wireFrames},
                {"in_flight", sum.inFlight}, {"log", sum.log},
                {"daemon", sum.daemon},      {"port_states", sum.portStates}};
}

}  // namespace

namespace {

// `text` in lines of at most 98 characters, each indented by two blanks.
void print_wrapped(std::FILE *out, const std::string &text)
{
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t sp = text.find(' ', pos);
        std::string word = text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        pos = sp == std::string::npos ? text.size() : sp + 1;
        // The added 1 is the blank that would join the word to the line. The test needs a
        // non-empty line, so a single word longer than 98 characters is not split and gets an
        // overlong line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > 98) {
            std::fprintf(out, "  %s\n", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        std::fprintf(out, "  %s\n", line.c_str());
}

// The scenario's name and description, the access point and the wiring outside it.
void print_setup(std::FILE *out, const Scenario &s)
{
    std::fprintf(out, "lbd-sim: %s\n", s.name.c_str());
    print_wrapped(out, s.description);
    std::string ports;
    for (const auto &p : s.ap.ports)
        ports += " " + std::to_string(p.slot) + "=" + p.ifname;
    std::fprintf(out, "  access point: bridge %s, MAC %s, ports%s", s.ap.bridge.c_str(), mac_text(s.ap.mac).c_str(),
                 ports.c_str());
    if (!s.ap.wireless.empty()) {
        std::fprintf(out, ", wireless");
        for (const auto &w : s.ap.wireless)
            std::fprintf(out, " %s%s", w.c_str(), w == s.ap.meshAp ? " (mesh)" : "");
    }
    std::fprintf(out, "\n");
    for (const auto &w : s.wiring) {
        std::string m;
        for (const auto &x : w.members)
            m += " " + x;
        // Cables and reflectors already carry their members in the name that parse_wire builds,
        // such as "cable eth1-eth2", so the list is added for switches alone.
        std::string kind = w.kind == WireSpec::Cable ? "" : w.kind == WireSpec::Reflector ? "" : " joins" + m;
        std::string vl;
        if (w.kind == WireSpec::Switch && w.vlanAware) {
            vl = ", carries VLAN";
            for (auto v : w.vlans)
                vl += " " + std::to_string(v);
            vl += w.untagged ? " and untagged frames" : " only (no untagged frames)";
        }
        std::fprintf(out, "  wiring: %s%s%s\n", w.name.c_str(), kind.c_str(), vl.c_str());
    }
    std::fprintf(out, "\n");
}

// Every event with a text, at most `maxFrames` frame-level events per step; the rest are counted.
void print_timeline(std::FILE *out, const Run &run, unsigned maxFrames)
{
    // Starts at the largest unsigned value, so a first event in step 0 is seen as the start of a
    // new step.
    unsigned step = ~0u;
    unsigned shown = 0, hidden = 0;
    auto flush_hidden = [&]() {
        if (hidden)
            std::fprintf(out, "          ...      %u more frame events in this step (--json shows every one)\n",
                         hidden);
        hidden = 0;
    };
    for (const Event &e : run.events) {
        if (e.step != step) {
            flush_hidden();
            step = e.step;
            shown = 0;
        }
        if (e.text.empty())
            continue;
        // Prints the pending count before an event that is not a frame, which keeps the note at
        // its place in time. The shown counter is not reset: with a limit of 2, four frames, a
        // report and one more frame in a step give two frames, "2 more", the report, and "1 more".
        if (!e.frame)
            flush_hidden();
        if (e.frame) {
            if (shown >= maxFrames) {
                hidden++;
                continue;
            }
            shown++;
        }
        std::fprintf(out, "  %6lus  %-8s %s\n", e.t, label(e.kind), e.text.c_str());
    }
    // The loop flushes when something follows; frames hidden at the end of the last step are
    // counted here.
    flush_hidden();
}

// One line for each pair reported: when, and through which probes.
void print_loops(std::FILE *out, const Scenario &s, const Summary &sum)
{
    // The set merges repeated reports of a pair and sorts by tx, then rx. Direction counts, so {1,
    // 2} and {2, 1} get a line each.
    std::set<std::pair<unsigned, unsigned>> pairs;
    for (const auto &r : sum.reports)
        pairs.insert({r.tx, r.rx});
    if (pairs.empty())
        std::fprintf(out, "  loops found:      none\n");
    for (const auto &p : pairs) {
        std::string when, vlans;
        // Collects the kinds of probe as text, so that a kind seen in several reports is named
        // once, while the times in `when` list each report. The order is that of the text: "a VLAN
        // 100 probe" comes before "a VLAN 30 probe".
        std::set<std::string> vs;
        for (const auto &r : sum.reports)
            if (r.tx == p.first && r.rx == p.second) {
                when += (when.empty() ? "" : ", ") + std::to_string(r.at) + " s";
                if (r.probeKnown)
                    vs.insert(r.vlan ? "a VLAN " + std::to_string(*r.vlan) + " probe" : "an untagged probe");
            }
        for (const auto &v : vs)
            vlans += (vlans.empty() ? "" : ", ") + v;
        std::fprintf(out, "  loop found:       %s, reported at %s%s%s\n", pair_text(s, p.first, p.second).c_str(),
                     when.c_str(), vlans.empty() ? "" : ", found through ", vlans.c_str());
    }
}

// A counter's total, then its other entries in words: "12 (untagged 4, vlan 30 8)".
std::string counts_text(const std::map<std::string, long> &m)
{
    std::string parts;
    for (const auto &k : m)
        if (k.first != "total")
            parts += (parts.empty() ? "" : ", ") + words(k.first) + " " + std::to_string(k.second);
    // The total is the map's own "total" entry, not a sum of the parts; without that entry 0 is
    // printed in front of them.
    auto it = m.find("total");
    return std::to_string(it == m.end() ? 0L : it->second) + (parts.empty() ? "" : " (" + parts + ")");
}

void print_summary(std::FILE *out, const Scenario &s, const Summary &sum)
{
    std::fprintf(out, "\nsummary\n");
    print_loops(out, s, sum);
    std::fprintf(out, "  reports received: %zu\n", sum.reports.size());
    std::fprintf(out, "  probes sent:      %s\n", counts_text(sum.sent).c_str());
    std::fprintf(out, "  frames on wires:  %ld\n", sum.wireFrames);
    std::fprintf(out, "  frames dropped:   %s\n", counts_text(sum.drops).c_str());
    for (const auto &st : sum.probesAt)
        std::fprintf(out, "  station %-9s %ld probes received\n", (st.first + ":").c_str(), st.second);
    std::fprintf(out, "  still in flight:  %ld\n", sum.inFlight);
    // The daemon's changes and the port states are shown only for a scenario with a protect
    // section.
    if (s.protect) {
        std::string d, ps;
        for (const auto &l : sum.daemon)
            d += (d.empty() ? "" : ", ") + l;
        for (const auto &p : sum.portStates)
            ps += (ps.empty() ? "" : ", ") + p.first + " " + p.second;
        std::fprintf(out, "  daemon changes:   %s\n", d.empty() ? "none" : ("at " + d).c_str());
        std::fprintf(out, "  port states:      %s\n", ps.c_str());
    }
    std::fprintf(out, "  kernel log:       %zu lines\n", sum.log.size());
}

}  // namespace

void print_text(std::FILE *out, const Scenario &s, const Run &run, unsigned maxFrames)
{
    print_setup(out, s);
    print_timeline(out, run, maxFrames);
    print_summary(out, s, run.summary);
}

void print_json(std::FILE *out, const Scenario &s, const Run &run)
{
    std::fprintf(out, "%s\n", json{{"kind", "scenario"}, {"name", s.name}, {"file", s.file}}.dump().c_str());
    for (const Event &e : run.events) {
        // Fields that are not an object are replaced by an empty one, because the assignments by
        // key below need an object. Those assignments come after the copy, so t, step, kind and
        // text win over fields of the same name.
        json j = e.fields.is_object() ? e.fields : json::object();
        j["t"] = e.t;
        j["step"] = e.step;
        j["kind"] = e.kind;
        // An event without text is still written, just without the key, so "text" is missing
        // rather than empty.
        if (!e.text.empty())
            j["text"] = e.text;
        std::fprintf(out, "%s\n", j.dump().c_str());
    }
    std::fprintf(out, "%s\n", summary_json(run.summary).dump().c_str());
}

void print_check(std::FILE *out, const Scenario &s, const std::vector<std::string> &diffs, bool asJson)
{
    // The JSON form is a single line whose "ok" is true exactly when "differences" is empty, which
    // is the same test main uses for its exit code.
    if (asJson) {
        std::fprintf(
            out, "%s\n",
            json{{"kind", "check"}, {"name", s.name}, {"ok", diffs.empty()}, {"differences", diffs}}.dump().c_str());
        return;
    }
    if (diffs.empty()) {
        std::fprintf(out, "\ncheck: %s: as expected\n", s.name.c_str());
        return;
    }
    std::fprintf(out, "\ncheck: %s: FAILED\n", s.name.c_str());
    for (const auto &d : diffs)
        std::fprintf(out, "  %s\n", d.c_str());
}

}  // namespace lbdsim
