// SPDX-License-Identifier: GPL-2.0-only
/*
 * The fuzzers' own model of the module: what the control handler must store, what a probe is, which port a
 * name maps to, which interface is plain wireless. Written from the protocol, not from lbd_core.cpp, so that
 * a fuzzer compares the module against a second, independent reading of the same rules.
 *
 * Every check aborts with a message on stderr: libFuzzer then keeps the input as a crash artifact.
 */
#ifndef LBD_FUZZ_MODEL_H
#define LBD_FUZZ_MODEL_H

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network.h"
#include "lbd_core.h"

namespace fz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("fuzz invariant violated: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fputs("kernel log:\n", stderr);
    for (const std::string &line : hk::log())
        std::fprintf(stderr, "  %s", line.c_str());
    std::abort();
}

#define FZ_CHECK(cond, ...)                                                                                            \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::fz::fail(__VA_ARGS__);                                                                                   \
    } while (0)

/* Reads the fuzz input front to back; past its end every read gives zeros. */
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (static_cast<std::uint32_t>(u16()) << 16)); }
    /* n bytes, zero-filled past the end. */
    void fill(void *dst, std::size_t n)
    {
        std::uint8_t *p = static_cast<std::uint8_t *>(dst);
        for (std::size_t i = 0; i < n; i++)
            p[i] = u8();
    }
    /* Up to n bytes: as many as are left. */
    Bytes take(std::size_t n)
    {
        std::size_t k = n < left() ? n : left();
        Bytes b(data_ + pos_, data_ + pos_ + k);
        pos_ += k;
        return b;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

/* ---- the state the module keeps, as a value ------------------------------------------------------------ */

struct State {
    LBD_PKT_INFO table[LBD_PORT_NUM];
    std::uint8_t mac[LBD_MAC_LEN];
    std::int32_t enable;
    std::uint32_t userPid;
    LDB_MESH_IFNAME mesh;
    unsigned long stamps[LBD_PORT_NUM][LBD_PORT_NUM];
    const void *nlSock;
    unsigned long counts[LBD_CNT_NUM]; /* the counters, summed over the CPUs (lbd_counters.h) */
};

inline State zero_state()
{
    State s;
    std::memset(&s, 0, sizeof s);
    return s;
}

/* The module's state through the loader's view (a test-only read: nothing a kernel shows tells it). */
inline State read_state()
{
    lbd_state_view v = hk::state();
    State s = zero_state();
    std::memcpy(s.table, v.pktInfo, sizeof s.table);
    std::memcpy(s.mac, v.ourMac, sizeof s.mac);
    s.enable = *v.lbdEnable;
    s.userPid = *v.lbdUserPid;
    std::memcpy(&s.mesh, v.meshIfname, sizeof s.mesh);
    std::memcpy(s.stamps, v.timestamp, sizeof s.stamps);
    s.nlSock = *v.capNlfd;
    std::vector<unsigned long> counts = hk::counters();
    std::copy(counts.begin(), counts.end(), s.counts);
    return s;
}

inline std::string hex(const void *p, std::size_t n)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const std::uint8_t *>(p)[i]);
        out += buf;
    }
    return out;
}

