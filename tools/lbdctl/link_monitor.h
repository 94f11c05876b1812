// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the links as they change. `run` follows rtnetlink's link group (RTNLGRP_LINK): every RTM_NEWLINK and
// RTM_DELLINK, of the interfaces (AF_UNSPEC) and of the bridge's ports (AF_BRIDGE, which carry the port
// state), becomes a LinkFact. The facts are hints that something changed; what the daemon does is decided on
// the state read at that moment (protect.h), so no copy of the links is kept here, and a lost message (the
// socket's queue overran) costs only a look at everything.
#ifndef LBDCTL_LINK_MONITOR_H
#define LBDCTL_LINK_MONITOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protect.h"

namespace lbdctl {

// One rtnetlink message: a LinkFact for RTM_NEWLINK and RTM_DELLINK of either family, nullopt for anything
// else or a message too short to be one. An AF_BRIDGE RTM_DELLINK is a port leaving its bridge (the link
// stays); an AF_UNSPEC one is the link deleted.
std::optional<LinkFact> parse_link_message(const std::uint8_t *msg, std::size_t len);
// Every message of one datagram, in order.
std::vector<LinkFact> parse_link_datagram(const std::uint8_t *data, std::size_t len);

// The source of facts the daemon waits on.
class LinkSource {
public:
    virtual ~LinkSource() = default;
    // The descriptor to poll; -1 for a stand-in that has none (read it at every wake).
    virtual int fd() const = 0;
    // Everything that arrived, without waiting. `overrun`: messages were lost; every port must be looked at
    // again. A negative errno for a socket that failed otherwise.
    virtual int read(std::vector<LinkFact> &facts, bool &overrun) = 0;
};

// A NETLINK_ROUTE socket bound to RTNLGRP_LINK, non-blocking: 0 with `out` set, or -errno.
int open_link_monitor(std::unique_ptr<LinkSource> &out);

}  // namespace lbdctl

#endif
