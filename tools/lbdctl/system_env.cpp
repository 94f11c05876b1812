// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the real system behind Env.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <fstream>
#include <string>
#include <net/if.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <linux/capability.h>

#include "command.h"
#include "log_sink.h"
#include "port_control.h"
#include "sd_notify.h"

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

    // Never waits: the tokens of a round are needed now, and at boot the kernel may not have called its pool
    // initialised for a minute yet (the 4.4 VM). Then /dev/urandom, which does not wait either. A token only
    // has to be unknown to a host that has not seen the round's probes.
    bool random(std::uint8_t *buf, std::size_t len) override
    {
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = getrandom(buf + done, len - done, GRND_NONBLOCK);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == ENOSYS))
                return urandom(buf + done, len - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool urandom(std::uint8_t *buf, std::size_t len)
    {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::read(fd, buf + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
        return done == len;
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

    bool module_installed() override
    {
        utsname u{};
        if (uname(&u) != 0)
            return false;
        std::ifstream dep(std::string("/lib/modules/") + u.release + "/modules.dep");
        std::string line;
        while (std::getline(dep, line)) {
            std::string path = line.substr(0, line.find(':'));
            std::string base = path.substr(path.rfind('/') + 1);
            if (base == "lbd.ko" || base.rfind("lbd.ko.", 0) == 0)  // lbd.ko.xz, lbd.ko.zst: compressed
                return true;
        }
        return false;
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

    int link_monitor(std::unique_ptr<LinkSource> &out) override { return open_link_monitor(out); }
    std::unique_ptr<EventLoop> event_loop(int &err) override { return make_poll_loop(err); }

    std::unique_ptr<CtlListener> ctl_listen(const std::string &path, int &err) override
    {
        auto s = std::make_unique<CtlServer>();
        err = s->open(path, -1);  // the group is the service's own (Group= in the unit)
        if (err != 0)
            return nullptr;
        return s;
    }

    int ctl_connect(const std::string &path, std::unique_ptr<CtlConnection> &out) override
    {
        return lbdctl::ctl_connect(path, out);
    }

    unsigned uid() override { return static_cast<unsigned>(getuid()); }

    void notify(const std::string &state) override
    {
        if (const char *s = std::getenv("NOTIFY_SOCKET"))
            notify_socket_send(s, state);
    }

    bool journal() override
    {
        const char *j = std::getenv("JOURNAL_STREAM");
        return j && stderr_is_journal(j);
    }

private:
    std::unique_ptr<DaemonIo> io_ = make_system_daemon_io();
};

}  // namespace

std::unique_ptr<Env> make_system_env() { return std::make_unique<SystemEnv>(); }

}  // namespace lbdctl
