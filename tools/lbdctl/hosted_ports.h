// SPDX-License-Identifier: GPL-2.0-only
// lbdctl's port actions on the hosted kernel's bridge: what rtnetlink and sysfs do on a real system, for the
// programs that run lbdctl's policy on the hosted kernel (the simulator, lbdctl's end-to-end tests).
#ifndef LBDCTL_HOSTED_PORTS_H
#define LBDCTL_HOSTED_PORTS_H

#include <optional>
#include <set>
#include <string>

#include "network.h"
#include "protect.h"

namespace lbdctl {

class HostedPorts final : public PortControl {
public:
    std::optional<int> port_state(const std::string &ifname, std::string &reason) override
    {
        int idx = hk::ifindex_of(ifname);
        int st = idx ? hk::port_state(idx) : -1;
        if (st < 0)
            reason = idx ? "not a bridge port" : "there is no such interface";
        return st < 0 ? std::nullopt : std::optional<int>(st);
    }
    bool set_port_state(const std::string &ifname, int state, std::string &reason) override
    {
        int r = hk::set_port_state(hk::ifindex_of(ifname), state);
        if (r != 0) {
            reason = refusal_text(r);
            return false;
        }
        std::optional<int> now = port_state(ifname, reason);
        if (now != state) {
            reason = std::string("the bridge did not keep the ") + port_state_name(state) + " state (it is " +
                     port_state_name(now.value_or(-1)) + ")";
            return false;
        }
        return true;
    }
    // The hosted kernel has no query of a device's administrative state: the links this object set down.
    std::optional<bool> link_up(const std::string &ifname, std::string &) override
    {
        return hk::ifindex_of(ifname) != 0 && !downs_.count(ifname);
    }
    bool set_link_up(const std::string &ifname, bool up, std::string &) override
    {
        hk::set_up(hk::ifindex_of(ifname), up);
        if (up)
            downs_.erase(ifname);
        else
            downs_.insert(ifname);
        return true;
    }

private:
    std::set<std::string> downs_;
};

}  // namespace lbdctl

#endif  // LBDCTL_HOSTED_PORTS_H
