// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: the captures, written with libpcap (Ethernet link type, tags inline as on the wire).
#include <pcap/pcap.h>

#include <stdexcept>

#include "output.h"

namespace lbdsim {
namespace {

// Writes the frames of a run as capture files: one with the frames of all wires, then one for each
// entry in the run's captures. write_pcaps derives the names and passes each list to write_one,
// which throws when a file cannot be opened; files written before that stay on disk.
void write_one(const std::string &path, const std::vector<CapturedFrame> &frames)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (!dead)
        throw std::runtime_error("libpcap: pcap_open_dead failed");
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    if (!d) {
        // The error text belongs to the handle, so it is copied before pcap_close frees it.
        std::string err = pcap_geterr(dead);
        pcap_close(dead);
        throw std::runtime_error(path + ": " + err);
    }
    for (const auto &f : frames) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(f.t);
        h.ts.tv_usec = static_cast<suseconds_t>(f.usec);
        h.caplen = h.len = static_cast<bpf_u_int32>(f.bytes.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &h, f.bytes.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

}  // namespace

std::vector<std::string> write_pcaps(const std::string &path, const Run &run)
{
    std::vector<std::string> written;
    write_one(path, run.allWires);
    written.push_back(path);
    std::string stem = path, ext = ".pcap";
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    // A dot counts as an extension only after the last slash: "run.cap" gives "run-eth0.cap", but
    // "out.d/run" gives "out.d/run-eth0.pcap".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stem = path.substr(0, dot);
        ext = path.substr(dot);
    }
    for (const auto &c : run.captures) {
        std::string p = stem + "-" + c.first + ext;
        write_one(p, c.second);
        written.push_back(p);
    }
    return written;
}

}  // namespace lbdsim
