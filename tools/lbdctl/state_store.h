// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: reading back the state file of `run`, so that a daemon that starts after another one ended (a
// crash, a restart) takes over what that one left: the ports it held and those on trial. The file is written
// ahead of every hold (daemon.h: JournaledPorts) and replaced at once (DaemonIo::replace_file), so it always
// lists at least every port a daemon holds.
#ifndef LBDCTL_STATE_STORE_H
#define LBDCTL_STATE_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protect.h"

namespace lbdctl {

// The layout of the state file; a file of another one is not adopted.
constexpr int kStateVersion = 2;

// What the file says of a port an earlier lbdctl held, was about to hold, or had on trial.
struct HoldRecord {
    enum Phase {
        Holding,  // written before the change was made: the port may or may not be held
        Held,
        Trial,
    };
    std::uint16_t slot = 0;
    std::string ifname;
    unsigned ifindex = 0;  // the interface's index when it was held: a port re-created since is another port
    Action action = Action::block;
    Phase phase = Held;
    int saved = kPortForwarding;        // block: the state to give back
    bool savedUp = true;                // down: whether the link was up
    std::int64_t since = 0, until = 0;  // wall seconds; until 0: when lbdctl stops (or not known yet)
    std::int64_t wait = 0;
    unsigned times = 0;
};

struct StateFile {
    int pid = 0;
    bool running = false;
    std::vector<HoldRecord> holds;
};

// The file's text: its records, or nullopt with `error` saying why the file is not one to adopt from.
std::optional<StateFile> load_state(const std::string &text, std::string &error);

}  // namespace lbdctl

#endif
