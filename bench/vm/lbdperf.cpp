// SPDX-License-Identifier: GPL-2.0-only
// lbdperf: the timing half of the VM benchmark, one static binary run inside the guest.
//
//   lbdperf latency COUNT SLOT    registers as the daemon, then COUNT times: steps the wall clock 11 s
//                                 forward (past the report interval), sends SEND_PKT for SLOT and waits up
//                                 to 2 s for the loop report. Prints one "latency_us N" line per report and
//                                 "lost N" for the requests that got none.
//   lbdperf send IF COUNT         sends COUNT 60-byte 802.1Q-tagged IPv4 frames (VLAN 10, to an unknown
//                                 unicast address, so the bridge floods them) through a packet socket bound
//                                 to IF, as fast as it can; prints "sent_pps N", frames per second.
//   lbdperf forward IF COUNT [TYPE]
//                                 sends COUNT 60-byte untagged IPv4 frames (pktgen's: 02:00:00:00:00:55 to
//                                 02:00:00:00:00:77) out of IF, 64 to a system call; prints "fwd_pps N", to
//                                 three decimals. With IF the veth peer of a bridge port: the traffic source
//                                 of a kernel without pktgen. TYPE (hex) replaces the EtherType: 9900 for
//                                 another device's probe-type frames, 88b5 for frames that are not IP.
//
// For latency the module must already be configured and enabled (lbdvm nl ...), with a loop that brings
// SLOT's probes back in on a port of the table.
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control_socket.h"
#include "lbd_core.h"

namespace {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "lbdperf: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A loop report within `ms`: true with the pair in *ports.
bool report(const lbdguest::ControlSocket &c, int ms, LBD_PORTS *ports)
{
    double end = now_us() + ms * 1000.0;
    for (;;) {
        int left = static_cast<int>((end - now_us()) / 1000.0);
        if (left < 0)
            return false;
        const lbdctl::Decoded d = lbdctl::decode_report(c.recv_one(left));
        if (d.status != lbdctl::DecodeStatus::ok)
            continue;
        ports->txPortIndex = d.report.txPortIndex;
        ports->rxPortIndex = d.report.rxPortIndex;
        return true;
    }
}

void send_control(const lbdguest::ControlSocket &c, unsigned type, const void *payload, unsigned len)
{
    if (int e = c.try_send(type, payload, len, c.portid)) {
        errno = e;
        die("netlink send");
    }
}

void step_clock(long seconds)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tv.tv_sec += seconds;
    if (settimeofday(&tv, nullptr) < 0)
        die("settimeofday");
}

// What opening and closing one packet socket costs here (closing waits for an RCU grace period,
// synchronize_net(), as the module's release of its socket does in every SEND_PKT).
void packet_socket_cost(int count)
{
    for (int i = 0; i < count; i++) {
        double t0 = now_us();
        int fd = socket(AF_PACKET, SOCK_RAW, 0);
        if (fd < 0)
            die("packet socket");
        close(fd);
        std::printf("packet_socket_us %.1f\n", now_us() - t0);
    }
}

int cmd_latency(int count, unsigned short slot)
{
    packet_socket_cost(count);
    lbdguest::ControlSocket c;
    const std::string failed = c.open();
    if (!failed.empty())
        die(failed.c_str());
    send_control(c, LBD_NL_MSG_TYPE_SET_UP, nullptr, 0);
    int lost = 0;
    for (int i = 0; i < count; i++) {
        step_clock(LBD_REPORT_INTERVAL + 1);
        LBD_PORTS ports;
        double t0 = now_us();
        send_control(c, LBD_NL_MSG_TYPE_SEND_PKT, &slot, sizeof slot);
        double tSent = now_us();
        if (!report(c, 2000, &ports)) {
            lost++;
            continue;
        }
        double t1 = now_us();
        std::printf("latency_us %.1f send_us %.1f tx=%u rx=%u\n", t1 - t0, tSent - t0, ports.txPortIndex,
                    ports.rxPortIndex);
    }
    std::printf("lost %d\n", lost);
    return 0;
}

// The device's own tagged traffic: through the bridge device, each frame meets local-out and post-routing
// once per port it is flooded to, its tag inline.
int cmd_send(const char *ifname, long count)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: this socket receives nothing
    if (fd < 0)
        die("packet socket");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        die("bind the packet socket");
    unsigned char f[60] = {0x02, 0,    0,    0,    0,  0x77, 0x02, 0,    0, 0, 0,
                           0x56, 0x81, 0x00, 0x00, 10, 0x08, 0x00, 0x45, 0, 0, 42};
    double t0 = now_us();
    for (long i = 0; i < count; i++) {
        while (send(fd, f, sizeof f, 0) != static_cast<ssize_t>(sizeof f)) {
            if (errno != ENOBUFS && errno != EAGAIN)
                die("send");
        }
    }
    double t1 = now_us();
    std::printf("sent_pps %.0f\n", static_cast<double>(count) / ((t1 - t0) / 1e6));
    close(fd);
    return 0;
}

// Forwarded traffic where pktgen is missing: out of a port's veth peer, into the port's receive path.
int cmd_forward(const char *ifname, long count, unsigned type)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: this socket receives nothing
    if (fd < 0)
        die("packet socket");
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    to.sll_halen = 6;
    if (to.sll_ifindex == 0)
        die("no such interface");
    // A valid IPv4 header: a kernel with bridge netfilter checks it at pre-routing and drops a bad one.
    unsigned char f[60] = {0x02, 0, 0, 0, 0, 0x77, 0x02, 0, 0, 0,  0, 0x55, 0x08, 0x00, 0x45, 0, 0,
                           46,   0, 0, 0, 0, 64,   17,   0, 0, 10, 0, 0,    1,    10,   0,    0, 2};
    unsigned sum = 0;
    for (int i = 14; i < 34; i += 2)
        sum += static_cast<unsigned>(f[i] << 8 | f[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    f[24] = static_cast<unsigned char>(~sum >> 8);
    f[25] = static_cast<unsigned char>(~sum);
    f[12] = static_cast<unsigned char>(type >> 8);
    f[13] = static_cast<unsigned char>(type);
    constexpr int batch = 64;
    iovec iov[batch];
    mmsghdr msgs[batch];
    for (int i = 0; i < batch; i++) {
        iov[i] = {f, sizeof f};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long sent = 0;
    double t0 = now_us();
    while (sent < count) {
        int n = sendmmsg(fd, msgs, static_cast<unsigned>(count - sent < batch ? count - sent : batch), 0);
        if (n < 0) {
            if (errno != ENOBUFS && errno != EAGAIN)
                die("sendmmsg");
            continue;
        }
        sent += n;
    }
    double t1 = now_us();
    std::printf("fwd_pps %.3f\n", static_cast<double>(sent) / ((t1 - t0) / 1e6));
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "latency") == 0)
        return cmd_latency(std::atoi(argv[2]), static_cast<unsigned short>(std::atoi(argv[3])));
    if (argc == 4 && std::strcmp(argv[1], "send") == 0)
        return cmd_send(argv[2], std::atol(argv[3]));
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "forward") == 0)
        return cmd_forward(argv[2], std::atol(argv[3]),
                           argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 16)) : 0x0800u);
    std::fprintf(stderr,
                 "usage: lbdperf latency COUNT SLOT | lbdperf send IF COUNT | lbdperf forward IF COUNT [TYPE]\n");
    return 2;
}
