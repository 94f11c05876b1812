// SPDX-License-Identifier: GPL-2.0-only
// The control messages against bytes written out by hand, in the host's order (both orders are written;
// the one of the machine running the test is checked, so the MIPS big-endian run checks the other).
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "protocol.h"

namespace lbdctl {
namespace {

// Builds control messages and compares them byte for byte with hex dumps, then runs the opposite
// way and feeds dumps to the decoder. Both directions are table-driven: a case carries one dump
// per byte order, kLittle picks the one for the host, and hexbytes turns it into Bytes. Encoders
// that report through a return code are wrapped in helpers which check that code and hand back the
// result, so a table entry can stay a single expression. The remaining tests cover refused input,
// where the output must stay unchanged.
constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// "0a 0b0c" -> {0x0a, 0x0b, 0x0c}; blanks and '|' are only for the reader.
Bytes hexbytes(const char *text)
{
    Bytes b;
    // -1 means no half byte is pending; a real digit is 0 to 15, so the two can't be confused.
    int hi = -1;
    for (const char *p = text; *p; p++) {
        if (*p == ' ' || *p == '|' || *p == '\n')
            continue;
        // The text must hold hex digits only, besides the skipped separators: 'c' gives 99 - 97 +
        // 10 = 12.
        int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit of a pair is the high half: "c4" gives 12 << 4 | 4 = 196.
            b.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A leftover digit is a typing slip in a dump. Throwing fails the test there, instead of
    // comparing against bytes that are one short.
    if (hi >= 0)
        throw std::logic_error("odd number of hex digits");
    return b;
}

// All sixteen bytes differ, so a shifted, reversed or cut copy shows up in the comparison. Tokens
// are plain bytes and read the same in both dumps; only the integers change with the byte order.
const Token kToken0 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const Token kToken2 = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

struct EncodeCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table can't capture anything. It runs inside
    // the test loop, which puts an EXPECT failing in a lambda under that case's trace.
    Bytes (*encode)();
    const char *little;  // len | type | flags | seq | pid | payload
    const char *big;
};

Bytes mesh(const std::string &ap, const std::string &sta, Header h = {})
{
    Bytes m;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns Bytes.
    EXPECT_EQ(0, encode_set_mesh_ifname(ap, sta, m, h));
    return m;
}

// Fills slots 0 and 2 only, so the dump also shows how unused slots are sent, both between and
// after used ones.
PortTable sample_table()
{
    PortTable t;
    for (std::uint16_t s = 0; s < LBD_PORT_NUM; s++) {
        // The message is compared as raw bytes, so name, ifindex and token of an unused slot must
        // be zero rather than leftover stack contents. Its portIndex still carries the slot
        // number.
        std::memset(&t[s], 0, sizeof t[s]);
        t[s].portIndex = s;
    }
    // 0x0102 has two different bytes, so a wrong byte order is visible: 02 01 on little endian, 01
    // 02 on big endian.
    EXPECT_EQ(0, make_port_record("eth0", 0x0102, 0, kToken0, t[0]));
    EXPECT_EQ(0, make_port_record("lan.2-long-name", 7, 2, kToken2, t[2]));  // 15 characters, the longest name
    return t;
}

// clang-format off
const EncodeCase kEncodeCases[] = {
    {"set_up", [] { return encode_set_up(0x11223344, 9); },
     "10000000 | 0000 | 0000 | 09000000 | 44332211",
     "00000010 | 0000 | 0000 | 00000009 | 11223344"},
    {"set_ap_mac", [] { return encode_set_ap_mac({0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {1, 0x0abc}); },
     "16000000 | 0100 | 0000 | 01000000 | bc0a0000 | 021a2b3c4d5e",
     "00000016 | 0001 | 0000 | 00000001 | 00000abc | 021a2b3c4d5e"},
    {"send_pkt", [] { return encode_send_pkt(4, {2, 5}); },
     "12000000 | 0300 | 0000 | 02000000 | 05000000 | 0400",
     "00000012 | 0003 | 0000 | 00000002 | 00000005 | 0004"},
    {"send_pkt_high_byte", [] { return encode_send_pkt(0x0201); },
     "12000000 | 0300 | 0000 | 00000000 | 00000000 | 0102",
     "00000012 | 0003 | 0000 | 00000000 | 00000000 | 0201"},
    {"enable", [] { return encode_enable(1, {3, 5}); },
     "14000000 | 0500 | 0000 | 03000000 | 05000000 | 01000000",
     "00000014 | 0005 | 0000 | 00000003 | 00000005 | 00000001"},
    {"disable", [] { return encode_enable(0); },
     "14000000 | 0500 | 0000 | 00000000 | 00000000 | 00000000",
     "00000014 | 0005 | 0000 | 00000000 | 00000000 | 00000000"},
    {"mesh", [] { return mesh("ra1", "apcli0-15chars!", {4, 5}); },
     "30000000 | 0600 | 0000 | 04000000 | 05000000 |"
     " 72613100000000000000000000000000 | 6170636c69302d3135636861727321 00",
     "00000030 | 0006 | 0000 | 00000004 | 00000005 |"
     " 72613100000000000000000000000000 | 6170636c69302d3135636861727321 00"},
    {"mesh_cleared", [] { return mesh("", ""); },
     "30000000 | 0600 | 0000 | 00000000 | 00000000 |"
     " 00000000000000000000000000000000 | 00000000000000000000000000000000",
     "00000030 | 0006 | 0000 | 00000000 | 00000000 |"
     " 00000000000000000000000000000000 | 00000000000000000000000000000000"},
    // Any type and payload (what the module must refuse), and a message lying about its length.
    {"any_message", [] { return encode_message(0x0102, "\x07\x08\x09", 3, {7, 0x01020304}); },
     "13000000 | 0201 | 0000 | 07000000 | 04030201 | 070809",
     "00000013 | 0102 | 0000 | 00000007 | 01020304 | 070809"},
    {"length_lie", [] { Bytes m = encode_enable(1); EXPECT_EQ(0, set_message_length(m, 0x01020304)); return m; },
     "04030201 | 0500 | 0000 | 00000000 | 00000000 | 01000000",
     "01020304 | 0005 | 0000 | 00000000 | 00000000 | 00000001"},
    {"pkt_info", [] { return encode_set_pkt_info(sample_table(), {6, 5}); },
     // 16 + 180 = 196 = 0xc4; each record: name[16] | ifindex | portIndex | token[16]
     "c4000000 | 0200 | 0000 | 06000000 | 05000000 |"
     " 65746830000000000000000000000000 | 0201 | 0000 | 00112233445566778899aabbccddeeff |"
     " 00000000000000000000000000000000 | 0000 | 0100 | 00000000000000000000000000000000 |"
     " 6c616e2e322d6c6f6e672d6e616d6500 | 0700 | 0200 | f0e1d2c3b4a5968778695a4b3c2d1e0f |"
     " 00000000000000000000000000000000 | 0000 | 0300 | 00000000000000000000000000000000 |"
     " 00000000000000000000000000000000 | 0000 | 0400 | 00000000000000000000000000000000",
     "000000c4 | 0002 | 0000 | 00000006 | 00000005 |"
     " 65746830000000000000000000000000 | 0102 | 0000 | 00112233445566778899aabbccddeeff |"
     " 00000000000000000000000000000000 | 0000 | 0001 | 00000000000000000000000000000000 |"
     " 6c616e2e322d6c6f6e672d6e616d6500 | 0007 | 0002 | f0e1d2c3b4a5968778695a4b3c2d1e0f |"
     " 00000000000000000000000000000000 | 0000 | 0003 | 00000000000000000000000000000000 |"
     " 00000000000000000000000000000000 | 0000 | 0004 | 00000000000000000000000000000000"},
};
// clang-format on

TEST(LbdctlProtocol, EveryMessageMatchesItsBytes)
{
    for (const EncodeCase &c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        // Whole vectors are compared, so the size counts too: send_pkt must be exactly 16 + 2 = 18
        // bytes, and padding to 20 would fail.
        EXPECT_EQ(c.encode(), hexbytes(kLittle ? c.little : c.big));
    }
}

TEST(LbdctlProtocol, RejectsNamesTheModuleWouldCut)
{
    // The module keeps 15 characters and a NUL: a 16-character name would silently lose its last one. What
    // is refused is left as it was.
    const Bytes untouched = {1, 2, 3};
    Bytes m = untouched;
    // Each name is tried at 16 characters with the other one empty, so both arguments are shown to
    // be checked.
    EXPECT_EQ(-ENAMETOOLONG, encode_set_mesh_ifname("ra0123456789abcd", "", m));
    EXPECT_EQ(-ENAMETOOLONG, encode_set_mesh_ifname("", "apcli0123456789x", m));
    // The explicit length keeps the NUL inside the string; built from the bare literal it would
    // stop at "ra" and be a valid name.
    EXPECT_EQ(-EINVAL, encode_set_mesh_ifname(std::string("ra\0", 3), "", m));
    // One check covers the three refusals above, since nothing resets m between them.
    EXPECT_EQ(untouched, m);
    LBD_PKT_INFO rec;
    // A non-zero fill makes a write visible: 'e' is 0x65, so a copied name would change the first
    // byte.
    std::memset(&rec, 0x5a, sizeof rec);
    EXPECT_EQ(-ENAMETOOLONG, make_port_record("eth0123456789abc", 1, 0, kToken0, rec));
    EXPECT_EQ(-EINVAL, make_port_record(std::string("et\0h", 4), 1, 0, kToken0, rec));
    EXPECT_EQ(0x5a, rec.ifname[0]);
    // One byte less than a header is refused, even though the length field at its start would fit.
    Bytes shortMessage(LBD_NLMSG_HDRLEN - 1, 0);
    EXPECT_EQ(-EINVAL, set_message_length(shortMessage, 20));
}

// The cases also fix the order of the checks. A message of another type whose length runs past the
// datagram is bad_length, not not_a_report, so length comes before type. The payload is judged by
// the length field: 0x10 = 16 leaves none, although four more bytes follow. Bytes after the stated
// length are ignored, as with 20 in a 24-byte datagram.
TEST(LbdctlProtocol, DecodesReports)
{
    struct Case {
        const char *name;
        const char *little;
        const char *big;
        DecodeStatus status;
        // Compared only when status is ok; the zeros in the other cases are fillers.
        std::uint16_t tx, rx;
    };
    // clang-format off
    const Case cases[] = {
        {"report", "14000000 0400 0000 00000000 00000000 | 0200 0400",
         "00000014 0004 0000 00000000 00000000 | 0002 0004", DecodeStatus::ok, 2, 4},
        {"same_port", "14000000 0400 0000 00000000 00000000 | 0300 0300",
         "00000014 0004 0000 00000000 00000000 | 0003 0003", DecodeStatus::ok, 3, 3},
        {"high_bytes", "14000000 0400 0000 00000000 00000000 | 0102 0304",
         "00000014 0004 0000 00000000 00000000 | 0201 0403", DecodeStatus::ok, 0x0201, 0x0403},
        {"padding_after", "14000000 0400 0000 00000000 00000000 | 0100 0000 | 14000000",
         "00000014 0004 0000 00000000 00000000 | 0001 0000 | 00000014", DecodeStatus::ok, 1, 0},
        {"empty", "", "", DecodeStatus::short_header, 0, 0},
        {"short_header", "14000000 0400 0000 00000000 000000", "00000014 0004 0000 00000000 000000",
         DecodeStatus::short_header, 0, 0},
        {"len_beyond_datagram", "18000000 0400 0000 00000000 00000000 | 0200 0400",
         "00000018 0004 0000 00000000 00000000 | 0002 0004", DecodeStatus::bad_length, 0, 0},
        {"len_below_header", "0f000000 0400 0000 00000000 00000000 | 0200 0400",
         "0000000f 0004 0000 00000000 00000000 | 0002 0004", DecodeStatus::bad_length, 0, 0},
        {"len_without_payload", "10000000 0400 0000 00000000 00000000 | 0200 0400",
         "00000010 0004 0000 00000000 00000000 | 0002 0004", DecodeStatus::short_payload, 0, 0},
        {"truncated_payload", "12000000 0400 0000 00000000 00000000 | 0200",
         "00000012 0004 0000 00000000 00000000 | 0002", DecodeStatus::short_payload, 0, 0},
        {"other_type_len_beyond", "24000000 0200 0000 00000000 00000000 | 00000000",
         "00000024 0002 0000 00000000 00000000 | 00000000", DecodeStatus::bad_length, 0, 0},
        {"other_type", "14000000 0300 0000 00000000 00000000 | 0200 0400",
         "00000014 0003 0000 00000000 00000000 | 0002 0004", DecodeStatus::not_a_report, 0, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hexbytes(kLittle ? c.little : c.big);
        // An exact-size copy, so a read past the datagram shows under ASan.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size() ? b.size() : 1]);
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty())
            std::memcpy(exact.get(), b.data(), b.size());
        // The real size is passed, so the empty case hands over 0 with a valid pointer to one
        // spare byte.
        Decoded d = decode_report(exact.get(), b.size());
        EXPECT_EQ(d.status, c.status) << decode_status_text(d.status);
        if (c.status == DecodeStatus::ok) {
            EXPECT_EQ(d.report.txPortIndex, c.tx);
            EXPECT_EQ(d.report.rxPortIndex, c.rx);
        }
    }
}

}  // namespace
}  // namespace lbdctl
