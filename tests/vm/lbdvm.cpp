// SPDX-License-Identifier: GPL-2.0-only
// lbdvm: the test programs of the VM scenarios, one static binary with a command per job.
//
//   lbdvm nl [--user UID] OP...          one netlink session on the control unit, OPs in order:
//        setup | setup-pid=N | mac=MAC | table=SEED:VIA:IF0,IF1,IF2,IF3,IF4 | mesh=AP,STA | enable=N |
//        send=SLOT | wait=SECONDS (prints every message received) | sleep=MS | raw=HEX
//   lbdvm cap SECONDS READYFILE IF...    prints every frame of EtherType 0x9900 (through up to three tags)
//                                        seen on IFs, its tags as in FRAME (vlan=- for none); creates
//                                        READYFILE once it listens, and ends SECONDS later but not before
//                                        READYFILE is gone again (and half a second has passed since)
//   lbdvm inject IF COUNT FRAME          sends a frame COUNT times out of IF
//   lbdvm flood SECONDS IF FRAME...      sends the FRAMEs round robin out of IF until the time is up (or
//                                        the file named by $LBDVM_STOP exists)
//        FRAME: probe:MAC:SLOT:SEED[:TAGS] (one of the module's probes; SEED may be a token itself, 32 hex
//        digits, as cap prints it) | foreign:MAC[:TAGS] (0x9900, not a probe). TAGS: the tags, outermost first, joined by dots: N is an 802.1Q tag of VLAN N, adN an
//        802.1ad one (10, ad100.10, 100.10).
//   lbdvm tap NAME [off]                 creates the persistent tap NAME in IFF_NAPI_FRAGS mode (off: removes
//                                        it); exits 3 when the kernel has no such mode
//   lbdvm tapsend NAME COUNT FRAME PARTS writes a frame COUNT times into the tap NAME, once NAME forwards on
//                                        its bridge, split as PARTS says: the sizes of the linear head and
//                                        of each page fragment, comma-separated, the rest one last fragment
//   lbdvm token SEED SLOT                the token of a slot in table SEED, as hex
//   lbdvm portstate IF STATE             sets a bridge port's STP state (0 disabled .. 3 forwarding)
//   lbdvm veth A B                       creates the veth pair A <-> B
//   lbdvm stress SECONDS VIA ALLOW...    rewrites the configuration as fast as it can, sends probes, and
//        checks every report: ALLOW is RX:SLOTS (reports {slot, RX} that may happen); no pair twice in 9 s
//   lbdvm storm SECONDS VIA              the daemon while the loop lan2 <-> lan4 storms: churns the
//        configuration, sends probes of slots 2 and 4, and checks that the pair {2, 4} is reported once
//        per interval, neither more often nor skipping one
//   lbdvm spoof                          a SET_UP naming another socket's port id must change nothing
//   lbdvm barrage [ROUNDS]               malformed control buffers; prints the log lines they must cause
//   lbdvm insmod FILE                    loads a module with one finit_module call (busybox's insmod
//                                        retries a failed load with init_module, running init twice)
//   lbdvm nocap CAP[,CAP] PROGRAM ARG... runs PROGRAM (as root) without the capabilities named, net_admin
//                                        or net_raw: they leave the bounding set, so the exec cannot
//                                        give them back
//   lbdvm clock STEP MS SECONDS          steps the wall clock STEP seconds forward every MS milliseconds
//                                        until the time is up (or the file named by $LBDVM_STOP exists)
//   lbdvm kick MS                        every MS milliseconds, tells the kernel that the clock was set (an
//                                        offset of 0: the time stays), which has every CPU program its timer
//                                        again
//   lbdvm churn SECONDS MS SLOT          a daemon that comes and goes: opens a control socket, registers,
//                                        asks for SLOT's probe, reads what came, closes, every MS
//                                        milliseconds until the time is up (or $LBDVM_STOP exists); a
//                                        module unloaded meanwhile is counted, not an error
//
// Tokens are derived from a seed, so the shell names a table by a number.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_socket.h"
#include "lbd_core.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const std::string &msg)
{
    std::fprintf(stderr, "lbdvm: %s%s%s\n", msg.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
    std::exit(2);
}

double now_real()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double now_mono()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos)
            return out;
        start = p + 1;
    }
}

unsigned long num(const std::string &s)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0')
        die("not a number: " + s);
    return v;
}

