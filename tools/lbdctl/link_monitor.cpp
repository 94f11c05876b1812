// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: rtnetlink's link messages read into LinkFacts, and the socket they arrive on.
//
// A subscription of its own rather than libnl-route's cache manager: the daemon needs to know *that* a link
// changed, and reads what it acts on at that moment; a cache would be a second picture of the bridge to keep
// in step (and the cache manager keeps one cache per kind of object, while a port's state comes only in the
// bridge's AF_BRIDGE messages and its index and name in both). The parsing is a pure function, tested on
// messages built byte for byte.
#include "link_monitor.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace lbdctl {
namespace {

struct Attr {
    std::uint16_t type = 0;  // without NLA_F_NESTED and NLA_F_NET_BYTEORDER
    const std::uint8_t *data = nullptr;
    std::size_t len = 0;
};

// The attributes in [p, p + len), each checked to lie inside; calls f(attr) for each.
template <typename F> void each_attr(const std::uint8_t *p, std::size_t len, F f)
{
    while (len >= NLA_HDRLEN) {
        nlattr h;
        std::memcpy(&h, p, sizeof h);
        if (h.nla_len < NLA_HDRLEN || h.nla_len > len)
            return;
        Attr a;
        a.type = h.nla_type & NLA_TYPE_MASK;
        a.data = p + NLA_HDRLEN;
        a.len = h.nla_len - NLA_HDRLEN;
        f(a);
        std::size_t step = NLA_ALIGN(h.nla_len);
        if (step >= len)
            return;
        p += step;
        len -= step;
    }
}

std::optional<int> brport_state(const Attr &nest)
{
    std::optional<int> state;
    each_attr(nest.data, nest.len, [&](const Attr &a) {
        if (a.type == IFLA_BRPORT_STATE && a.len >= 1)
            state = a.data[0];
    });
    return state;
}

}  // namespace

std::optional<LinkFact> parse_link_message(const std::uint8_t *msg, std::size_t len)
{
    nlmsghdr h;
    if (len < sizeof h)
        return std::nullopt;
    std::memcpy(&h, msg, sizeof h);
    if ((h.nlmsg_type != RTM_NEWLINK && h.nlmsg_type != RTM_DELLINK) || h.nlmsg_len > len ||
        h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return std::nullopt;
    ifinfomsg ifi;
    std::memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
    LinkFact f;
    f.ifindex = static_cast<unsigned>(ifi.ifi_index);
    f.up = (ifi.ifi_flags & IFF_UP) != 0;
    const bool bridgeFamily = ifi.ifi_family == AF_BRIDGE;
    // A port leaving its bridge: the bridge says RTM_DELLINK of its own family; the link is still there.
    f.present = h.nlmsg_type == RTM_NEWLINK || bridgeFamily;
    const std::size_t off = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg)));
    if (h.nlmsg_len < off)
        return f;
    each_attr(msg + off, h.nlmsg_len - off, [&](const Attr &a) {
        switch (a.type) {
        case IFLA_IFNAME:
            f.ifname.assign(reinterpret_cast<const char *>(a.data),
                            strnlen(reinterpret_cast<const char *>(a.data), a.len));
            break;
        case IFLA_MASTER:
            if (a.len >= 4) {
                std::uint32_t m;
                std::memcpy(&m, a.data, 4);
                f.master = m;
            }
            break;
        case IFLA_PROTINFO:
            // The bridge's own messages: the port's attributes (nested; flagged so from Linux 5.2 on).
            if (bridgeFamily)
                f.portState = brport_state(a);
            break;
        case IFLA_LINKINFO: {
            // The interfaces' messages: a bridge port's attributes are its "slave data".
            bool bridgePort = false;
            std::optional<int> state;
            each_attr(a.data, a.len, [&](const Attr &i) {
                if (i.type == IFLA_INFO_SLAVE_KIND)
                    bridgePort = strnlen(reinterpret_cast<const char *>(i.data), i.len) == 6 &&
                                 std::memcmp(i.data, "bridge", 6) == 0;
                else if (i.type == IFLA_INFO_SLAVE_DATA)
                    state = brport_state(i);
            });
            if (bridgePort && state)
                f.portState = state;
            break;
        }
        default: break;
        }
    });
    if (bridgeFamily && h.nlmsg_type == RTM_DELLINK) {
        f.master = 0;
        f.portState.reset();
    }
    return f;
}

std::vector<LinkFact> parse_link_datagram(const std::uint8_t *data, std::size_t len)
{
    std::vector<LinkFact> facts;
    while (len >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len)
            break;
        if (auto f = parse_link_message(data, h.nlmsg_len))
            facts.push_back(std::move(*f));
        std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= len)
            break;
        data += step;
        len -= step;
    }
    return facts;
}

namespace {

class RtnlLinkSource final : public LinkSource {
public:
    explicit RtnlLinkSource(int fd) : fd_(fd) {}
    ~RtnlLinkSource() override { close(fd_); }
    int fd() const override { return fd_; }
    int read(std::vector<LinkFact> &facts, bool &overrun) override
    {
        overrun = false;
        alignas(nlmsghdr) std::uint8_t buf[32768];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return 0;
                if (errno == ENOBUFS) {
                    overrun = true;  // the kernel dropped messages; the socket goes on
                    continue;
                }
                return -errno;
            }
            std::vector<LinkFact> got = parse_link_datagram(buf, static_cast<std::size_t>(n));
            facts.insert(facts.end(), got.begin(), got.end());
        }
    }

private:
    int fd_;
};

}  // namespace

int open_link_monitor(std::unique_ptr<LinkSource> &out)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    // Room for a burst (a bridge deleted with its ports); more is an overrun, said as such.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    out = std::make_unique<RtnlLinkSource>(fd);
    return 0;
}

}  // namespace lbdctl
