// SPDX-License-Identifier: GPL-2.0-only
// Stand-ins for the daemon's hands: ports whose state and link are entries of a table (with refusals on
// demand), and recorders for syslog, commands and the state file.
#ifndef LBDCTL_TESTS_FAKE_DAEMON_H
#define LBDCTL_TESTS_FAKE_DAEMON_H

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"

namespace lbdctl {

class FakePorts final : public PortControl {
public:
    struct Port {
        int state = kPortForwarding;
        bool up = true;
        // Only port_state() looks at this; when false it gives no state, while the link can still
        // be read.
        bool bridgePort = true;
        std::string refuse;  // set: every change is refused with this reason
    };
    // A name that is not a key here is an interface that does not exist, and each call on it fails
    // with that reason.
    std::map<std::string, Port> ports;
    std::vector<std::string> calls;      // "state eth2 0", "up eth2 0", in order
    std::function<void()> beforeChange;  // runs as each change is asked for, before it is made

    std::optional<int> port_state(const std::string &ifname, std::string &reason) override
    {
        Port *p = find(ifname, reason);
        if (p && !p->bridgePort) {
            reason = "not a bridge port";
            return std::nullopt;
        }
        return p ? std::optional<int>(p->state) : std::nullopt;
    }
    bool set_port_state(const std::string &ifname, int state, std::string &reason) override
    {
        // Recorded before the outcome is known, so refused changes and changes to unknown
        // interfaces show up in calls too.
        calls.push_back("state " + ifname + " " + std::to_string(state));
        if (beforeChange)
            beforeChange();
        // Looked up only after the hook has run, so a hook that removes the port or sets its
        // refuse decides this very change.
        Port *p = find(ifname, reason);
        if (!p || !allowed(*p, reason))
            return false;
        p->state = state;
        return true;
    }
    std::optional<bool> link_up(const std::string &ifname, std::string &reason) override
    {
        Port *p = find(ifname, reason);
        return p ? std::optional<bool>(p->up) : std::nullopt;
    }
    bool set_link_up(const std::string &ifname, bool up, std::string &reason) override
    {
        calls.push_back("up " + ifname + " " + (up ? "1" : "0"));
        if (beforeChange)
            beforeChange();
        Port *p = find(ifname, reason);
        if (!p || !allowed(*p, reason))
            return false;
        p->up = up;
        return true;
    }

private:
    // The pointer leads into the map and stays good until that entry is erased; reason is written
    // only when nothing is found.
    Port *find(const std::string &ifname, std::string &reason)
    {
        auto it = ports.find(ifname);
        if (it == ports.end()) {
            reason = "there is no such interface";
            return nullptr;
        }
        return &it->second;
    }
    static bool allowed(const Port &p, std::string &reason)
    {
        if (p.refuse.empty())
            return true;
        reason = p.refuse;
        return false;
    }
};

class FakeDaemonIo : public DaemonIo {
public:
    FakePorts fakePorts;
    std::vector<std::pair<int, std::string>> syslogged;
    struct Spawned {
        int pid;
        std::string command;
        std::vector<std::string> environment;
    };
    std::vector<Spawned> spawned;
    // spawn() adds nothing here, so a command counts as running until the test puts an entry in.
    std::vector<std::pair<int, int>> ended;  // handed out by the next reap()
    int spawnResult = 0;                     // negative: spawn fails with it
    std::map<std::string, std::string> files;
    std::vector<std::string> writes;  // every content written, in order
    // Non-zero: replace_file() returns it and leaves both files and writes as they were.
    int writeResult = 0;
    int myPid = 4242;
    // One answer for whatever pid is asked about.
    bool alive = true;

    PortControl &ports() override { return fakePorts; }
    void syslog(int priority, const std::string &line) override { syslogged.emplace_back(priority, line); }
    int spawn(const std::string &command, const std::vector<std::string> &environment) override
    {
        if (spawnResult < 0)
            return spawnResult;
        // Pids count up from 100 with the commands recorded: the first gets 100, the second 101. A
        // failed spawn returns earlier, so it is not recorded and uses up no number.
        int pid = 100 + static_cast<int>(spawned.size());
        spawned.push_back({pid, command, environment});
        return pid;
    }
    std::vector<std::pair<int, int>> reap() override
    {
        std::vector<std::pair<int, int>> e;
        // The swap empties the queue, so each end is reported once and a second reap() returns
        // nothing new.
        e.swap(ended);
        return e;
    }
    int replace_file(const std::string &path, const std::string &content) override
    {
        if (writeResult)
            return writeResult;
        // Two writes to one path leave one entry here, the latest content, but two in writes.
        files[path] = content;
        writes.push_back(content);
        return 0;
    }
    int read_file(const std::string &path, std::string &content) override
    {
        auto it = files.find(path);
        if (it == files.end())
            return -2;  // ENOENT
        content = it->second;
        return 0;
    }
    int pid() override { return myPid; }
    bool process_alive(int) override { return alive; }
    // Locks held: path -> owner. take_lock() adds this process's.
    std::map<std::string, LockOwner> locks;
    // Taking a lock this process already holds succeeds and replaces the role. With myPid 4242, an
    // entry owned by pid 99 is left alone, copied to holder and answered with -EWOULDBLOCK.
    int take_lock(const std::string &path, const std::string &role, LockOwner &holder) override
    {
        auto it = locks.find(path);
        if (it != locks.end() && it->second.pid != myPid) {
            holder = it->second;
            return -EWOULDBLOCK;
        }
        locks[path] = LockOwner{myPid, role};
        return 0;
    }
    std::optional<LockOwner> lock_holder(const std::string &path) override
    {
        auto it = locks.find(path);
        // Only another process counts as a holder: a free lock and one held under myPid both give
        // nullopt.
        if (it == locks.end() || it->second.pid == myPid)
            return std::nullopt;
        return it->second;
    }
};

}  // namespace lbdctl

#endif
