// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: a datagram to the service manager.
#include "sd_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lbdctl {

int notify_socket_send(const std::string &socketPath, const std::string &state)
{
    if (socketPath.empty())
        return 0;
    // A lone "/" or "@" names no socket, hence the minimum of two characters.
    if ((socketPath[0] != '/' && socketPath[0] != '@') || socketPath.size() < 2)
        return -EAFNOSUPPORT;
    sockaddr_un a{};
    // The zeroed array keeps at least one zero byte after the name, so a path stays terminated.
    if (socketPath.size() >= sizeof a.sun_path)
        return -ENAMETOOLONG;
    a.sun_family = AF_UNIX;
    socketPath.copy(a.sun_path, socketPath.size());
    if (a.sun_path[0] == '@')
        a.sun_path[0] = '\0';
    // In the abstract namespace the length is part of the name: "@ab" counts three bytes, and
    // sizeof a would name another socket.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), len);
    // Read before close(), which may overwrite errno.
    int e = n < 0 ? errno : 0;
    close(fd);
    return -e;
}

std::int64_t watchdog_interval_ms(const std::string &usec, const std::string &watchdogPid, int pid)
{
    if (usec.empty())
        return 0;
    if (!watchdogPid.empty() && std::atoi(watchdogPid.c_str()) != pid)
        return 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(usec.c_str(), &end, 10);
    if (*end || v == 0)
        return 0;
    // Whole milliseconds: 1999 gives 1, and under 1000 gives 0, as without a watchdog.
    return static_cast<std::int64_t>(v / 1000);
}

}  // namespace lbdctl