/* Aborts, naming the first field that differs, unless the module's state is exactly `want`. */
inline void expect_state(const State &want, const char *what)
{
    State got = read_state();
    if (std::memcmp(got.table, want.table, sizeof got.table) != 0)
        fail("%s: port table\n  got  %s\n  want %s", what, hex(got.table, sizeof got.table).c_str(),
             hex(want.table, sizeof want.table).c_str());
    if (std::memcmp(got.mac, want.mac, sizeof got.mac) != 0)
        fail("%s: MAC got %s want %s", what, hex(got.mac, 6).c_str(), hex(want.mac, 6).c_str());
    if (got.enable != want.enable)
        fail("%s: enable got %d want %d", what, got.enable, want.enable);
    if (got.userPid != want.userPid)
        fail("%s: user pid got %u want %u", what, got.userPid, want.userPid);
    if (std::memcmp(&got.mesh, &want.mesh, sizeof got.mesh) != 0)
        fail("%s: mesh names got %s want %s", what, hex(&got.mesh, 32).c_str(), hex(&want.mesh, 32).c_str());
    for (int i = 0; i < LBD_PORT_NUM; i++)
        for (int j = 0; j < LBD_PORT_NUM; j++)
            if (got.stamps[i][j] != want.stamps[i][j])
                fail("%s: stamp [%d][%d] got %lu want %lu", what, i, j, got.stamps[i][j], want.stamps[i][j]);
    if (got.nlSock != want.nlSock)
        fail("%s: control socket changed", what);
    for (unsigned c = 0; c < LBD_CNT_NUM; c++)
        if (got.counts[c] != want.counts[c])
            fail("%s: counter %s got %lu want %lu", what, hk::counter_names()[c].c_str(), got.counts[c],
                 want.counts[c]);
}

/* ---- names and classes ---------------------------------------------------------------------------------- */

/* strncmp(a, b, 16) == 0, with b a 16-byte field that need not end in NUL. */
inline bool name_equal(const std::string &a, const char *field)
{
    for (std::size_t i = 0; i < LBD_IFNAMSIZ; i++) {
        char ca = i < a.size() ? a[i] : '\0';
        if (ca != field[i])
            return false;
        if (ca == '\0')
            return true;
    }
    return true;
}

/* The port a device name maps to: the portIndex of the first record naming it; 0xFFFF for none or for no
 * device (`present` false). */
inline std::uint16_t lookup_port(const State &s, bool present, const std::string &name)
{
    if (!present)
        return LBD_NO_PORT;
    for (int slot = 0; slot < LBD_PORT_NUM; slot++)
        if (name_equal(name, s.table[slot].ifname))
            return s.table[slot].portIndex;
    return LBD_NO_PORT;
}

/* A plain wireless interface: its name begins with 'r' and is not the mesh access point's. */
inline bool plain_wireless(const State &s, bool present, const std::string &name)
{
    return present && !name.empty() && name[0] == 'r' && !name_equal(name, s.mesh.meshApName);
}

/* A name as stored from a 16-byte field of a mesh-name message: at most 15 characters, up to a NUL. */
inline void store_name(char *dst, const std::uint8_t *src)
{
    std::memset(dst, 0, LBD_IFNAMSIZ);
    for (int i = 0; i < LBD_IFNAMSIZ - 1 && src[i] != 0; i++)
        dst[i] = static_cast<char>(src[i]);
}

/* ---- frames ------------------------------------------------------------------------------------------------ */

inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

/* The bytes after the 14-byte Ethernet header that a hook's view of a frame of `size` bytes holds: all of
 * them, however the buffer holds them (linear or in fragments), up to a tagged probe's 44 bytes. */
inline std::size_t readable_after_header(std::size_t size)
{
    if (size < LBD_ETH_HLEN)
        return 0;
    return std::min<std::size_t>(size, LBDK_FRAME_MAX) - LBD_ETH_HLEN;
}

/* The EtherType after at most one 802.1Q tag; 0 when there is no header or the tag's inner type is not
 * readable. `*hdr` gets 14 or 18. */
inline std::uint16_t inner_ethertype(const Bytes &f, std::size_t readable, std::size_t *hdr)
{
    *hdr = LBD_ETH_HLEN;
    if (f.size() < LBD_ETH_HLEN)
        return 0;
    std::uint16_t t = be16(&f[12]);
    if (t != LBD_ETH_P_8021Q)
        return t;
    if (readable < 4)
        return 0;
    *hdr = LBD_VLAN_ETH_HLEN;
    return be16(&f[16]);
}

