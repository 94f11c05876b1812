// SPDX-License-Identifier: GPL-2.0-only
// The libnl socket against the running kernel. The lbd module is not expected to be loaded here, so the
// socket is exercised on the kernel's own routing unit, which answers a link dump: that shows the port id
// the socket reports, a send reaching the kernel, and a receive with a timeout, on a real kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "transport.h"

namespace lbdctl {
namespace {

bool netlink_available()
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

TEST(LbdctlTransport, TalksToTheKernel)
{
    if (!netlink_available())
        GTEST_SKIP() << "no netlink sockets here";
    std::unique_ptr<Transport> a, b;
    ASSERT_EQ(open_netlink(NETLINK_ROUTE, a), 0);
    ASSERT_EQ(open_netlink(NETLINK_ROUTE, b), 0);
    // Bound port ids: non-zero (0 is the kernel) and distinct per socket.
    EXPECT_NE(a->port_id(), 0u);
    EXPECT_NE(a->port_id(), b->port_id());

    Bytes got;
    EXPECT_EQ(a->recv(got, 10), 0);  // nothing queued: the timeout ends the wait

    // An RTM_GETLINK dump request; the kernel answers to the sender's port id.
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_pid = a->port_id();
    req.g.rtgen_family = AF_UNSPEC;
    const auto *p = reinterpret_cast<const std::uint8_t *>(&req);
    ASSERT_EQ(a->send(Bytes(p, p + sizeof req)), 0);
    ASSERT_EQ(a->recv(got, 2000), 1);
    ASSERT_GE(got.size(), sizeof(nlmsghdr));
    nlmsghdr h;
    std::memcpy(&h, got.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_pid, a->port_id());
    EXPECT_TRUE(h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == NLMSG_DONE) << h.nlmsg_type;
    EXPECT_EQ(b->recv(got, 10), 0);  // the other socket got nothing
}

TEST(LbdctlTransport, UnitWithoutKernelSocketIsRefusedAtOpen)
{
    if (!netlink_available())
        GTEST_SKIP() << "no netlink sockets here";
    struct stat st;
    if (stat("/sys/module/lbd", &st) == 0)
        GTEST_SKIP() << "the lbd module is loaded";
    std::unique_ptr<Transport> t;
    // 48 on the device's kernel (no module loaded) and on a mainline one (beyond its limit) alike; 31 is
    // free on a mainline kernel while our module is not loaded.
    EXPECT_EQ(open_netlink(48, t), -EPROTONOSUPPORT);
    EXPECT_EQ(open_netlink(31, t), -EPROTONOSUPPORT);
    EXPECT_EQ(t, nullptr);
}

}  // namespace
}  // namespace lbdctl
