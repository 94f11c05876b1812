// SPDX-License-Identifier: GPL-2.0-only
// The control unit as the VM's guest programs (lbdvm, bench/vm/lbdperf) reach it: a raw netlink socket
// bound to a port id of its own, the messages encoded and decoded by lbdctl's protocol library
// (tools/lbdctl/protocol.h). Failures are returned, for each program to report in its own way.
#ifndef LBD_VM_CONTROL_SOCKET_H
#define LBD_VM_CONTROL_SOCKET_H

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lbd_core.h"
#include "protocol.h"

namespace lbdguest {

using lbdctl::Bytes;

struct ControlSocket {
    int fd = -1;
    unsigned portid = 0;

    // Opens and binds the socket on NETLINK_LBD_CAP: empty, or what failed (errno says why).
    [[nodiscard]] std::string open()
    {
        fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_LBD_CAP);
        if (fd < 0)
            return "netlink socket on unit " + std::to_string(NETLINK_LBD_CAP);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            return "netlink bind";
        socklen_t l = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l) < 0)
            return "getsockname";
        portid = sa.nl_pid;
        return "";
    }

    // 0, or the errno of a send the kernel refused.
    int try_send_raw(const Bytes &b) const
    {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 ? errno : 0;
    }

    // One message in the header's pid field naming `pid` (normally this socket's port id): 0 or the errno.
    int try_send(unsigned type, const void *payload, std::size_t len, unsigned pid) const
    {
        return try_send_raw(lbdctl::encode_message(static_cast<std::uint16_t>(type), payload, len, {0, pid}));
    }

    // One datagram if one arrives within `ms`: its bytes, empty otherwise.
    Bytes recv_one(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        unsigned char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

}  // namespace lbdguest

#endif
