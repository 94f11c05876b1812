// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the service manager's notification socket, spoken without its library (the static lbdctl links
// no libsystemd): one datagram of "NAME=value" lines to $NOTIFY_SOCKET.
#ifndef LBDCTL_SD_NOTIFY_H
#define LBDCTL_SD_NOTIFY_H

#include <cstdint>
#include <string>

namespace lbdctl {

// Sends `state` ("READY=1", "RELOADING=1", "WATCHDOG=1", "STOPPING=1", "STATUS=...") to the socket
// `socketPath` names ($NOTIFY_SOCKET: a path, or "@name" for the abstract namespace). 0, or -errno.
int notify_socket_send(const std::string &socketPath, const std::string &state);

// The watchdog's interval in milliseconds as $WATCHDOG_USEC and $WATCHDOG_PID give it (the pid unset or
// `pid`), else 0: no pings are asked of this process.
std::int64_t watchdog_interval_ms(const std::string &usec, const std::string &watchdogPid, int pid);

}  // namespace lbdctl

#endif
