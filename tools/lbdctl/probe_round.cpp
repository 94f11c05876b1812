// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the table and the probes of each round.
#include "probe_round.h"

#include <algorithm>
#include <cstring>

namespace lbdctl {

// Works out what each probe round sends: a full table with fresh tokens, the slots to probe, and
// events for ports that stopped or resumed being probed. next() refills seen_ with the interfaces
// it looks up, and concerns() compares later link facts with it, so its answer is about the last
// round. notProbed_ lasts across rounds, which is how an unchanged reason is told once. Sorting
// here by slot gives the slots and events their order.
ProbeRounds::ProbeRounds(std::vector<PortArg> ports) : args_(std::move(ports))
{
    std::sort(args_.begin(), args_.end(), [](const PortArg &a, const PortArg &b) { return a.slot < b.slot; });
}

ProbeRounds::Round ProbeRounds::next(Env &env, PortControl &links, const std::function<bool(std::uint16_t)> &held,
                                     Now now)
{
    Round r;
    for (std::uint16_t s = 0; s < LBD_PORT_NUM; s++) {
        std::memset(&r.table[s], 0, sizeof r.table[s]);
        r.table[s].portIndex = s;
    }
    seen_.clear();
    // An index of 0 is recorded too, so that concerns() notices when the missing interface
    // appears.
    auto look = [&](const std::string &name) {
        Seen &v = seen_[name];
        v.ifindex = env.ifindex(name);
        return v.ifindex;
    };
    for (const PortArg &a : args_) {
        Token token;
        if (!env.random(token.data(), token.size()))
            throw Error(kExitFailure, "cannot read the system's random source for the tokens of a probe round");
        std::string reason;
        unsigned index = 0;
        const std::string &via = a.sendOn.empty() ? a.ifname : a.sendOn;
        if (look(a.ifname) == 0) {
            reason = "there is no interface named " + a.ifname;
        } else if (a.ifindex) {
            index = *a.ifindex;
        } else if ((index = look(via)) == 0) {
            reason = "there is no interface named " + via + " to send them on";
        } else if (index > 0xFFFF) {
            reason = "interface index " + std::to_string(index) + " of " + via + " does not fit the module's 16 bits";
            // The cast below would turn 65537 into 1, the index of another interface.
            index = 0;
        }
        // The record keeps the port's name whatever happens to its index: the module finds the slot of a
        // returning probe by the name of the interface it came in on.
        make_port_record(a.ifname, static_cast<std::uint16_t>(index), a.slot, token, r.table[a.slot]);
        // A held port has its record in the table by now; only its probe is left out, and nothing
        // is told.
        if (held(a.slot))
            continue;
        if (reason.empty() && !a.ifindex) {
            std::string why;
            std::optional<bool> up = links.link_up(via, why);
            // An unknown link state is no reason to skip the port: only a link known to be down
            // is.
            seen_[via].up = up;
            if (up && !*up)
                reason = via == a.ifname ? "its link is down" : "the interface they are sent on, " + via + ", is down";
        }
        Event e;
        e.wall = now.wall;
        e.port = a.slot;
        auto told = notProbed_.find(a.slot);
        if (!reason.empty()) {
            if (told == notProbed_.end() || told->second != reason) {
                e.kind = Event::NotProbed;
                e.reason = reason;
                r.events.push_back(e);
                notProbed_[a.slot] = reason;
            }
            continue;
        }
        if (told != notProbed_.end()) {
            e.kind = Event::Probing;
            r.events.push_back(e);
            notProbed_.erase(told);
        }
        r.slots.push_back(a.slot);
    }
    return r;
}

bool ProbeRounds::concerns(const LinkFact &fact) const
{
    for (const auto &[name, seen] : seen_) {
        if (fact.ifname == name) {
            if (!fact.present)
                return seen.ifindex != 0;
            // `up` is set only where next() asked for it; for other interfaces a link going up or
            // down calls for no round.
            if (fact.ifindex != seen.ifindex || (seen.up && fact.up != *seen.up))
                return true;
        } else if (seen.ifindex != 0 && fact.ifindex == seen.ifindex) {
            return true;  // renamed, or gone under another name
        }
    }
    return false;
}

}  // namespace lbdctl
