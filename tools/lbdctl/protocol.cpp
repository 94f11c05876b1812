// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: encoding of the control messages, decoding of the loop report.
#include "protocol.h"

#include <cerrno>
#include <cstring>

namespace lbdctl {
namespace {

// Does no bounds check of its own: a name longer than the field would be written past its end, so
// callers run check_name first. Zeroing the field beforehand supplies the terminating NUL and
// keeps stale bytes out of the message.
void copy_name(char (&dst)[LBD_IFNAMSIZ], const std::string &name)
{
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, name.data(), name.size());
}

}  // namespace

// Reads 16 bytes unconditionally, so the caller must have checked the size. Copying field by field
// works at any alignment of `p`, which a cast to a struct pointer would not.
NlHeader NlHeader::read(const std::uint8_t *p)
{
    NlHeader h;
    std::memcpy(&h.len, p, 4);
    std::memcpy(&h.type, p + 4, 2);
    std::memcpy(&h.flags, p + 6, 2);
    std::memcpy(&h.seq, p + 8, 4);
    std::memcpy(&h.pid, p + 12, 4);
    return h;
}

void NlHeader::write(std::uint8_t *p) const
{
    std::memcpy(p, &len, 4);
    std::memcpy(p + 4, &type, 2);
    std::memcpy(p + 6, &flags, 2);
    std::memcpy(p + 8, &seq, 4);
    std::memcpy(p + 12, &pid, 4);
}

Bytes encode_message(std::uint16_t type, const void *payload, std::size_t len, Header h)
{
    NlHeader nh;
    // The length is the exact one, without netlink's padding to 4 bytes: a SEND_PKT with its
    // 2-byte slot says 18, and the buffer holds 18 bytes.
    nh.len = static_cast<std::uint32_t>(LBD_NLMSG_HDRLEN + len);
    nh.type = type;
    nh.seq = h.seq;
    nh.pid = h.pid;
    Bytes b(LBD_NLMSG_HDRLEN + len, 0);
    nh.write(&b[0]);
    // SET_UP comes with a null payload and length 0; indexing the buffer at 16 would then be out
    // of range.
    if (len)
        std::memcpy(&b[LBD_NLMSG_HDRLEN], payload, len);
    return b;
}

int set_message_length(Bytes &message, std::uint32_t len)
{
    if (message.size() < LBD_NLMSG_HDRLEN)
        return -EINVAL;
    NlHeader h = NlHeader::read(message.data());
    // Only the header changes; the buffer keeps its size, so the two may now disagree.
    h.len = len;
    h.write(message.data());
    return 0;
}

int check_name(const std::string &name)
{
    // The sixteenth byte is for the NUL: 15 characters pass, 16 are refused. An empty name passes.
    if (name.size() >= LBD_IFNAMSIZ)
        return -ENAMETOOLONG;
    if (name.find('\0') != std::string::npos)
        return -EINVAL;
    return 0;
}

Bytes encode_set_up(std::uint32_t pid, std::uint32_t seq)
{
    return encode_message(LBD_NL_MSG_TYPE_SET_UP, nullptr, 0, Header{seq, pid});
}

Bytes encode_set_ap_mac(const Mac &mac, Header h)
{
    return encode_message(LBD_NL_MSG_TYPE_SET_AP_MAC, mac.data(), mac.size(), h);
}

Bytes encode_set_pkt_info(const PortTable &table, Header h)
{
    // The table is sent as raw memory, so a change in a record's size or the number of ports must
    // stop the build here.
    static_assert(sizeof(PortTable) == 180, "the port table is five 36-byte records");
    return encode_message(LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO, table.data(), sizeof(PortTable), h);
}

Bytes encode_send_pkt(std::uint16_t slot, Header h)
{
    return encode_message(LBD_NL_MSG_TYPE_SEND_PKT, &slot, sizeof slot, h);
}

Bytes encode_enable(std::int32_t enable, Header h)
{
    return encode_message(LBD_NL_MSG_TYPE_ENABLE_LBD, &enable, sizeof enable, h);
}

int encode_set_mesh_ifname(const std::string &apName, const std::string &staName, Bytes &out, Header h)
{
    if (int r = check_name(apName))
        return r;
    if (int r = check_name(staName))
        return r;
    LDB_MESH_IFNAME names;
    copy_name(names.meshApName, apName);
    copy_name(names.meshStaName, staName);
    out = encode_message(LBD_NL_MSG_TYPE_SET_MESH_IFNAME, &names, sizeof names, h);
    return 0;
}

int make_port_record(const std::string &ifname, std::uint16_t ifindex, std::uint16_t slot, const Token &token,
                     LBD_PKT_INFO &out)
{
    if (int r = check_name(ifname))
        return r;
    // The record later leaves as raw bytes, so padding is cleared as well as the fields.
    std::memset(&out, 0, sizeof out);
    copy_name(out.ifname, ifname);
    out.ifindex = ifindex;
    out.portIndex = slot;
    std::memcpy(out.hmac, token.data(), token.size());
    return 0;
}

Decoded decode_report(const std::uint8_t *data, std::size_t len)
{
    Decoded d;
    if (len < LBD_NLMSG_HDRLEN) {
        d.status = DecodeStatus::short_header;
        return d;
    }
    const NlHeader h = NlHeader::read(data);
    // Set before the length checks, so a bad_length result still carries the type.
    d.type = h.type;
    // A 20-byte datagram claiming 24 is refused; one claiming less than it holds passes, and the
    // rest is ignored.
    if (h.len < LBD_NLMSG_HDRLEN || h.len > len) {
        d.status = DecodeStatus::bad_length;
        return d;
    }
    if (d.type != LBD_NL_MSG_TYPE_LOOP_INFO) {
        d.status = DecodeStatus::not_a_report;
        return d;
    }
    // Tested against the claimed length, which is by now known to lie within the datagram, so both
    // 2-byte reads below stay in bounds.
    if (h.len < LBD_NLMSG_HDRLEN + sizeof(LBD_PORTS)) {
        d.status = DecodeStatus::short_payload;
        return d;
    }
    std::memcpy(&d.report.txPortIndex, data + LBD_NLMSG_HDRLEN, 2);
    std::memcpy(&d.report.rxPortIndex, data + LBD_NLMSG_HDRLEN + 2, 2);
    d.status = DecodeStatus::ok;
    return d;
}

const char *decode_status_text(DecodeStatus s)
{
    switch (s) {
    case DecodeStatus::ok: return "ok";
    case DecodeStatus::short_header: return "shorter than a netlink header";
    case DecodeStatus::bad_length: return "nlmsg_len does not fit the datagram";
    case DecodeStatus::not_a_report: return "not a loop report";
    case DecodeStatus::short_payload: return "loop report without its 4-byte payload";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

const char *message_type_name(unsigned type)
{
    switch (type) {
    case LBD_NL_MSG_TYPE_SET_UP: return "SET_UP";
    case LBD_NL_MSG_TYPE_SET_AP_MAC: return "SET_AP_MAC";
    case LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO: return "SET_LBD_PKT_INFO";
    case LBD_NL_MSG_TYPE_SEND_PKT: return "SEND_PKT";
    case LBD_NL_MSG_TYPE_LOOP_INFO: return "LOOP_INFO";
    case LBD_NL_MSG_TYPE_ENABLE_LBD: return "ENABLE_LBD";
    case LBD_NL_MSG_TYPE_SET_MESH_IFNAME: return "SET_MESH_IFNAME";
    }
    return "unknown";
}

}  // namespace lbdctl
