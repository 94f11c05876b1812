// SPDX-License-Identifier: GPL-2.0-only
// What the module's unit tests share: netlink messages as a daemon writes them, the module's log lines
// checked exactly, probe frames written out byte by byte, and a fixture that loads the module in the
// hosted kernel with a daemon socket open.
#ifndef LBD_UNIT_H
#define LBD_UNIT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network.h"
#include "lbd_core.h"
#include "lbd_module.h"
#include "protocol.h"

namespace lbdtest {

using hk::Bytes;

// ---- netlink messages ------------------------------------------------------------------------------------

// One message as a daemon writes it (lbdctl's encoder: the header in host order, then the payload), from
// the socket with port id `pid`. nlmsg_len is 16 + the payload unless given.
inline Bytes nlmsg(std::uint16_t type, const void *payload, std::size_t len, std::uint32_t pid, long long nlmsgLen = -1)
{
    Bytes m = lbdctl::encode_message(type, payload, len, lbdctl::Header{0, pid});
    if (nlmsgLen >= 0)
        lbdctl::set_message_length(m, static_cast<std::uint32_t>(nlmsgLen));
    return m;
}

inline Bytes nlmsg(std::uint16_t type, const Bytes &payload, std::uint32_t pid, long long nlmsgLen = -1)
{
    return nlmsg(type, payload.data(), payload.size(), pid, nlmsgLen);
}

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename T> Bytes bytes_of(const T &v)
{
    const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(&v);
    return Bytes(p, p + sizeof v);
}

// ---- the log ---------------------------------------------------------------------------------------------

// One of the module's lines: "<lbd_core>[error]" function "(): " line "  -> " text "\r\n", with the line
// any decimal number.
struct Line {
    std::string function;
    std::string text;
};

inline testing::AssertionResult is_line(const std::string &got, const Line &want)
{
    const std::string head = "<lbd_core>[error]" + want.function + "(): ";
    const std::string tail = "  -> " + want.text + "\r\n";
    bool ok = got.size() > head.size() + tail.size() && got.compare(0, head.size(), head) == 0 &&
              got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) {
        const std::string number = got.substr(head.size(), got.size() - head.size() - tail.size());
        for (char c : number)
            ok = ok && std::isdigit(static_cast<unsigned char>(c));
        ok = ok && number[0] != '0';
    }
    if (ok)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "log line \"" << testing::PrintToString(got) << "\" is not " << want.function
                                       << "(): <line>  -> " << want.text;
}

// The whole log since it was last cleared is exactly these lines, in order.
inline testing::AssertionResult log_is(const std::vector<Line> &want)
{
    const std::vector<std::string> got = hk::log();
    testing::AssertionResult r = testing::AssertionSuccess();
    if (got.size() != want.size()) {
        r = testing::AssertionFailure() << "log has " << got.size() << " lines, expected " << want.size() << ":";
        for (const std::string &l : got)
            r << "\n  " << testing::PrintToString(l);
        return r;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        testing::AssertionResult one = is_line(got[i], want[i]);
        if (!one)
            return testing::AssertionFailure() << "line " << i << ": " << one.message();
    }
    return r;
}

// ---- probe frames, written out as on the wire -------------------------------------------------------------

struct Mac {
    std::uint8_t b[6];
};

// An untagged probe (vlan < 0) or a tagged one, byte by byte: broadcast, source, [0x8100, tci], 0x9900,
// then the payload: reserved 0, devMac, slot big-endian, token.
inline Bytes probe(const Mac &src, std::uint16_t slot, const std::uint8_t *token, int tci = -1)
{
    Bytes f;
    for (int i = 0; i < 6; ++i)
        f.push_back(0xFF);
    f.insert(f.end(), src.b, src.b + 6);
    if (tci >= 0) {
        f.push_back(0x81);
        f.push_back(0x00);
        f.push_back(static_cast<std::uint8_t>(tci >> 8));
        f.push_back(static_cast<std::uint8_t>(tci));
    }
    f.push_back(0x99);
    f.push_back(0x00);
    f.push_back(0x00);
    f.push_back(0x00);
    f.insert(f.end(), src.b, src.b + 6);
    f.push_back(static_cast<std::uint8_t>(slot >> 8));
    f.push_back(static_cast<std::uint8_t>(slot));
    f.insert(f.end(), token, token + LBD_HMAC_LEN);
    return f;
}

// ---- a configuration ----------------------------------------------------------------------------------------

const Mac kMac = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};

// Five records: slot n is named names[n], sends on ifindex[n], has portIndex n and a token whose bytes
// differ from every other slot's.
inline std::vector<LBD_PKT_INFO> table(const std::vector<std::string> &names, const std::vector<int> &ifindex)
{
    std::vector<LBD_PKT_INFO> t(LBD_PORT_NUM);
    std::memset(t.data(), 0, sizeof(LBD_PKT_INFO) * LBD_PORT_NUM);
    for (unsigned short slot = 0; slot < LBD_PORT_NUM; ++slot) {
        if (slot < names.size())
            std::memcpy(t[slot].ifname, names[slot].data(), std::min<std::size_t>(names[slot].size(), LBD_IFNAMSIZ));
        t[slot].ifindex = static_cast<unsigned short>(slot < ifindex.size() ? ifindex[slot] : 0);
        t[slot].portIndex = slot;
        for (unsigned i = 0; i < LBD_HMAC_LEN; ++i)
            t[slot].hmac[i] = static_cast<std::uint8_t>(0x40 + slot * LBD_HMAC_LEN + i);
    }
    return t;
}