void parse_mac(const std::string &s, unsigned char mac[6])
{
    unsigned v[6];
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        die("bad MAC " + s);
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<unsigned char>(v[i]);
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

unsigned ifindex(const std::string &name)
{
    unsigned i = if_nametoindex(name.c_str());
    if (!i)
        die("no interface " + name);
    return i;
}

void token(unsigned seed, unsigned slot, unsigned char out[LBD_HMAC_LEN])
{
    for (unsigned i = 0; i < LBD_HMAC_LEN; i++)
        out[i] = static_cast<unsigned char>(seed * 37u + slot * 16u + i * 3u + 1u);
}

// ---- frames --------------------------------------------------------------------------------------------

struct Tag {
    unsigned short tpid;
    unsigned short vid;
};

std::vector<Tag> parse_tags(const std::string &text)
{
    std::vector<Tag> tags;
    for (const std::string &t : split(text, '.')) {
        bool ad = t.compare(0, 2, "ad") == 0;
        tags.push_back({static_cast<unsigned short>(ad ? 0x88a8 : 0x8100),
                        static_cast<unsigned short>(num(ad ? t.substr(2) : t) & 0x0fff)});
    }
    return tags;
}

// Destination, source, the tags, then EtherType 0x9900.
Bytes frame_head(const unsigned char mac[6], const std::vector<Tag> &tags)
{
    Bytes f(6, 0xff);
    f.insert(f.end(), mac, mac + 6);
    for (const Tag &t : tags) {
        f.push_back(static_cast<unsigned char>(t.tpid >> 8));
        f.push_back(static_cast<unsigned char>(t.tpid));
        f.push_back(static_cast<unsigned char>(t.vid >> 8));
        f.push_back(static_cast<unsigned char>(t.vid));
    }
    f.push_back(0x99);
    f.push_back(0x00);
    return f;
}

Bytes probe_frame(const unsigned char mac[6], unsigned slot, const std::string &seed, const std::vector<Tag> &tags)
{
    LBD_PACKET_DATA data;
    std::memset(&data, 0, sizeof data);
    std::memcpy(data.devMac, mac, 6);
    lbd_put_be16(&data.index, static_cast<unsigned short>(slot));
    if (seed.size() == 2 * LBD_HMAC_LEN) {
        for (unsigned i = 0; i < LBD_HMAC_LEN; i++)
            data.hmac[i] = static_cast<unsigned char>(std::stoul(seed.substr(2 * i, 2), nullptr, 16));
    } else {
        token(num(seed), slot, data.hmac);
    }
    Bytes f = frame_head(mac, tags);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&data);
    f.insert(f.end(), p, p + sizeof data);
    return f;
}

Bytes parse_frame(const std::string &text)
{
    std::vector<std::string> f = split(text, ':');
    // A MAC has colons itself: kind, then six MAC fields, then the rest.
    if (f.size() < 7)
        die("bad frame " + text);
    unsigned char mac[6];
    parse_mac(f[1] + ":" + f[2] + ":" + f[3] + ":" + f[4] + ":" + f[5] + ":" + f[6], mac);
    if (f[0] == "probe" && (f.size() == 9 || f.size() == 10))
        return probe_frame(mac, num(f[7]), f[8], f.size() == 10 ? parse_tags(f[9]) : std::vector<Tag>{});
    if (f[0] == "foreign" && (f.size() == 7 || f.size() == 8)) {
        Bytes fr = frame_head(mac, f.size() == 8 ? parse_tags(f[7]) : std::vector<Tag>{});
        for (int i = 0; i < 26; i++)
            fr.push_back(static_cast<unsigned char>(0xa0 + i));
        return fr;
    }
    die("bad frame " + text);
}

int packet_socket(const std::string &ifname, unsigned short proto)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
    if (fd < 0)
        die("packet socket");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = static_cast<int>(ifindex(ifname));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        die("bind to " + ifname);
    return fd;
}

void send_frame(int fd, const Bytes &f)
{
    // A full transmit queue is back-pressure, not a failure: try again.
    for (;;) {
        if (send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()))
            return;
        if (errno != ENOBUFS && errno != EAGAIN)
            die("send frame");
        usleep(100);
    }
}

int cmd_inject(int argc, char **argv)
{
    if (argc != 3)
        die("usage: inject IF COUNT FRAME");
    int fd = packet_socket(argv[0], ETH_P_ALL);
    Bytes f = parse_frame(argv[2]);
    for (unsigned long i = num(argv[1]); i > 0; i--)
        send_frame(fd, f);
    close(fd);
    return 0;
}

int cmd_flood(int argc, char **argv)
{
    if (argc < 3)
        die("usage: flood SECONDS IF FRAME...");
    double end = now_mono() + static_cast<double>(num(argv[0]));
    int fd = packet_socket(argv[1], ETH_P_ALL);
    std::vector<Bytes> frames;
    for (int i = 2; i < argc; i++)
        frames.push_back(parse_frame(argv[i]));
    // Also stops once the file named by LBDVM_STOP exists.
    const char *stop = std::getenv("LBDVM_STOP");
    unsigned long sent = 0;
    while (now_mono() < end && !(stop && access(stop, F_OK) == 0))
        for (const Bytes &f : frames) {
            send_frame(fd, f);
            sent++;
        }
    std::printf("flood %s frames=%lu\n", argv[1], sent);
    return 0;
}

