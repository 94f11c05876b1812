// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the daemon's wait on poll(2), a signalfd and a timerfd.
#include "event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace lbdctl {
namespace {

class PollLoop final : public EventLoop {
public:
    int init()
    {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            sigaddset(&set_, s);
        if (sigprocmask(SIG_BLOCK, &set_, &old_) != 0)
            return -errno;
        masked_ = true;
        sfd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sfd_ < 0)
            return -errno;
        tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (tfd_ < 0)
            return -errno;
        return 0;
    }

    ~PollLoop() override
    {
        if (tfd_ >= 0)
            close(tfd_);
        if (sfd_ >= 0)
            close(sfd_);
        if (masked_)
            sigprocmask(SIG_SETMASK, &old_, nullptr);
    }

    void add(int fd, Ready ready) override
    {
        remove(fd);
        sources_.push_back(Source{fd, std::make_shared<Ready>(std::move(ready))});
    }

    void remove(int fd) override
    {
        for (auto it = sources_.begin(); it != sources_.end(); ++it)
            if (it->fd == fd) {
                sources_.erase(it);
                return;
            }
    }

    Wake wait(Transport &module, std::int64_t timeout_ms) override
    {
        Wake w;
        // The timer, not poll's own timeout: one clock (CLOCK_MONOTONIC, as the daemon's deadlines) and a
        // source like the others.
        itimerspec its{};
        std::int64_t t = timeout_ms > 0 ? timeout_ms : 0;
        its.it_value.tv_sec = static_cast<time_t>(t / 1000);
        its.it_value.tv_nsec = static_cast<long>((t % 1000) * 1000000);
        if (t > 0)
            timerfd_settime(tfd_, 0, &its, nullptr);
        std::vector<pollfd> p;
        p.push_back({module.fd(), POLLIN, 0});
        p.push_back({sfd_, POLLIN, 0});
        p.push_back({tfd_, POLLIN, 0});
        std::vector<Source> polled = sources_;
        for (const Source &s : polled)
            p.push_back({s.fd, POLLIN, 0});
        int n = poll(p.data(), p.size(), t > 0 ? -1 : 0);
        if (t > 0) {
            itimerspec off{};
            timerfd_settime(tfd_, 0, &off, nullptr);
            std::uint64_t expirations;
            (void)!read(tfd_, &expirations, sizeof expirations);
        }
        if (n <= 0)
            return w;  // the time ran out (EINTR cannot happen: the signals it waits for are blocked)
        w.module = (p[0].revents & (POLLIN | POLLERR)) != 0;
        if (p[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM)
                    w.stop = true;
                else if (si.ssi_signo == SIGHUP)
                    w.reload = true;
                // SIGCHLD only wakes the loop: the daemon reaps its commands after every wait.
            }
        }
        for (std::size_t i = 0; i < polled.size(); i++) {
            if (!(p[3 + i].revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            // A callback may have removed this source (or another): run only those still there.
            bool still = false;
            for (const Source &s : sources_)
                still = still || (s.fd == polled[i].fd && s.ready == polled[i].ready);
            if (still)
                (*polled[i].ready)();
        }
        return w;
    }

private:
    struct Source {
        int fd;
        std::shared_ptr<Ready> ready;
    };
    sigset_t set_{}, old_{};
    bool masked_ = false;
    int sfd_ = -1, tfd_ = -1;
    std::vector<Source> sources_;
};

}  // namespace

std::unique_ptr<EventLoop> make_poll_loop(int &err)
{
    auto l = std::make_unique<PollLoop>();
    err = l->init();
    if (err != 0)
        return nullptr;
    return l;
}

}  // namespace lbdctl
