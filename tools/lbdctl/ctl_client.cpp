// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the control socket's connecting end.
#include "ctl_client.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lbdctl {
namespace {

// Carries control protocol lines over a Unix stream socket from the client's end. ctl_connect
// opens the socket and hands it to a SocketConnection, which owns the descriptor from then on and
// closes it when destroyed. ctl_request sends one formatted line and parses the next line read as
// its reply.
class SocketConnection final : public CtlConnection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { close(fd_); }
    SocketConnection(const SocketConnection &) = delete;
    SocketConnection &operator=(const SocketConnection &) = delete;

    int send_line(const std::string &line) override
    {
        std::string s = line + "\n";
        std::size_t done = 0;
        while (done < s.size()) {
            // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an EPIPE error; without it SIGPIPE could end the process.
            ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? -errno : -EPIPE;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }

    int read_line(std::string &line, int timeout_ms) override
    {
        for (;;) {
            // The buffer comes before poll because one recv can bring several lines: after
            // "a\nb\n" this returns "a", and the next call finds "b" without waiting.
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return 1;
            }
            // Bounds memory when no line end comes: past 4096 + 65536 = 69632 bytes it gives up.
            if (buf_.size() > kCtlMaxLine + 65536)
                return -EMSGSIZE;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r < 0)
                return errno == EINTR ? 0 : -errno;
            if (r == 0)
                return 0;
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n == 0)
                return -EPIPE;
            if (n < 0)
                return errno == EINTR ? 0 : -errno;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

}  // namespace

int ctl_connect(const std::string &path, std::unique_ptr<CtlConnection> &out)
{
    sockaddr_un a{};
    // An equal length is refused too, leaving room for the null that the zeroed struct supplies.
    if (path.size() >= sizeof a.sun_path)
        return -ENAMETOOLONG;
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Saved first, since close may change errno.
        int e = errno;
        close(fd);
        return -e;
    }
    out = std::make_unique<SocketConnection>(fd);
    return 0;
}

int ctl_request(CtlConnection &c, const CtlRequest &req, CtlReply &reply, int timeout_ms)
{
    if (int r = c.send_line(format_request(req)))
        return r;
    std::string line;
    int r = c.read_line(line, timeout_ms);
    if (r == 0)
        return -ETIMEDOUT;
    if (r < 0)
        return r;
    return parse_reply(line, reply) ? 0 : -EPROTO;
}

}  // namespace lbdctl