int cmd_cap(int argc, char **argv)
{
    if (argc < 3)
        die("usage: cap SECONDS READYFILE IF...");
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    for (int i = 2; i < argc; i++) {
        int fd = packet_socket(argv[i], ETH_P_ALL);
        int one = 1;
        if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0)
            die("PACKET_AUXDATA");
        fds.push_back({fd, POLLIN, 0});
        names.push_back(argv[i]);
    }
    int rf = open(argv[1], O_CREAT | O_WRONLY, 0644);
    if (rf < 0)
        die("ready file");
    close(rf);
    // The window is measured from here, and it stays open until the caller has done what it captures
    // (it removes READYFILE then) and the frames that caused had time to arrive: a guest that stalls
    // between the two (a starved vCPU sees its clock jump) must not end the capture before they come.
    // Whatever reached a socket by the end is read out before exiting.
    const double end = now_mono() + static_cast<double>(num(argv[0]));
    double settled = 0, drained = 0;
    for (;;) {
        const double t = now_mono();
        if (settled == 0 && access(argv[1], F_OK) != 0)
            settled = t + 0.5;
        if (drained == 0 && t >= end && settled != 0 && t >= settled)
            drained = t + 1;  // the last reads, bounded in case a flood keeps the sockets busy
        int n = poll(fds.data(), fds.size(), drained != 0 ? 0 : 50);
        if (n <= 0 && drained != 0)
            break;
        if (drained != 0 && t >= drained)
            break;
        if (n <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            unsigned char buf[2048];
            char ctrl[256];
            sockaddr_ll from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = ctrl;
            msg.msg_controllen = sizeof ctrl;
            ssize_t len = recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
            if (len < 14 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            int vlan = -1;
            unsigned short tpid = 0x8100;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
                    continue;
                tpacket_auxdata aux;
                std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                if (aux.tp_status & TP_STATUS_VLAN_VALID)
                    vlan = aux.tp_vlan_tci & 0x0fff;
                if (aux.tp_status & TP_STATUS_VLAN_TPID_VALID)
                    tpid = aux.tp_vlan_tpid;
            }
            // The frame as it was on the wire: a tag the receive path took into metadata is put back.
            Bytes f(buf, buf + len);
            if (vlan >= 0) {
                unsigned char tag[4] = {static_cast<unsigned char>(tpid >> 8), static_cast<unsigned char>(tpid),
                                        static_cast<unsigned char>(vlan >> 8), static_cast<unsigned char>(vlan)};
                f.insert(f.begin() + 12, tag, tag + 4);
            }
            size_t off = 12;
            std::string tags;
            for (int depth = 0; depth < 3 && f.size() >= off + 6; depth++) {
                unsigned short type = lbd_get_be16(&f[off]);
                if (type != 0x8100 && type != 0x88a8)
                    break;
                tags += (tags.empty() ? "" : ".") + std::string(type == 0x88a8 ? "ad" : "") +
                        std::to_string(lbd_get_be16(&f[off + 2]) & 0x0fff);
                off += 4;
            }
            if (f.size() < off + 2 || lbd_get_be16(&f[off]) != ETH_P_LBD)
                continue;
            std::string line = "cap " + names[i] + " len=" + std::to_string(f.size()) +
                               " vlan=" + (tags.empty() ? std::string("-") : tags) + " src=" + hex(&f[6], 6);
            const unsigned char *pl = &f[off + 2];
            if (f.size() >= off + 2 + sizeof(LBD_PACKET_DATA))
                line += " slot=" + std::to_string(lbd_get_be16(pl + 8)) + " hmac=" + hex(pl + 10, LBD_HMAC_LEN);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

// ---- netlink ---------------------------------------------------------------------------------------------

// The control socket, dying on what it cannot do.
struct Nl : lbdguest::ControlSocket {
    void open_unit()
    {
        const std::string failed = open();
        if (!failed.empty())
            die(failed);
    }

    void send_raw(const Bytes &b) const
    {
        if (int e = try_send_raw(b)) {
            errno = e;
            die("netlink send");
        }
    }

    void send_msg(unsigned type, const void *payload, unsigned len, unsigned pid) const
    {
        send_raw(message(type, payload, len, pid));
    }

    // nlmsgLen: the header's length field when it is to lie about the buffer (-1: the true length).
    static Bytes message(unsigned type, const void *payload, unsigned len, unsigned pid, long long nlmsgLen = -1)
    {
        Bytes b = lbdctl::encode_message(static_cast<std::uint16_t>(type), payload, len, {0, pid});
        if (nlmsgLen >= 0)
            lbdctl::set_message_length(b, static_cast<std::uint32_t>(nlmsgLen));
        return b;
    }
};

std::string describe(const Bytes &m)
{
    if (m.size() < 16)
        return "message len=" + std::to_string(m.size());
    const lbdctl::NlHeader h = lbdctl::NlHeader::read(m.data());
    std::string s = (h.type == LBD_NL_MSG_TYPE_LOOP_INFO ? "report" : "message");
    s += " len=" + std::to_string(m.size()) + " nlmsg_len=" + std::to_string(h.len) + " type=" + std::to_string(h.type);
    if (m.size() >= 20) {
        LBD_PORTS ports;
        std::memcpy(&ports, &m[16], sizeof ports);
        s += " tx=" + std::to_string(ports.txPortIndex) + " rx=" + std::to_string(ports.rxPortIndex);
    }
    return s;
}

// A report exactly as the module sends one: 20 bytes, nlmsg_len 20, type LOOP_INFO; its pair in *p.
bool exact_report(const Bytes &m, lbdctl::Report *p)
{
    const lbdctl::Decoded d = lbdctl::decode_report(m);
    *p = d.report;
    return d.status == lbdctl::DecodeStatus::ok && m.size() == 20 && lbdctl::NlHeader::read(m.data()).len == 20;
}

void table_payload(unsigned seed, const std::string &via, const std::vector<std::string> &names,
                   LBD_PKT_INFO table[LBD_PORT_NUM])
{
    if (names.size() != LBD_PORT_NUM)
        die("a table has five interfaces");
    std::memset(table, 0, sizeof(LBD_PKT_INFO) * LBD_PORT_NUM);
    unsigned idx = ifindex(via);
    for (unsigned s = 0; s < LBD_PORT_NUM; s++) {
        std::memcpy(table[s].ifname, names[s].c_str(), std::min<size_t>(names[s].size(), LBD_IFNAMSIZ));
        table[s].ifindex = static_cast<unsigned short>(idx);
        table[s].portIndex = static_cast<unsigned short>(s);
        token(seed, s, table[s].hmac);
    }
}

void mesh_payload(const std::string &ap, const std::string &sta, LDB_MESH_IFNAME *m)
{
    std::memset(m, 0, sizeof *m);
    std::memcpy(m->meshApName, ap.c_str(), std::min<size_t>(ap.size(), LBD_IFNAMSIZ));
    std::memcpy(m->meshStaName, sta.c_str(), std::min<size_t>(sta.size(), LBD_IFNAMSIZ));
}

Bytes unhex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return b;
}

void run_op(const Nl &nl, const std::string &op)
{
    size_t eq = op.find('=');
    std::string key = op.substr(0, eq), val = eq == std::string::npos ? "" : op.substr(eq + 1);
    if (key == "setup") {
        nl.send_msg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, nl.portid);
    } else if (key == "setup-pid") {
        nl.send_msg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, static_cast<unsigned>(num(val)));
    } else if (key == "mac") {
        unsigned char mac[6];
        parse_mac(val, mac);
        nl.send_msg(LBD_NL_MSG_TYPE_SET_AP_MAC, mac, 6, nl.portid);
    } else if (key == "table") {
        std::vector<std::string> f = split(val, ':');
        if (f.size() != 3)
            die("table=SEED:VIA:IF0,...,IF4");
        LBD_PKT_INFO t[LBD_PORT_NUM];
        table_payload(static_cast<unsigned>(num(f[0])), f[1], split(f[2], ','), t);
        nl.send_msg(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, t, sizeof t, nl.portid);
    } else if (key == "mesh") {
        std::vector<std::string> f = split(val, ',');
        if (f.size() != 2)
            die("mesh=AP,STA");
        LDB_MESH_IFNAME m;
        mesh_payload(f[0], f[1], &m);
        nl.send_msg(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, &m, sizeof m, nl.portid);
    } else if (key == "enable") {
        int e = static_cast<int>(num(val));
        nl.send_msg(LBD_NL_MSG_TYPE_ENABLE_LBD, &e, sizeof e, nl.portid);
    } else if (key == "send") {
        unsigned short s = static_cast<unsigned short>(num(val));
        nl.send_msg(LBD_NL_MSG_TYPE_SEND_PKT, &s, sizeof s, nl.portid);
    } else if (key == "raw") {
        nl.send_raw(unhex(val));
    } else if (key == "sleep") {
        usleep(static_cast<useconds_t>(num(val) * 1000));
    } else if (key == "wait") {
        double end = now_mono() + static_cast<double>(num(val));
        for (;;) {
            int left = static_cast<int>((end - now_mono()) * 1000);
            if (left <= 0)
                break;
            Bytes m = nl.recv_one(left);
            if (!m.empty()) {
                std::printf("%s\n", describe(m).c_str());
                std::fflush(stdout);
            }
        }
    } else {
        die("unknown op " + op);
    }
}

