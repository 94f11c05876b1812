// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the system's side of `run`: bridge port states and links over rtnetlink (libnl-3), syslog,
// commands, the state file.
#ifndef LBDCTL_PORT_CONTROL_H
#define LBDCTL_PORT_CONTROL_H

#include <memory>

#include "daemon.h"
#include "protocol.h"

namespace lbdctl {

// RTM_SETLINK, family AF_BRIDGE, IFLA_PROTINFO (nested) holding IFLA_BRPORT_STATE: what the bridge's
// br_setlink takes to change one port's state. Asks for an acknowledgement; sequence number and port id 0
// (the socket fills them in).
Bytes port_state_request(int ifindex, int state);
// RTM_NEWLINK for an existing link with only IFF_UP in ifi_change: the link set up or down.
Bytes link_up_request(int ifindex, bool up);

std::unique_ptr<DaemonIo> make_system_daemon_io();

}  // namespace lbdctl

#endif