/* The slot of a valid own probe for the configuration `s`, or 0xFFFF. */
inline std::uint16_t own_probe_slot(const State &s, const Bytes &f)
{
    std::size_t readable = readable_after_header(f.size()), hdr;
    if (f.size() < LBD_ETH_HLEN || inner_ethertype(f, readable, &hdr) != ETH_P_LBD)
        return LBD_NO_PORT;
    if (std::memcmp(&f[6], s.mac, LBD_MAC_LEN) != 0)
        return LBD_NO_PORT;
    if (LBD_ETH_HLEN + readable < hdr + sizeof(LBD_PACKET_DATA))
        return LBD_NO_PORT;
    const std::uint8_t *payload = &f[hdr];
    std::uint16_t slot = be16(payload + 8);
    if (slot >= LBD_PORT_NUM)
        return LBD_NO_PORT;
    if (std::memcmp(payload + 10, s.table[slot].hmac, LBD_HMAC_LEN) != 0)
        return LBD_NO_PORT;
    return slot;
}

/* A probe for `slot` as the module must build it: 40 bytes untagged, 44 tagged with vlan & 0xFFF. */
inline Bytes build_probe(const State &s, std::uint16_t slot, bool tagged, std::uint16_t vlan)
{
    Bytes f;
    for (int i = 0; i < 6; i++)
        f.push_back(0xFF);
    f.insert(f.end(), s.mac, s.mac + 6);
    if (tagged) {
        std::uint16_t tci = vlan & 0x0FFF;
        f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)});
    }
    f.insert(f.end(), {0x99, 0x00, 0x00, 0x00});
    f.insert(f.end(), s.mac, s.mac + 6);
    f.push_back(static_cast<std::uint8_t>(slot >> 8));
    f.push_back(static_cast<std::uint8_t>(slot));
    const std::uint8_t *token = slot < LBD_PORT_NUM ? s.table[slot].hmac : s.table[0].hmac;
    f.insert(f.end(), token, token + LBD_HMAC_LEN);
    return f;
}

/* ---- netlink messages ---------------------------------------------------------------------------------------- */

/* One message: a 16-byte header in host order and the payload. */
inline Bytes nl_message(std::uint16_t type, const void *payload, std::size_t len, std::uint32_t pid = 0)
{
    Bytes m(16 + len);
    std::uint32_t total = static_cast<std::uint32_t>(m.size());
    std::memcpy(&m[0], &total, 4);
    std::memcpy(&m[4], &type, 2);
    std::memcpy(&m[12], &pid, 4);
    if (len)
        std::memcpy(&m[16], payload, len);
    return m;
}

/* ---- the log --------------------------------------------------------------------------------------------------- */

/* A line in the module's one format, from `function`, with `text` after the arrow. */
inline bool module_line(const std::string &line, const char *function, const std::string &text)
{
    std::string head = std::string("<lbd_core>[error]") + function + "(): ";
    if (line.compare(0, head.size(), head) != 0)
        return false;
    std::size_t p = head.size(), digits = 0;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
        p++;
        digits++;
    }
    std::string tail = "  -> " + text + "\r\n";
    return digits > 0 && line.compare(p, std::string::npos, tail) == 0;
}

/* The text after the arrow of a line in the module's format, or "" when the line is not in it. */
inline std::string line_text(const std::string &line)
{
    std::size_t arrow = line.find("  -> ");
    if (line.compare(0, 17, "<lbd_core>[error]") != 0 || arrow == std::string::npos || line.size() < 2 ||
        line.compare(line.size() - 2, 2, "\r\n") != 0)
        return "";
    return line.substr(arrow + 5, line.size() - arrow - 7);
}

/* The log lines added since the log held `before` lines. */
inline std::vector<std::string> new_lines(std::size_t before)
{
    std::vector<std::string> all = hk::log();
    if (all.size() < before)
        fail("the kernel log shrank from %zu to %zu lines", before, all.size());
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
}

}  // namespace fz

#endif /* LBD_FUZZ_MODEL_H */