int cmd_nl(int argc, char **argv)
{
    int i = 0;
    if (argc >= 2 && std::strcmp(argv[0], "--user") == 0) {
        // Without CAP_NET_ADMIN from the start: the socket itself is opened unprivileged.
        uid_t uid = static_cast<uid_t>(num(argv[1]));
        if (setgid(uid) < 0 || setuid(uid) < 0)
            die("drop privileges");
        i = 2;
    }
    Nl nl;
    nl.open_unit();
    for (; i < argc; i++)
        run_op(nl, argv[i]);
    return 0;
}

// ---- rtnetlink: bridge port state and veth pairs -----------------------------------------------------------

void rtnl_request(Bytes &req)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        die("rtnetlink socket");
    nlmsghdr *h = reinterpret_cast<nlmsghdr *>(req.data());
    h->nlmsg_len = static_cast<unsigned>(req.size());
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        die("rtnetlink send");
    unsigned char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)))
        die("rtnetlink answer");
    nlmsgerr err;
    std::memcpy(&err, buf + sizeof(nlmsghdr), sizeof err);
    close(fd);
    if (err.error) {
        errno = -err.error;
        die("rtnetlink request refused");
    }
}

void put_attr(Bytes &b, unsigned short type, const void *data, size_t len)
{
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&a);
    b.insert(b.end(), p, p + sizeof a);
    const unsigned char *d = static_cast<const unsigned char *>(data);
    b.insert(b.end(), d, d + len);
    b.resize((b.size() + 3) & ~size_t{3}, 0);
}

size_t begin_nest(Bytes &b, unsigned short type)
{
    size_t at = b.size();
    put_attr(b, type, nullptr, 0);
    return at;
}

void end_nest(Bytes &b, size_t at)
{
    unsigned short len = static_cast<unsigned short>(b.size() - at);
    std::memcpy(&b[at], &len, sizeof len);
}

Bytes link_request(unsigned short type, unsigned short flags, unsigned char family, int index)
{
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    ifinfomsg ifi{};
    ifi.ifi_family = family;
    ifi.ifi_index = index;
    Bytes b(reinterpret_cast<unsigned char *>(&h), reinterpret_cast<unsigned char *>(&h) + sizeof h);
    b.insert(b.end(), reinterpret_cast<unsigned char *>(&ifi), reinterpret_cast<unsigned char *>(&ifi) + sizeof ifi);
    return b;
}

