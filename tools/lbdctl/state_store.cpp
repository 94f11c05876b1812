// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the state file read back.
#include "state_store.h"

#include <nlohmann/json.hpp>

namespace lbdctl {

std::optional<StateFile> load_state(const std::string &text, std::string &error)
{
    // With exceptions off, malformed text comes back as a discarded value, which the next test
    // turns into an error.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ports") || !j["ports"].is_array()) {
        error = "not a state file of lbdctl run";
        return std::nullopt;
    }
    // The type is tested before get<int>(), which stands outside the try block and would throw on
    // a version that is a string.
    if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int>() != kStateVersion) {
        error = "a state file of another version of lbdctl (" +
                (j.contains("version") ? j["version"].dump() : std::string("none")) + ", this one reads " +
                std::to_string(kStateVersion) + ")";
        return std::nullopt;
    }
    StateFile f;
    // at() and get() throw on a missing key or a wrong type, so one bad record refuses the whole
    // file instead of yielding a shorter list of holds.
    try {
        f.pid = j.value("pid", 0);
        f.running = j.value("running", false);
        for (const nlohmann::json &p : j["ports"]) {
            const std::string state = p.at("state").get<std::string>();
            HoldRecord r;
            // States that hold nothing, such as "idle", are skipped before their other keys are
            // read; "blocked" and "down" both become Held, and the action tells them apart.
            if (state == "holding")
                r.phase = HoldRecord::Holding;
            else if (state == "blocked" || state == "down")
                r.phase = HoldRecord::Held;
            else if (state == "trial")
                r.phase = HoldRecord::Trial;
            else
                continue;
            r.slot = p.at("slot").get<std::uint16_t>();
            r.ifname = p.at("ifname").get<std::string>();
            r.ifindex = p.at("ifindex").get<unsigned>();
            std::optional<Action> a = parse_action(p.at("action").get<std::string>());
            if (!a || *a == Action::report)
                throw std::runtime_error("port " + std::to_string(r.slot) + ": action \"" + p.at("action").dump() +
                                         "\" holds nothing");
            r.action = *a;
            const nlohmann::json &saved = p.at("saved");
            // The type of "saved" follows the action: a bridge port state such as 3 for a block, a
            // link flag for a down.
            if (r.action == Action::block)
                r.saved = saved.get<int>();
            else
                r.savedUp = saved.get<bool>();
            // Where the file holds null for a time, is_number() fails and 0 stands for it.
            r.since = p.value("since_unix", nlohmann::json()).is_number() ? p["since_unix"].get<std::int64_t>() : 0;
            r.until = p.value("until_unix", nlohmann::json()).is_number() ? p["until_unix"].get<std::int64_t>() : 0;
            r.wait = p.value("wait", std::int64_t{0});
            r.times = p.value("times", 0u);
            if (r.phase == HoldRecord::Holding)
                r.until = 0;  // written before the hold was made: its deadline was not known yet
            f.holds.push_back(r);
        }
    } catch (const std::exception &e) {
        error = std::string("a port's record is incomplete: ") + e.what();
        return std::nullopt;
    }
    return f;
}

}  // namespace lbdctl
