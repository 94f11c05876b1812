// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the socket the command talks through, behind a small interface so that tests can put the hosted
// kernel (or a recorder) in place of a real netlink socket.
#ifndef LBDCTL_TRANSPORT_H
#define LBDCTL_TRANSPORT_H

#include <cstdint>
#include <memory>

#include "protocol.h"

namespace lbdctl {

class Transport {
public:
    virtual ~Transport() = default;
    // The port id the kernel bound this socket to (what SET_UP must carry).
    virtual std::uint32_t port_id() const = 0;
    // Sends one message to the kernel (port id 0): 0, or a negative errno (-ECONNREFUSED when no kernel
    // socket is behind the unit any more, -EPERM, ...).
    virtual int send(const Bytes &msg) = 0;
    // Waits up to timeout_ms (negative: forever) for one datagram from the kernel: 1 with `out` filled,
    // 0 when the time ran out or a signal interrupted the wait, or a negative errno.
    virtual int recv(Bytes &out, int timeout_ms) = 0;
    // The socket's file descriptor, for the daemon's poll; -1 when there is none (a stand-in).
    virtual int fd() const { return -1; }
    // Waits up to timeout_ms for a datagram to read without reading it: 1, 0 when the time ran out, or a
    // negative errno. What the daemon's loop waits with when fd() is -1.
    virtual int wait_readable(int timeout_ms);
};

// A netlink socket on `unit`, bound, with its real port id read back from the kernel. 0 with `out` set, or
// a negative errno (-EPROTONOSUPPORT when the kernel has no such unit or nothing listens on it).
int open_netlink(int unit, std::unique_ptr<Transport> &out);

}  // namespace lbdctl

#endif