int cmd_portstate(int argc, char **argv)
{
    if (argc != 2)
        die("usage: portstate IF STATE");
    Bytes b = link_request(RTM_SETLINK, 0, AF_BRIDGE, static_cast<int>(ifindex(argv[0])));
    size_t nest = begin_nest(b, IFLA_PROTINFO | NLA_F_NESTED);
    unsigned char state = static_cast<unsigned char>(num(argv[1]));
    put_attr(b, IFLA_BRPORT_STATE, &state, 1);
    end_nest(b, nest);
    rtnl_request(b);
    return 0;
}

int cmd_veth(int argc, char **argv)
{
    if (argc != 2)
        die("usage: veth A B");
    Bytes b = link_request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, AF_UNSPEC, 0);
    put_attr(b, IFLA_IFNAME, argv[0], std::strlen(argv[0]) + 1);
    size_t linkinfo = begin_nest(b, IFLA_LINKINFO);
    put_attr(b, IFLA_INFO_KIND, "veth", 4);
    size_t data = begin_nest(b, IFLA_INFO_DATA);
    size_t peer = begin_nest(b, VETH_INFO_PEER);
    ifinfomsg ifi{};
    b.insert(b.end(), reinterpret_cast<unsigned char *>(&ifi), reinterpret_cast<unsigned char *>(&ifi) + sizeof ifi);
    put_attr(b, IFLA_IFNAME, argv[1], std::strlen(argv[1]) + 1);
    end_nest(b, peer);
    end_nest(b, data);
    end_nest(b, linkinfo);
    rtnl_request(b);
    return 0;
}

// ---- the configuration under fire -----------------------------------------------------------------------------

int cmd_stress(int argc, char **argv)
{
    if (argc < 3)
        die("usage: stress SECONDS VIA RX:SLOTS...");
    double end = now_mono() + static_cast<double>(num(argv[0]));
    std::string via = argv[1];
    std::set<std::pair<unsigned, unsigned>> allowed;
    for (int i = 2; i < argc; i++) {
        std::vector<std::string> f = split(argv[i], ':');
        if (f.size() != 2)
            die("bad RX:SLOTS " + std::string(argv[i]));
        for (char c : f[1])
            allowed.insert({static_cast<unsigned>(c - '0'), static_cast<unsigned>(num(f[0]))});
    }
    Nl nl;
    nl.open_unit();
    run_op(nl, "setup");
    const char *names = "lan0,lan1,lan2,lan3,lan4";
    const char *macs[2] = {"02:00:00:00:00:01", "02:00:00:00:00:02"};
    const char *meshes[2] = {"ra1,mst0", "ra9,mst1"};
    // For each pair, the earliest time its last report can have been sent: the last time the socket was
    // seen empty before it was read (a report that waited in the socket under load is read late).
    std::map<std::pair<unsigned, unsigned>, double> last;
    double drained = now_real();
    unsigned long writes = 0, sends = 0, reports = 0, wrong = 0, twice = 0;
    for (unsigned long it = 0; now_mono() < end; it++) {
        run_op(nl, std::string("table=") + (it % 2 ? "2" : "1") + ":" + via + ":" + names);
        run_op(nl, std::string("mac=") + macs[(it / 2) % 2]);
        run_op(nl, std::string("mesh=") + meshes[it % 2]);
        run_op(nl, std::string("enable=") + (it % 4 == 3 ? "0" : "1"));
        writes += 4;
        if (it % 8 == 0) {
            run_op(nl, "send=2");
            sends++;
        }
        for (;;) {
            double before = now_real();
            Bytes m = nl.recv_one(0);
            if (m.empty()) {
                drained = before;
                break;
            }
            double t = now_real();
            reports++;
            lbdctl::Report p;
            if (!exact_report(m, &p) || !allowed.count({p.txPortIndex, p.rxPortIndex})) {
                wrong++;
                std::printf("wrong %s\n", describe(m).c_str());
                continue;
            }
            std::pair<unsigned, unsigned> key{std::min(p.txPortIndex, p.rxPortIndex),
                                              std::max(p.txPortIndex, p.rxPortIndex)};
            auto seen = last.find(key);
            // Stamps are whole seconds taken when the hook decides, so two reports of a pair can be as close
            // as INTERVAL - 1 s. Twice: even the longest time between the two sends that the reads allow is
            // shorter. A race gives two reports milliseconds apart.
            if (seen != last.end() && t - seen->second < LBD_REPORT_INTERVAL - 1) {
                twice++;
                std::printf("twice %s at most %.3f s after the last\n", describe(m).c_str(), t - seen->second);
            }
            last[key] = drained;
        }
    }
    std::printf("stress writes=%lu sends=%lu reports=%lu pairs=%zu wrong=%lu twice=%lu\n", writes, sends, reports,
                last.size(), wrong, twice);
    return wrong || twice || reports == 0 ? 1 : 0;
}

