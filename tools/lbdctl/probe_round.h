// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the probe rounds of `run`. Before every round the port table goes to the module again, each port
// with a fresh random token, so that a probe captured in one round matches nothing after the next one
// starts (a replayed frame can act on a port for one round at most); the interface indexes are looked up
// again at the same time, so that a port re-added or a bridge re-created is probed where it now is. A port
// whose probes cannot be sent is said once, with the reason, and again when they go out again.
#ifndef LBDCTL_PROBE_ROUND_H
#define LBDCTL_PROBE_ROUND_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "config.h"
#include "protect.h"

namespace lbdctl {

class ProbeRounds {
public:
    explicit ProbeRounds(std::vector<PortArg> ports);

    struct Round {
        PortTable table;                   // to send before the probes
        std::vector<std::uint16_t> slots;  // the slots to probe, in order
        std::vector<Event> events;         // NotProbed and Probing
    };
    // The next round: new tokens from env.random(), indexes from env.ifindex(), the links of the interfaces
    // the probes leave on from `links`. `held`: slots whose probes are not sent (a held port). Throws
    // Error(kExitFailure) when the system's random source fails.
    Round next(Env &env, PortControl &links, const std::function<bool(std::uint16_t)> &held, Now now);

    // Whether a link change makes the last round's table or its probes wrong (an index or a name that
    // changed, an interface that came or went, up or down): a round is due.
    bool concerns(const LinkFact &fact) const;

private:
    struct Seen {
        unsigned ifindex = 0;    // 0: there was no such interface
        std::optional<bool> up;  // whether its link was up, when that was looked at
    };
    std::vector<PortArg> args_;
    std::map<std::uint16_t, std::string> notProbed_;  // slot: the reason told
    std::map<std::string, Seen> seen_;                // the interfaces the last round looked up
};

}  // namespace lbdctl

#endif
