// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: a client of the lbd module on one socket, for a daemon written in C++. Every call sends one
// message (the module never answers) and returns 0 or a negative errno (the socket's, or the encoder's for
// a name that does not fit); nothing throws. The receiver of loop reports is the socket that registered
// itself.
#ifndef LBDCTL_CLIENT_H
#define LBDCTL_CLIENT_H

#include <memory>
#include <string>

#include "protocol.h"
#include "transport.h"

namespace lbdctl {

class Client {
public:
    explicit Client(std::unique_ptr<Transport> transport) : t_(std::move(transport)) {}

    std::uint32_t port_id() const { return t_->port_id(); }
    // The socket itself, for the daemon's wait (event_loop.h).
    Transport &transport() { return *t_; }

    // SET_UP with this socket's own port id: the module takes no other.
    int register_receiver() { return t_->send(encode_set_up(t_->port_id(), ++seq_)); }
    int set_mac(const Mac &mac) { return t_->send(encode_set_ap_mac(mac, next())); }
    int set_ports(const PortTable &table) { return t_->send(encode_set_pkt_info(table, next())); }
    // Names of at most 15 characters (-ENAMETOOLONG otherwise, and nothing is sent).
    int set_mesh(const std::string &apName, const std::string &staName)
    {
        Bytes m;
        if (int r = encode_set_mesh_ifname(apName, staName, m, next()))
            return r;
        return t_->send(m);
    }
    int enable(bool on) { return t_->send(encode_enable(on ? 1 : 0, next())); }
    // Slots 0..4; the module ignores (and logs) any other.
    int send_probes(std::uint16_t slot) { return t_->send(encode_send_pkt(slot, next())); }

    // Waits up to timeout_ms (negative: forever) for one datagram: 1 with `report` filled, 0 when the time
    // ran out or a signal came, a negative errno; a datagram that is not a report gives 0 and its status
    // in *skipped when given.
    int wait_report(Report &report, int timeout_ms, DecodeStatus *skipped = nullptr)
    {
        Bytes buf;
        int r = t_->recv(buf, timeout_ms);
        if (r <= 0)
            return r;
        Decoded d = decode_report(buf);
        if (d.status != DecodeStatus::ok) {
            if (skipped)
                *skipped = d.status;
            return 0;
        }
        report = d.report;
        return 1;
    }

private:
    Header next() { return Header{++seq_, t_->port_id()}; }

    std::unique_ptr<Transport> t_;
    std::uint32_t seq_ = 0;
};

}  // namespace lbdctl

#endif