// The daemon during a real storm. For SECONDS it rewrites the configuration round after round (slots 0, 1
// and 3 trade interfaces, the mesh AP moves between ra1 and ra0, MAC and flag are written again, detection
// is off for a moment every eighth round) and sends a probe of slot 2 or 4 every 5 s, each of which joins the
// storm; it reads every report meanwhile. Each must be the pair {2, 4}, whichever way round. Stamps are
// whole seconds, so two reports of the pair are sent at least INTERVAL - 1 s apart ("twice" otherwise); and
// as frames of the pair cross the loop all the time, never a whole interval more than that ("missed"),
// from the first send to the end. A report is sent between the last time the socket was seen empty and its
// read: each check fails only on what every send time within those bounds breaks. Every request must go
// through; the slowest one is printed.
int cmd_storm(int argc, char **argv)
{
    if (argc != 2)
        die("usage: storm SECONDS VIA");
    const double start = now_mono(), end = start + static_cast<double>(num(argv[0]));
    const std::string via = argv[1];
    const char *tables[2] = {"lan0,lan1,lan2,lan3,lan4", "lan3,lan0,lan2,lan1,lan4"};
    const char *meshes[2] = {"ra1,mst0", "ra0,mst0"};
    Nl nl;
    nl.open_unit();
    unsigned long requests = 0, sends = 0, reports = 0, wrong = 0, twice = 0, missed = 0;
    double slowest = 0, nextSend = start;
    double drained = start;                    // the socket was last seen empty then
    double lastAfter = start, lastBy = start;  // the last report was sent within [lastAfter, lastBy]
    unsigned slot = 2;
    auto request = [&](const std::string &op) {
        double t = now_mono();
        run_op(nl, op);
        slowest = std::max(slowest, now_mono() - t);
        requests++;
    };
    auto read_reports = [&](double until) {
        for (;;) {
            double before = now_mono();
            int ms = static_cast<int>((until - before) * 1000);
            Bytes m = nl.recv_one(ms > 0 ? ms : 0);
            if (m.empty()) {
                drained = before;
                return;
            }
            double t = now_mono();
            reports++;
            lbdctl::Report p;
            if (!exact_report(m, &p) || std::min(p.txPortIndex, p.rxPortIndex) != 2 ||
                std::max(p.txPortIndex, p.rxPortIndex) != 4) {
                wrong++;
                std::printf("wrong %s\n", describe(m).c_str());
                continue;
            }
            if (reports > 1 && t - lastAfter < LBD_REPORT_INTERVAL - 1) {
                twice++;
                std::printf("twice %s at most %.3f s after the last\n", describe(m).c_str(), t - lastAfter);
            }
            if (drained - lastBy >= 2 * LBD_REPORT_INTERVAL) {
                missed++;
                std::printf("missed: %s at least %.3f s after the last\n", describe(m).c_str(), drained - lastBy);
            }
            lastAfter = drained;
            lastBy = t;
        }
    };
    request("setup");
    for (unsigned long it = 0; now_mono() < end; it++) {
        request("table=1:" + via + ":" + tables[it % 2]);
        request(std::string("mesh=") + meshes[(it / 2) % 2]);
        request("mac=02:00:00:00:00:01");
        if (it % 8 == 7)
            request("enable=0");
        request("enable=1");
        if (now_mono() >= nextSend) {
            request("send=" + std::to_string(slot));
            slot = 6 - slot;
            sends++;
            nextSend += 5;
        }
        read_reports(std::min(end, now_mono() + 0.2));
    }
    read_reports(now_mono());
    if (drained - lastBy >= 2 * LBD_REPORT_INTERVAL) {
        missed++;
        std::printf("missed: no report in the last %.3f s\n", drained - lastBy);
    }
    std::printf(
        "storm seconds=%.0f requests=%lu sends=%lu reports=%lu wrong=%lu twice=%lu missed=%lu slowest_request_ms=%.0f\n",
        now_mono() - start, requests, sends, reports, wrong, twice, missed, slowest * 1000);
    return wrong || twice || missed || reports == 0 ? 1 : 0;
}

// A third socket must not be able to point reports at another socket. Prints the line it must log.
int cmd_spoof(int argc, char **)
{
    if (argc != 0)
        die("usage: spoof");
    Nl daemon, victim, attacker;
    daemon.open_unit();
    victim.open_unit();
    attacker.open_unit();
    run_op(daemon, "setup");
    attacker.send_msg(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, victim.portid);
    std::printf("expect lbd_cap_nl_handle|error user pid(%d), not the sender's port id(%d)\n",
                static_cast<int>(victim.portid), static_cast<int>(attacker.portid));
    run_op(daemon, "send=2");
    int toDaemon = 0, toVictim = 0;
    for (double end = now_mono() + 2; now_mono() < end;) {
        if (!daemon.recv_one(100).empty())
            toDaemon++;
        if (!victim.recv_one(0).empty())
            toVictim++;
    }
    std::printf("spoof daemon=%d victim=%d\n", toDaemon, toVictim);
    return 0;
}

