// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the real system behind Env.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <net/if.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include "command.h"
#include "port_control.h"

namespace lbdctl {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

class SystemEnv final : public Env {
public:
    SystemEnv()
    {
        // No SA_RESTART: a signal interrupts the wait for a report, and the loops then see the flag.
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    int open(int unit, std::unique_ptr<Transport> &out) override { return open_netlink(unit, out); }

    unsigned ifindex(const std::string &name) override { return if_nametoindex(name.c_str()); }

    bool random(std::uint8_t *buf, std::size_t len) override
    {
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = getrandom(buf + done, len - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool has_net_admin() override
    {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &hdr, data) != 0)
            return geteuid() == 0;
        return (data[CAP_NET_ADMIN / 32].effective >> (CAP_NET_ADMIN % 32)) & 1u;
    }

    std::optional<bool> module_loaded() override
    {
        struct stat st;
        if (stat("/sys/module", &st) != 0)
            return std::nullopt;  // no sysfs (an initramfs without it mounted): cannot tell
        return stat("/sys/module/lbd", &st) == 0;
    }

    std::optional<std::string> getenv(const std::string &name) override
    {
        const char *v = std::getenv(name.c_str());
        if (!v)
            return std::nullopt;
        return std::string(v);
    }

    std::int64_t wall_seconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }

    std::int64_t monotonic_ms() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    bool stop_requested() override { return g_stop != 0; }

    DaemonIo &daemon_io() override { return *io_; }

    std::unique_ptr<EventLoop> event_loop(int &err) override { return make_poll_loop(err); }

private:
    std::unique_ptr<DaemonIo> io_ = make_system_daemon_io();
};

}  // namespace

std::unique_ptr<Env> make_system_env() { return std::make_unique<SystemEnv>(); }

}  // namespace lbdctl
