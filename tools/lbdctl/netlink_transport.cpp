// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the netlink socket, through libnl-3.
//
// libnl opens and binds the socket and sends; the port id is read back with getsockname so that SET_UP
// carries exactly what the kernel recorded for this socket. libnl turns errno values into its own codes,
// and several errno values share one code, so the errno of the failing call is kept and returned instead.
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>

#include <linux/netlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include "transport.h"

namespace lbdctl {
namespace {

class NetlinkTransport final : public Transport {
public:
    NetlinkTransport(nl_sock *sk, std::uint32_t portId) : sk_(sk), portId_(portId) {}
    ~NetlinkTransport() override { nl_socket_free(sk_); }
    NetlinkTransport(const NetlinkTransport &) = delete;
    NetlinkTransport &operator=(const NetlinkTransport &) = delete;

    std::uint32_t port_id() const override { return portId_; }
    int fd() const override { return nl_socket_get_fd(sk_); }

    int send(const Bytes &msg) override
    {
        errno = 0;
        int n = nl_sendto(sk_, const_cast<std::uint8_t *>(msg.data()), msg.size());
        if (n < 0)
            return errno ? -errno : -EIO;
        if (static_cast<std::size_t>(n) != msg.size())
            return -EMSGSIZE;
        return 0;
    }

    int recv(Bytes &out, int timeout_ms) override
    {
        pollfd p{nl_socket_get_fd(sk_), POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0)
            return errno == EINTR ? 0 : -errno;
        if (r == 0)
            return 0;
        sockaddr_nl from{};
        unsigned char *buf = nullptr;
        errno = 0;
        int n = nl_recv(sk_, &from, &buf, nullptr);
        if (n <= 0) {
            int e = errno;
            std::free(buf);
            if (n == 0 || e == EINTR || e == EAGAIN)
                return 0;
            return e ? -e : -EIO;
        }
        out.assign(buf, buf + n);
        std::free(buf);
        // Only the kernel (port id 0) speaks on this unit; anything else is not ours to read.
        return from.nl_pid == 0 ? 1 : 0;
    }

private:
    nl_sock *sk_;
    std::uint32_t portId_;
};

}  // namespace

int Transport::wait_readable(int timeout_ms)
{
    if (fd() < 0)
        return -EBADF;
    pollfd p{fd(), POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -errno;
    return r;
}

int open_netlink(int unit, std::unique_ptr<Transport> &out)
{
    nl_sock *sk = nl_socket_alloc();
    if (!sk)
        return -ENOMEM;
    nl_socket_disable_seq_check(sk);
    errno = 0;
    if (nl_connect(sk, unit) < 0) {
        int e = errno ? errno : EIO;
        nl_socket_free(sk);
        return -e;
    }
    sockaddr_nl local{};
    socklen_t len = sizeof local;
    if (getsockname(nl_socket_get_fd(sk), reinterpret_cast<sockaddr *>(&local), &len) < 0) {
        int e = errno;
        nl_socket_free(sk);
        return -e;
    }
    out = std::make_unique<NetlinkTransport>(sk, local.nl_pid);
    return 0;
}

}  // namespace lbdctl