// Malformed buffers, each with the line it must log (or none). Repeated `rounds` times.
int cmd_barrage(int argc, char **argv)
{
    unsigned rounds = argc >= 1 ? static_cast<unsigned>(num(argv[0])) : 1;
    Nl nl;
    nl.open_unit();
    struct Case {
        Bytes buf;
        std::string expect;  // the text after the arrow; empty = silent
    };
    std::vector<Case> cases;
    for (unsigned n = 0; n < 16; n++)  // shorter than a header
        cases.push_back({Bytes(n, 0x5a), ""});
    for (long len : {0L, 8L, 15L})  // nlmsg_len below the header
        cases.push_back({Nl::message(LBD_NL_MSG_TYPE_ENABLE_LBD, "\0\0\0\0", 4, nl.portid, len), ""});
    for (long long len : {21LL, 200LL, 0xffffffffLL})  // nlmsg_len past the buffer
        cases.push_back({Nl::message(LBD_NL_MSG_TYPE_ENABLE_LBD, "\0\0\0\0", 4, nl.portid, len), ""});
    for (unsigned type : {4u, 7u, 9u, 100u, 0x7fffu, 0xffffu})
        cases.push_back({Nl::message(type, nullptr, 0, nl.portid), "error nl msg type(" + std::to_string(type) + ")"});
    struct Need {
        unsigned type, payload;
    } needs[] = {{1, 6}, {2, 180}, {3, 2}, {5, 4}, {6, 32}};
    for (const Need &n : needs) {
        Bytes zeros(n.payload, 0);
        // One byte short, and no payload at all; and a long buffer whose header claims too little.
        for (unsigned have : {n.payload - 1, 0u})
            cases.push_back(
                {Nl::message(n.type, zeros.data(), have, nl.portid),
                 "error nl msg len(" + std::to_string(16 + have) + ") for type(" + std::to_string(n.type) + ")"});
        cases.push_back(
            {Nl::message(n.type, zeros.data(), n.payload, nl.portid, 16 + n.payload - 1),
             "error nl msg len(" + std::to_string(16 + n.payload - 1) + ") for type(" + std::to_string(n.type) + ")"});
    }
    for (unsigned slot : {5u, 6u, 0x100u, 0xffffu}) {
        unsigned short s = static_cast<unsigned short>(slot);
        cases.push_back({Nl::message(LBD_NL_MSG_TYPE_SEND_PKT, &s, 2, nl.portid), "portIndex:" + std::to_string(slot)});
    }
    {
        // Two messages in one buffer: only the first counts (the second would disable detection).
        unsigned short s = 7;
        int off = 0;
        Bytes b = Nl::message(LBD_NL_MSG_TYPE_SEND_PKT, &s, 2, nl.portid, 20);
        b.resize(20, 0);
        Bytes second = Nl::message(LBD_NL_MSG_TYPE_ENABLE_LBD, &off, 4, nl.portid);
        b.insert(b.end(), second.begin(), second.end());
        cases.push_back({b, "portIndex:7"});
    }
    // Random bytes whose header length is out of range: silent whatever else they hold.
    unsigned seed = 12345;
    for (int i = 0; i < 64; i++) {
        Bytes b(16 + (i * 7) % 200);
        for (auto &c : b)
            c = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
        unsigned bad =
            i % 2 ? static_cast<unsigned>(b.size()) + 1 + static_cast<unsigned>(i) : static_cast<unsigned>(i % 16);
        std::memcpy(b.data(), &bad, sizeof bad);
        cases.push_back({b, ""});
    }
    unsigned long sent = 0, refused = 0;
    for (unsigned r = 0; r < rounds; r++)
        for (const Case &c : cases) {
            // The socket layer itself may refuse a buffer too short to be a message; that one never
            // reaches the module. Anything longer must go through.
            if (int e = nl.try_send_raw(c.buf)) {
                if (c.buf.size() >= LBD_NLMSG_HDRLEN) {
                    errno = e;
                    die("netlink send of a " + std::to_string(c.buf.size()) + "-byte buffer");
                }
                refused++;
                continue;
            }
            sent++;
            if (!c.expect.empty())
                std::printf("expect lbd_cap_nl_handle|%s\n", c.expect.c_str());
        }
    std::printf("barrage messages=%lu refused_by_socket=%lu\n", sent, refused);
    return 0;
}

// ---- a tap whose frames arrive in page fragments ----------------------------------------------------------------

// The tap NAME in IFF_NAPI_FRAGS mode: what it is written is handed to the receive path as a buffer whose
// head holds the first part and whose page fragments hold the rest. Exits 3 when the kernel lacks the mode.
int tap_open(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die("open /dev/net/tun");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_NAPI | IFF_NAPI_FRAGS;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        if (errno == EINVAL) {
            std::printf("tap: this kernel has no IFF_NAPI_FRAGS\n");
            std::exit(3);
        }
        die("TUNSETIFF " + name);
    }
    return fd;
}

int cmd_tap(int argc, char **argv)
{
    if (argc != 1 && !(argc == 2 && std::strcmp(argv[1], "off") == 0))
        die("usage: tap NAME [off]");
    int fd = tap_open(argv[0]);
    if (ioctl(fd, TUNSETPERSIST, argc == 1 ? 1 : 0) < 0)
        die("TUNSETPERSIST");
    close(fd);
    return 0;
}

int cmd_tapsend(int argc, char **argv)
{
    if (argc != 4)
        die("usage: tapsend NAME COUNT FRAME PARTS");
    std::string name = argv[0];
    Bytes f = parse_frame(argv[2]);
    std::vector<iovec> iov;
    size_t at = 0;
    for (const std::string &p : split(argv[3], ',')) {
        size_t n = std::min<size_t>(num(p), f.size() - at);
        if (n == 0)
            die("a part of 0 bytes, or parts beyond the frame: " + std::string(argv[3]));
        iov.push_back({&f[at], n});
        at += n;
    }
    if (at < f.size())
        iov.push_back({&f[at], f.size() - at});
    int fd = tap_open(name);
    // Attaching brings the carrier up; the bridge takes the port to forwarding once it hears of it.
    std::string state = "/sys/class/net/" + name + "/brport/state";
    for (double end = now_mono() + 5;;) {
        char c = 0;
        int sf = open(state.c_str(), O_RDONLY);
        if (sf >= 0) {
            if (read(sf, &c, 1) != 1)
                c = 0;
            close(sf);
        }
        if (c == '3')
            break;
        if (now_mono() > end)
            die(name + " does not forward on its bridge");
        usleep(20000);
    }
    for (unsigned long i = num(argv[1]); i > 0; i--)
        if (writev(fd, iov.data(), static_cast<int>(iov.size())) != static_cast<ssize_t>(f.size()))
            die("write to " + name);
    close(fd);
    return 0;
}

