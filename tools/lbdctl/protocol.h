// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the control messages of the lbd netlink channel, as bytes.
//
// The one encoder and decoder of these messages: lbdctl, the simulator, the unit tests, the benchmarks and
// the VM's guest programs all use it. It needs nothing but lbd_core.h (the library lbdctl_protocol).
// Pure functions: each encoder returns the whole netlink message (16-byte header, then the payload) exactly
// as it goes to the kernel; the decoder takes the bytes of one received datagram. Everything is in the host's
// byte order, as the module reads and writes it: daemon and module share one machine. What can fail returns
// 0 or a negative errno, as the socket (transport.h) and the client (client.h) do; nothing here throws.
#ifndef LBDCTL_PROTOCOL_H
#define LBDCTL_PROTOCOL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lbd_core.h"

namespace lbdctl {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, LBD_MAC_LEN>;
using Token = std::array<std::uint8_t, LBD_HMAC_LEN>;
using PortTable = std::array<LBD_PKT_INFO, LBD_PORT_NUM>;

// The fields of the netlink header the module reads are length, type and, for SET_UP, the port id. The
// other fields are ignored by the module; lbdctl fills in the port id of its socket on every message and
// leaves flags at 0 (no acknowledgement is ever sent back, so asking for one would be misleading).
struct Header {
    std::uint32_t seq = 0;
    std::uint32_t pid = 0;
};

// The 16-byte netlink header, field by field in the host's byte order: the one place its layout is
// written down. read() takes LBD_NLMSG_HDRLEN bytes, write() fills as many.
struct NlHeader {
    std::uint32_t len = 0;  // nlmsg_len: the header and its payload
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t pid = 0;

    static NlHeader read(const std::uint8_t *p);
    void write(std::uint8_t *p) const;
};

// Any message: the header (nlmsg_len 16 + len, flags 0), then the `len` bytes of payload. The encoders
// below are this with their payload; tests and probes of the module use it for the messages it must refuse.
Bytes encode_message(std::uint16_t type, const void *payload, std::size_t len, Header h = {});
// Makes an encoded message's nlmsg_len say `len` whatever its size: one that lies about its length. 0, or
// -EINVAL for a message shorter than its header.
int set_message_length(Bytes &message, std::uint32_t len);

// SET_UP: `pid` must be the port id of the socket the message is sent from, or the module ignores it.
Bytes encode_set_up(std::uint32_t pid, std::uint32_t seq = 0);
Bytes encode_set_ap_mac(const Mac &mac, Header h = {});
Bytes encode_set_pkt_info(const PortTable &table, Header h = {});
Bytes encode_send_pkt(std::uint16_t slot, Header h = {});
Bytes encode_enable(std::int32_t enable, Header h = {});
// Interface names fit the module's 16-byte fields when they have at most 15 characters (it keeps 15 and a
// NUL) and no NUL of their own: 0, else -ENAMETOOLONG or -EINVAL.
int check_name(const std::string &name);

// SET_MESH_IFNAME into `out`: 0, or check_name's error for either name (`out` untouched).
int encode_set_mesh_ifname(const std::string &apName, const std::string &staName, Bytes &out, Header h = {});

// One port record into `out`: name, the interface index the probes go to, the slot (as portIndex: the
// module maps a name to this value), the token. 0, or check_name's error (`out` untouched).
int make_port_record(const std::string &ifname, std::uint16_t ifindex, std::uint16_t slot, const Token &token,
                     LBD_PKT_INFO &out);

enum class DecodeStatus {
    ok,
    short_header,   // fewer than 16 bytes
    bad_length,     // nlmsg_len below 16 or beyond the datagram
    not_a_report,   // another message type
    short_payload,  // a report type whose nlmsg_len leaves no room for the 4-byte payload
};

struct Report {
    std::uint16_t txPortIndex = 0;  // slot the probe was sent for
    std::uint16_t rxPortIndex = 0;  // port it came back in on
};

struct Decoded {
    DecodeStatus status = DecodeStatus::short_header;
    Report report;
    std::uint16_t type = 0;  // the header's type when the header could be read
};

// Decodes the first message of a datagram as a loop report.
Decoded decode_report(const std::uint8_t *data, std::size_t len);
inline Decoded decode_report(const Bytes &b) { return decode_report(b.data(), b.size()); }

const char *decode_status_text(DecodeStatus s);
const char *message_type_name(unsigned type);

}  // namespace lbdctl

#endif