inline Bytes table_bytes(const std::vector<LBD_PKT_INFO> &t)
{
    const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(t.data());
    return Bytes(p, p + sizeof(LBD_PKT_INFO) * t.size());
}

// ---- the module's state, where nothing a kernel shows tells it ------------------------------------------------

struct Snapshot {
    Bytes pktInfo, ourMac, mesh;
    int enable;
    unsigned int userPid;
    std::vector<unsigned long> stamps;

    static Snapshot take()
    {
        lbd_state_view v = hk::state();
        Snapshot s;
        const std::uint8_t *p = static_cast<const std::uint8_t *>(v.pktInfo);
        s.pktInfo.assign(p, p + sizeof(LBD_PKT_INFO) * LBD_PORT_NUM);
        s.ourMac.assign(v.ourMac, v.ourMac + LBD_MAC_LEN);
        p = static_cast<const std::uint8_t *>(v.meshIfname);
        s.mesh.assign(p, p + sizeof(LDB_MESH_IFNAME));
        s.enable = *v.lbdEnable;
        s.userPid = *v.lbdUserPid;
        s.stamps.assign(v.timestamp, v.timestamp + LBD_PORT_NUM * LBD_PORT_NUM);
        return s;
    }
    bool operator==(const Snapshot &o) const
    {
        return pktInfo == o.pktInfo && ourMac == o.ourMac && mesh == o.mesh && enable == o.enable &&
               userPid == o.userPid && stamps == o.stamps;
    }
};

inline const LBD_PKT_INFO *state_table() { return static_cast<const LBD_PKT_INFO *>(hk::state().pktInfo); }
inline const LDB_MESH_IFNAME *state_mesh() { return static_cast<const LDB_MESH_IFNAME *>(hk::state().meshIfname); }
inline unsigned long stamp(unsigned tx, unsigned rx) { return hk::state().timestamp[tx * LBD_PORT_NUM + rx]; }

// ---- loop reports ---------------------------------------------------------------------------------------------

// The reports queued on a daemon socket, each checked to be the module's 20-byte LOOP_INFO message.
inline std::vector<LBD_PORTS> take_reports(int sock)
{
    std::vector<LBD_PORTS> out;
    hk::NlMessage m;
    while (hk::nl_recv(sock, &m)) {
        EXPECT_EQ(20u, m.bytes.size());
        if (m.bytes.size() != 20)
            continue;
        std::uint32_t len, seq, pid;
        std::uint16_t type, flags;
        std::memcpy(&len, &m.bytes[0], 4);
        std::memcpy(&type, &m.bytes[4], 2);
        std::memcpy(&flags, &m.bytes[6], 2);
        std::memcpy(&seq, &m.bytes[8], 4);
        std::memcpy(&pid, &m.bytes[12], 4);
        EXPECT_EQ(20u, len);
        EXPECT_EQ(LBD_NL_MSG_TYPE_LOOP_INFO, type);
        EXPECT_EQ(0u, flags);
        EXPECT_EQ(0u, seq);
        EXPECT_EQ(0u, pid);
        EXPECT_EQ(0u, m.senderPortid);
        EXPECT_EQ(0u, m.dstGroup);
        LBD_PORTS p;
        std::memcpy(&p, &m.bytes[16], 4);
        out.push_back(p);
    }
    return out;
}

// ---- the fixture ------------------------------------------------------------------------------------------------

// A fresh kernel with the module loaded and one daemon socket open on the control unit.
class ModuleTest : public testing::Test {
protected:
    void SetUp() override
    {
        hk::reset();
        ASSERT_EQ(0, hk::load());
        daemon_ = hk::nl_open(NETLINK_LBD_CAP);
        ASSERT_GT(daemon_, 0);
    }

    void TearDown() override { hk::reset(); }

    std::uint32_t pid() const { return hk::nl_portid(daemon_); }

    // Sends one buffer from a socket and checks the netlink layer took it whole.
    void send_buffer(const Bytes &buffer, int sock = 0)
    {
        ASSERT_EQ(static_cast<int>(buffer.size()), hk::nl_send(sock ? sock : daemon_, buffer));
    }

    void send(LBD_CAP_NL_MSG_TYPE type, const Bytes &payload = {}, int sock = 0)
    {
        send_buffer(nlmsg(static_cast<std::uint16_t>(type), payload, hk::nl_portid(sock ? sock : daemon_)), sock);
    }

    void register_daemon() { send(LBD_NL_MSG_TYPE_SET_UP); }
    void set_mac(const Mac &mac) { send(LBD_NL_MSG_TYPE_SET_AP_MAC, Bytes(mac.b, mac.b + 6)); }
    void set_table(const std::vector<LBD_PKT_INFO> &t) { send(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table_bytes(t)); }
    void set_enable(int on) { send(LBD_NL_MSG_TYPE_ENABLE_LBD, bytes_of(on)); }
    void send_pkt(std::uint16_t slot) { send(LBD_NL_MSG_TYPE_SEND_PKT, bytes_of(slot)); }
    void set_mesh(const std::string &ap, const std::string &sta)
    {
        Bytes p(32, 0);
        std::memcpy(&p[0], ap.data(), std::min<std::size_t>(ap.size(), 16));
        std::memcpy(&p[16], sta.data(), std::min<std::size_t>(sta.size(), 16));
        send(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, p);
    }

    int daemon_ = 0;
};

}  // namespace lbdtest

#endif  // LBD_UNIT_H