int cmd_insmod(int argc, char **argv)
{
    if (argc != 1)
        die("usage: insmod FILE");
    int fd = open(argv[0], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(std::string("open ") + argv[0]);
    if (syscall(SYS_finit_module, fd, "", 0) != 0) {
        std::printf("insmod %s: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    return 0;
}

int cmd_nocap(int argc, char **argv)
{
    if (argc < 2)
        die("usage: nocap CAP[,CAP] PROGRAM ARG...");
    for (const std::string &name : split(argv[0], ',')) {
        int cap = name == "net_admin" ? CAP_NET_ADMIN : name == "net_raw" ? CAP_NET_RAW : -1;
        if (cap < 0)
            die("unknown capability " + name);
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            die("drop " + name + " from the bounding set");
    }
    execvp(argv[1], argv + 1);
    die(std::string("exec ") + argv[1]);
}

int cmd_clock(int argc, char **argv)
{
    if (argc != 3)
        die("usage: clock STEP MS SECONDS");
    const long step = static_cast<long>(num(argv[0]));
    const useconds_t pause = static_cast<useconds_t>(num(argv[1]) * 1000);
    const double end = now_mono() + static_cast<double>(num(argv[2]));
    const char *stop = std::getenv("LBDVM_STOP");
    unsigned long steps = 0;
    while (now_mono() < end && !(stop && access(stop, F_OK) == 0)) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += step;
        if (clock_settime(CLOCK_REALTIME, &ts) != 0)
            die("clock_settime");
        steps++;
        usleep(pause);
    }
    std::printf("clock steps=%lu\n", steps);
    return 0;
}

int cmd_kick(int argc, char **argv)
{
    if (argc != 1)
        die("usage: kick MS");
    const useconds_t pause = static_cast<useconds_t>(num(argv[0]) * 1000);
    for (;;) {
        timex t{};
        t.modes = ADJ_SETOFFSET | ADJ_NANO;
        if (adjtimex(&t) < 0)
            die("adjtimex");
        usleep(pause);
    }
}

int cmd_churn(int argc, char **argv)
{
    if (argc != 3)
        die("usage: churn SECONDS MS SLOT");
    const double end = now_mono() + static_cast<double>(num(argv[0]));
    const useconds_t pause = static_cast<useconds_t>(num(argv[1]) * 1000);
    const unsigned short slot = static_cast<unsigned short>(num(argv[2]));
    const char *stop = std::getenv("LBDVM_STOP");
    unsigned long sessions = 0, absent = 0, refused = 0, reports = 0, other = 0;
    while (now_mono() < end && !(stop && access(stop, F_OK) == 0)) {
        lbdguest::ControlSocket nl;
        if (!nl.open().empty()) {
            // No control unit while the module is out (socket() fails), or a bind that lost a race with
            // the unload: counted, and tried again after the pause.
            absent++;
        } else {
            sessions++;
            if (nl.try_send(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, nl.portid) ||
                nl.try_send(LBD_NL_MSG_TYPE_SEND_PKT, &slot, sizeof slot, nl.portid))
                refused++;  // the module went away between open and send
            for (Bytes m = nl.recv_one(0); !m.empty(); m = nl.recv_one(0)) {
                lbdctl::Report r;
                if (exact_report(m, &r))
                    reports++;
                else
                    other++;
            }
        }
        if (nl.fd >= 0)
            close(nl.fd);
        usleep(pause);
    }
    std::printf("churn slot=%u sessions=%lu absent=%lu refused=%lu reports=%lu other=%lu\n", slot, sessions, absent,
                refused, reports, other);
    return other ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: lbdvm nl|cap|inject|flood|token|portstate|veth|stress|storm|spoof|barrage|insmod|nocap|clock|churn|tap|tapsend ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    int n = argc - 2;
    char **a = argv + 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cmd == "nl")
        return cmd_nl(n, a);
    if (cmd == "cap")
        return cmd_cap(n, a);
    if (cmd == "inject")
        return cmd_inject(n, a);
    if (cmd == "flood")
        return cmd_flood(n, a);
    if (cmd == "portstate")
        return cmd_portstate(n, a);
    if (cmd == "veth")
        return cmd_veth(n, a);
    if (cmd == "stress")
        return cmd_stress(n, a);
    if (cmd == "storm")
        return cmd_storm(n, a);
    if (cmd == "spoof")
        return cmd_spoof(n, a);
    if (cmd == "barrage")
        return cmd_barrage(n, a);
    if (cmd == "insmod")
        return cmd_insmod(n, a);
    if (cmd == "nocap")
        return cmd_nocap(n, a);
    if (cmd == "clock")
        return cmd_clock(n, a);
    if (cmd == "kick")
        return cmd_kick(n, a);
    if (cmd == "churn")
        return cmd_churn(n, a);
    if (cmd == "tap")
        return cmd_tap(n, a);
    if (cmd == "tapsend")
        return cmd_tapsend(n, a);
    if (cmd == "token" && n == 2) {
        unsigned char t[LBD_HMAC_LEN];
        token(static_cast<unsigned>(num(a[0])), static_cast<unsigned>(num(a[1])), t);
        std::printf("%s\n", hex(t, sizeof t).c_str());
        return 0;
    }
    std::fprintf(stderr, "lbdvm: unknown command %s\n", cmd.c_str());
    return 2;
}
