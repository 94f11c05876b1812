// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the commands' end of the control socket (ctl_proto.h).
#ifndef LBDCTL_CTL_CLIENT_H
#define LBDCTL_CTL_CLIENT_H

#include <memory>
#include <string>

#include "ctl_proto.h"

namespace lbdctl {

class CtlConnection {
public:
    virtual ~CtlConnection() = default;
    // One line (its end added): 0 or -errno.
    virtual int send_line(const std::string &line) = 0;
    // The next line without its end, waiting up to timeout_ms (negative: for ever): 1, 0 when the time ran
    // out or a signal came, -EPIPE when the daemon closed the connection, another -errno.
    virtual int read_line(std::string &line, int timeout_ms) = 0;
};

// Connects to the daemon's socket at `path`: 0 with `out` set, or -errno (-ENOENT, -ECONNREFUSED: no daemon
// listens).
int ctl_connect(const std::string &path, std::unique_ptr<CtlConnection> &out);

// One request and its reply: 0, or -errno (-EPROTO for a line that is not a reply).
int ctl_request(CtlConnection &c, const CtlRequest &req, CtlReply &reply, int timeout_ms);

}  // namespace lbdctl

#endif
