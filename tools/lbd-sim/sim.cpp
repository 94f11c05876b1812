// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: the run. Builds the access point and its surroundings in the hosted kernel, loads the module,
// plays the daemon's script over the netlink channel and watches every frame through the kernel's
// observer (hosted/trace.h).
//
// Time: the wall clock only moves between steps. After each step the network runs until nothing is queued
// or the scenario's budget of deliveries is spent; what a loop still carries then stays queued and goes on
// at the next step, as a storm goes on while the clock moves.
#include "sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "events.h"
#include "hosted_ports.h"
#include "network.h"
#include "protect.h"
#include "protocol.h"
#include "trace.h"

namespace lbdsim {
namespace {

using nlohmann::json;

// An unlisted hook number gives "?" instead of failing, so an unexpected hook still produces a
// timeline entry.
const char *hook_name(int hooknum)
{
    switch (hooknum) {
    case LBDK_NF_BR_PRE_ROUTING: return "pre_routing";
    case 2: return "forward";
    case LBDK_NF_BR_LOCAL_OUT: return "local_out";
    case LBDK_NF_BR_POST_ROUTING: return "post_routing";
    }
    return "?";
}

// What a frame is, as far as the timeline cares.
struct FrameInfo {
    bool probeType = false;  // EtherType 0x9900, after at most one tag
    std::optional<std::uint16_t> vlan;
    std::uint16_t etherType = 0;
    std::size_t length = 0;
    bool hasPayload = false;
    unsigned slot = 0;
    Mac src{};
    Token token{};
};

// Parses a frame without trusting its length. The two VLAN arguments carry a tag kept beside the
// frame rather than in its bytes; a tag found in the bytes replaces it. A frame too short for an
// Ethernet header comes back with just its length and that outside tag, so probeType stays false.
FrameInfo inspect(const std::uint8_t *f, std::size_t n, bool vlanPresent = false, std::uint16_t vlanTci = 0)
{
    FrameInfo i;
    i.length = n;
    if (vlanPresent)
        i.vlan = vlanTci & 0x0FFF;
    if (n < LBD_ETH_HLEN)
        return i;
    std::memcpy(i.src.data(), f + 6, 6);
    std::size_t hdr = LBD_ETH_HLEN;
    i.etherType = lbd_get_be16(f + 12);
    if (i.etherType == LBD_ETH_P_8021Q && n >= LBD_VLAN_ETH_HLEN) {
        // The low twelve bits of the tag are the VLAN id, the rest is priority: a TCI of 0x6064
        // gives 0x064, VLAN 100. The real EtherType then sits four bytes further on, at offset 16,
        // and the payload moves with it.
        i.vlan = lbd_get_be16(f + 14) & 0x0FFF;
        i.etherType = lbd_get_be16(f + 16);
        hdr = LBD_VLAN_ETH_HLEN;
    }
    i.probeType = i.etherType == ETH_P_LBD;
    // A frame with the probe EtherType but too few bytes keeps hasPayload false, and slot and
    // token stay zero. Check hasPayload before using either, since slot 0 is also a valid slot.
    if (i.probeType && n >= hdr + sizeof(LBD_PACKET_DATA)) {
        i.hasPayload = true;
        // Offsets count from the end of the Ethernet header, so the slot is at byte 22 of an
        // untagged frame and at byte 26 of a tagged one.
        i.slot = lbd_get_be16(f + hdr + 8);
        std::memcpy(i.token.data(), f + hdr + 10, i.token.size());
    }
    return i;
}

std::string vlan_text(const FrameInfo &i) { return i.vlan ? "VLAN " + std::to_string(*i.vlan) : "untagged"; }

// State of a single run. go() drives the script, while the hosted kernel calls back through
// observe() in the middle of those calls, so the on_* handlers run nested inside a netlink send or
// a delivery. They append to the same run_ that the outer code is filling, which is why positions
// in run_.events are kept as indices and why the order of add() and kernel calls matters.
class Sim {
public:
    explicit Sim(const Scenario &s) : s_(s) {}

    Run go();

    // The observer is a plain function with an opaque pointer, so build() registers this static
    // function and passes the object as `self`. The object must stay at its address until go()
    // clears the observer.
    static void observe(const hk::TraceEvent &e, void *self) { static_cast<Sim *>(self)->on_trace(e); }

private:
    // Held by reference: the scenario has to outlive the Sim.
    const Scenario &s_;
    Run run_;
    unsigned step_ = 0;
    int bridge_ = 0;
    int sock_ = 0;
    // The flag the script last sent, used to explain a probe that brought no report. It is not
    // read back from the module.
    std::int32_t enabled_ = 0;
    // Set once the port table has been sent. Until then own_probe() recognises nothing, whatever
    // token a frame carries.
    bool configured_ = false;
    std::map<int, std::string> devName_;      // ifindex -> name
    // Separate from devName_ because an endpoint id and an interface index may be the same number;
    // peer_name() picks the map by the peer's kind.
    std::map<int, std::string> stationName_;  // endpoint id -> name
    std::map<int, std::string> wireName_;
    std::map<std::string, int> ifindex_;
    // How many kernel log lines are already in the timeline. poll_log() resumes here, and
    // on_own_probe_back() compares it before and after to see whether the module said something.
    std::size_t logSeen_ = 0;
    unsigned usec_ = 0;
    unsigned long usecSecond_ = 0;
    // Interface indices waiting to be blocked under blockOnReport. A report can be read in the
    // middle of a hook call, so poll_reports() just queues the port and pump() blocks it once that
    // delivery is finished.
    std::vector<int> toBlock_;
    std::map<std::string, hk::Peer> peers_;
    // The id the next wire will get. It must advance once for each wire created, in build() and in
    // the Plug step alike, or wire names in the timeline shift to the wrong wire.
    int wireId_ = 1;
    // Handed to protector_ when that is created. Being declared before it, this is destroyed after
    // it.
    lbdctl::HostedPorts simPorts_;
    std::unique_ptr<lbdctl::Protector> protector_;  // the daemon, when it is lbdctl run's policy

    // The probe being sent (between a packet socket send and the end of its egress hooks).
    struct SendState {
        bool active = false;
        // Becomes true at the first hook call seen during the send. If it is still false at the
        // end, the probe went straight to a port's device.
        bool hooked = false;
        // An index, because adding events can reallocate the vector and would leave a pointer or
        // reference dangling.
        std::size_t event = 0; /* the placeholder for its egress summary, right after the send */
        std::vector<std::string> left, held;
    } send_;

    unsigned long now() const { return hk::seconds(); }
    std::string peer_name(hk::Peer p) const
    {
        auto &m = p.kind == hk::Peer::Device ? devName_ : stationName_;
        auto it = m.find(p.id);
        return it == m.end() ? "?" : it->second;
    }
    std::string port_text(unsigned slot) const
    {
        std::string t = "port " + std::to_string(slot);
        for (const auto &p : s_.ap.ports)
            if (p.slot == slot)
                return t + " (" + p.ifname + ")";
        return t;
    }
    // Decides whether a frame is a probe of this access point: full payload, own source address, a
    // known slot and that slot's token. The slot is used directly as an index into ap.ports, so it
    // is bounds-checked first, and slot n must be the entry at index n.
    bool own_probe(const FrameInfo &i) const
    {
        if (!i.probeType || !i.hasPayload || i.src != s_.ap.mac || i.slot >= s_.ap.ports.size())
            return false;
        return configured_ && i.token == s_.ap.ports[i.slot].token;
    }
    std::string probe_text(const FrameInfo &i) const
    {
        std::ostringstream o;
        if (i.probeType && i.hasPayload) {
            o << "probe slot " << i.slot;
            if (i.src != s_.ap.mac)
                o << " from " << mac_text(i.src);
        } else if (i.probeType) {
            o << "short 0x9900 frame";
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "0x%04x", i.etherType);
            o << "frame type " << b;
        }
        o << ", " << vlan_text(i) << ", " << i.length << " bytes";
        return o.str();
    }
    json frame_json(const FrameInfo &i) const
    {
        json j;
        j["length"] = i.length;
        j["vlan"] = i.vlan ? json(*i.vlan) : json(nullptr);
        if (i.probeType && i.hasPayload) {
            j["slot"] = i.slot;
            j["src"] = mac_text(i.src);
        } else {
            j["ethertype"] = i.etherType;
        }
        return j;
    }

    // Appends an entry stamped with the current second and step. An empty text is allowed: the
    // entry then carries data in its fields alone, as the clock entries do.
    void add(const std::string &kind, json fields, const std::string &text, bool frame = false)
    {
        Event e;
        e.t = now();
        e.step = step_;
        e.kind = kind;
        e.fields = std::move(fields);
        e.text = text;
        e.frame = frame;
        run_.events.push_back(std::move(e));
    }
    // Counts a drop under its kind and under "total". The two kinds of drop made by hook verdicts
    // do not come through here; on_local_out() and on_post_routing() keep both counters themselves
    // and record a "hook" entry instead.
    void drop(const std::string &kind, json fields, const std::string &text)
    {
        run_.summary.drops[kind]++;
        run_.summary.drops["total"]++;
        fields["drop"] = kind;
        add("drop", std::move(fields), text, true);
    }
    // Stores a copy of the frame under an interface or station name. allWires is passed as true
    // from the sending side alone, so a frame that is captured at both ends of a cable enters the
    // combined capture once.
    void capture(const std::string &name, const std::uint8_t *f, std::size_t n, bool allWires)
    {
        if (usecSecond_ != now()) {
            usecSecond_ = now();
            usec_ = 0;
        }
        // The simulated clock has whole seconds, so a counter supplies the microseconds and keeps
        // frames in order: the first frame of second 12 is at 12.000000, the next at 12.000001.
        // The counter stops at 999999 rather than spill into the next second.
        CapturedFrame c{now(), usec_ < 999999 ? usec_++ : usec_, std::vector<std::uint8_t>(f, f + n)};
        if (allWires)
            run_.allWires.push_back(c);
        run_.captures[name].push_back(std::move(c));
    }

    void poll_log();
    void poll_reports(const FrameInfo *probe);
    void end_send();
    // The module's report decision in the hook call being traced (trace.h's Report event).
    enum class Decision { None, Held, Stamped };
    // Written by the Report trace event and taken by the next hook event, which clears it.
    Decision decision_ = Decision::None;
    std::map<std::pair<unsigned, unsigned>, unsigned long> stamps_;  // pair (lower slot first) -> its stamp

    // One handler per kind of trace event.
    void on_trace(const hk::TraceEvent &e);
    void on_send(const hk::TraceEvent &e);
    void on_report_decision(const hk::TraceEvent &e);
    void on_hook(const hk::TraceEvent &e);
    void on_local_out(const hk::TraceEvent &e, const json &f);
    void on_post_routing(const hk::TraceEvent &e, const FrameInfo &i, const json &f);
    void on_own_probe_back(const hk::TraceEvent &e, const FrameInfo &i, json f, Decision decision);
    std::string unreported(unsigned tx, unsigned rx, Decision decision) const;
    void on_wire_tx(const hk::TraceEvent &e);
    void on_deliver(const hk::TraceEvent &e);
    void on_drop(const hk::TraceEvent &e);
    void build();
    void daemon_send(const lbdctl::Bytes &msg, const std::string &what, json fields);
    void do_step(const Step &st);
    void pump();
    void summary();
    void daemon_events(const std::vector<lbdctl::Event> &events);
    void daemon_until(unsigned long t, unsigned long &last);
};

// Turns the policy's events into timeline entries and into the short lines that check() compares,
// such as "101 acted eth4". A Loop event never becomes such a line, because it changes no port,
// and it gets a timeline entry just when it has a reason for not acting.
void Sim::daemon_events(const std::vector<lbdctl::Event> &events)
{
    lbdctl::Names names;
    for (const auto &p : s_.ap.ports)
        names[static_cast<std::uint16_t>(p.slot)] = p.ifname;
    for (const lbdctl::Event &e : events) {
        std::string port = e.port ? names[*e.port] + " (port " + std::to_string(*e.port) + ")" : "";
        bool down = e.action == lbdctl::Action::down;
        std::string text;
        switch (e.kind) {
        case lbdctl::Event::Loop:
            if (e.reason.empty())
                continue;  // the report's own line says it all
            text = "daemon does not act on it: " + e.reason;
            break;
        case lbdctl::Event::Acted:
            text = std::string("daemon ") + (down ? "takes " + port + " down" : "blocks " + port) +
                   (e.until ? " for " + std::to_string(e.wait) + " s, until " + std::to_string(e.until) + " s"
                            : " until it stops");
            break;
        case lbdctl::Event::ReActed:
            text = std::string("daemon ") + (down ? "takes " + port + " down again" : "blocks " + port + " again") +
                   ", for " + std::to_string(e.wait) + " s, until " + std::to_string(e.until) +
                   " s: the loop is still there";
            break;
        case lbdctl::Event::Restored:
            text = std::string("daemon ") + (down ? "sets " + port + " up again" : "unblocks " + port) + " after " +
                   std::to_string(e.wait) + " s and probes it at once; a loop found before " + std::to_string(e.until) +
                   " s acts on it again";
            break;
        case lbdctl::Event::Failed:
            // A failure that comes with a report or a hold happened while acting on the port;
            // without either it happened while giving the port back. The same action therefore
            // reads "take down" in one case and "set up" in the other.
            text = "daemon cannot " +
                   std::string(e.report || e.hold ? (down ? "take " : "block ") : (down ? "set up " : "unblock ")) +
                   port + ": " + e.reason;
            break;
        // The simulator runs no link monitor and no probe rounds of lbdctl's: these never come.
        case lbdctl::Event::ReHeld:
        case lbdctl::Event::NotProbed:
        case lbdctl::Event::Probing: text = std::string("daemon: ") + lbdctl::event_name(e.kind) + " " + port; break;
        }
        if (e.kind != lbdctl::Event::Loop)
            run_.summary.daemon.push_back(std::to_string(now()) + " " + lbdctl::event_name(e.kind) + " " +
                                          (e.port ? names[*e.port] : "?"));
        json f = lbdctl::event_json(e, names);
        // The entry already has its own second and step, so the event's time fields are removed.
        // The end of the wait is kept, renamed to until_s because the simulated clock counts plain
        // seconds. Erasing a key that is absent does nothing.
        f.erase("time");
        f.erase("unix_time");
        f.erase("until");
        if (f.contains("until_unix")) {
            f["until_s"] = f["until_unix"];
            f.erase("until_unix");
        }
        add("daemon", f, text);
    }
}

// The daemon's own doings while the clock moves on to `t`: waits that run out, and the probes of a port it
// gives back.
void Sim::daemon_until(unsigned long t, unsigned long &last)
{
    // Handles each deadline up to and including `t` in turn, with the clock set to that deadline,
    // before the script's step runs. The loop ends when none is left in that range, so it depends
    // on tick() moving a deadline that has come due. Without a policy it does nothing.
    while (protector_) {
        std::optional<std::int64_t> dl = protector_->next_deadline_ms();
        if (!dl || *dl > static_cast<std::int64_t>(t) * 1000)
            return;
        // Rounds up to a whole second so that tick() is not called before the deadline: 60000 ms
        // gives 60 s, 60500 ms gives 61 s. The result cannot pass `t`, since `t` is a whole second
        // no earlier than the deadline.
        unsigned long sec = static_cast<unsigned long>((*dl + 999) / 1000);
        // `last` is shared with go(), so several deadlines in one second, or a deadline at the
        // step's own second, produce a single clock entry.
        if (sec != last) {
            hk::set_seconds(sec);
            add("clock", json{{"seconds", sec}}, "");
            last = sec;
        }
        daemon_events(
            protector_->tick(lbdctl::Now{static_cast<std::int64_t>(sec) * 1000, static_cast<std::int64_t>(sec)}));
        lbdctl::Header h{0, hk::nl_portid(sock_)};
        for (std::uint16_t slot : protector_->take_probes())
            daemon_send(lbdctl::encode_send_pkt(slot, h), "SEND_PKT for " + port_text(slot),
                        json{{"msg", "SEND_PKT"}, {"slot", slot}});
        // Lets the probes travel before the next deadline is looked up. If the loop is still
        // there, the report arrives here, and whatever wait the policy then sets is seen by the
        // next pass.
        pump();
    }
}

// Copies the kernel log lines that are new since the last call. The timeline keeps the raw line in
// its fields, while the summary gets it without a closing "\r\n", the form in which the scenario
// lists expected lines.
void Sim::poll_log()
{
    std::vector<std::string> lines = hk::log();
    for (; logSeen_ < lines.size(); logSeen_++) {
        std::string l = lines[logSeen_];
        std::string shown = l;
        if (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\r\n") == 0)
            shown.resize(shown.size() - 2);
        run_.summary.log.push_back(shown);
        add("log", json{{"line", l}}, "kernel: " + shown);
    }
}

// `probe`: the probe that brought the reports, when they follow from one the hook just saw.
void Sim::poll_reports(const FrameInfo *probe)
{
    hk::NlMessage m;
    // Empties the socket, since one hook call or delivery may leave several messages. A message
    // that does not decode, or whose size is not exactly header plus port pair, is noted in the
    // timeline and skipped: it is neither counted as a report nor passed to the policy.
    while (hk::nl_recv(sock_, &m)) {
        lbdctl::Decoded d = lbdctl::decode_report(m.bytes);
        if (d.status != lbdctl::DecodeStatus::ok || m.bytes.size() != LBD_NLMSG_HDRLEN + sizeof(LBD_PORTS)) {
            add("report", json{{"bytes", m.bytes.size()}, {"error", lbdctl::decode_status_text(d.status)}},
                "daemon received a malformed message (" + std::to_string(m.bytes.size()) + " bytes, " +
                    lbdctl::decode_status_text(d.status) + ")");
            continue;
        }
        // An empty VLAN has two meanings here, an untagged probe or no known probe. The flag
        // before it tells them apart, and check() relies on that. In the JSON the same difference
        // is "vlan": null against no "vlan" key.
        ReportSeen r{d.report.txPortIndex, d.report.rxPortIndex, now(), probe != nullptr,
                     probe ? probe->vlan : std::nullopt};
        run_.summary.reports.push_back(r);
        json f{{"tx", r.tx}, {"rx", r.rx}, {"bytes", m.bytes.size()}};
        if (probe)
            f["vlan"] = r.vlan ? json(*r.vlan) : json(nullptr);
        add("report", f,
            "daemon received LOOP_INFO {" + std::to_string(r.tx) + ", " + std::to_string(r.rx) + "}: a loop from " +
                port_text(r.tx) + " to " + port_text(r.rx));
        // The receiving index comes from the message, so it is checked before it is used to look
        // up a port.
        if (s_.blockOnReport && r.rx < s_.ap.ports.size())
            toBlock_.push_back(ifindex_.at(s_.ap.ports[r.rx].ifname));
        // The policy exists from the Configure step on; reports before that are recorded but not
        // acted on. Both clocks it is given come from the same simulated second.
        if (protector_)
            daemon_events(protector_->on_report(
                d.report, lbdctl::Now{static_cast<std::int64_t>(now()) * 1000, static_cast<std::int64_t>(now())}));
    }
}

// Fills in the placeholder that on_send() reserved, now that the hooks have shown where the probe
// went. It may be called when no send is open and then does nothing, so callers need not check.
void Sim::end_send()
{
    if (!send_.active)
        return;
    send_.active = false;
    // No hook ran, so there is no list of ports to give. The entry keeps its empty text.
    if (!send_.hooked) {
        run_.events[send_.event].fields = json{{"direct", true}};
        return; /* sent straight to a port's device: no bridge, no hooks */
    }
    auto join = [](const std::vector<std::string> &v) {
        std::string j;
        for (const auto &x : v)
            j += (j.empty() ? "" : " ") + x;
        return j;
    };
    std::string t = "local-out: leaves on " + (send_.left.empty() ? std::string("no port") : join(send_.left));
    if (!send_.held.empty())
        t += "; held to its port, dropped toward " + join(send_.held);
    Event &e = run_.events[send_.event];
    e.fields = json{{"left", send_.left}, {"held", send_.held}};
    e.text = t;
}

// The log is read first, so that lines the module printed on the way to this event appear before
// it in the timeline.
void Sim::on_trace(const hk::TraceEvent &e)
{
    poll_log();
    switch (e.kind) {
    case hk::TraceEvent::Send: return on_send(e);
    case hk::TraceEvent::Report: return on_report_decision(e);
    case hk::TraceEvent::Hook: return on_hook(e);
    case hk::TraceEvent::WireTx: return on_wire_tx(e);
    case hk::TraceEvent::Deliver: return on_deliver(e);
    case hk::TraceEvent::Drop: return on_drop(e);
    }
}

// A probe the daemon asked for leaves its packet socket; its egress summary follows in the placeholder.
void Sim::on_send(const hk::TraceEvent &e)
{
    // Closes a send that is still open, so that this probe's ports are not added to the previous
    // one's summary.
    end_send();
    FrameInfo i = inspect(e.frame, e.size);
    run_.summary.sent["total"]++;
    run_.summary.sent[i.vlan ? "vlan_" + std::to_string(*i.vlan) : "untagged"]++;
    json f = frame_json(i);
    f["ifindex"] = e.peer.id;
    f["dev"] = peer_name(e.peer);
    add("probe", f, "sent " + probe_text(i) + " on " + peer_name(e.peer), false);
    // The index of the entry added on the next line. Nothing may be added between the two, or
    // end_send() would overwrite an unrelated entry.
    send_.event = run_.events.size();
    add("held", json::object(), "");
    send_.active = true;
    send_.hooked = false;
    send_.left.clear();
    send_.held.clear();
}

// The module's report decision in the hook call that comes next.
void Sim::on_report_decision(const hk::TraceEvent &e)
{
    decision_ = e.held ? Decision::Held : Decision::Stamped;
    // A held decision leaves the old stamp in place. That stamp is what unreported() needs to name
    // the earlier report that is holding this one back.
    if (!e.held)
        stamps_[{e.pair[0], e.pair[1]}] = e.stamp;
}

// Sorts hook calls by what they tell the timeline: local-out matters during a send, post-routing
// for drops and for the ports a probe leaves on, pre-routing for own probes coming back. Other
// calls, such as forward or foreign frames at pre-routing, leave no entry.
void Sim::on_hook(const hk::TraceEvent &e)
{
    // Taken and cleared before anything else, so a decision cannot be attributed to a later hook
    // call that made none.
    Decision decision = decision_;
    decision_ = Decision::None;
    FrameInfo i = inspect(e.frame, e.size, e.vlanPresent, e.vlanTci);
    json f = frame_json(i);
    f["hook"] = hook_name(e.hooknum);
    f["in"] = e.in ? json(peer_name(hk::dev(e.in))) : json(nullptr);
    f["out"] = e.out ? json(peer_name(hk::dev(e.out))) : json(nullptr);
    f["verdict"] = e.verdict == LBDK_NF_ACCEPT ? "accept" : "drop";
    if (send_.active)
        send_.hooked = true;
    if (e.hooknum == LBDK_NF_BR_LOCAL_OUT && send_.active)
        on_local_out(e, f);
    else if (e.hooknum == LBDK_NF_BR_POST_ROUTING)
        on_post_routing(e, i, f);
    else if (e.hooknum == LBDK_NF_BR_PRE_ROUTING && own_probe(i))
        on_own_probe_back(e, i, f, decision);
}

// The probe being sent, at local-out on one port: held to its own port or let through.
void Sim::on_local_out(const hk::TraceEvent &e, const json &f)
{
    // An accepted port is not noted here. It is added to the list in on_post_routing(), which sees
    // the frame on its way out.
    if (e.verdict != LBDK_NF_DROP)
        return;
    send_.held.push_back(peer_name(hk::dev(e.out)));
    run_.summary.drops["held_to_port"]++;
    run_.summary.drops["total"]++;
    add("hook", f, "");
}

void Sim::on_post_routing(const hk::TraceEvent &e, const FrameInfo &i, const json &f)
{
    std::string out = peer_name(hk::dev(e.out));
    // Drops count whether or not a probe is being sent, so forwarded frames are included. The list
    // of ports a probe left on grows during a send alone.
    if (e.verdict == LBDK_NF_DROP) {
        run_.summary.drops["toward_wireless"]++;
        run_.summary.drops["total"]++;
        add("hook", f, "post-routing: " + probe_text(i) + " dropped toward " + out + " (plain wireless)", true);
    } else if (send_.active) {
        send_.left.push_back(out);
    }
}

// One of the module's own probes back in through a port: the reports it caused, or why there is none.
void Sim::on_own_probe_back(const hk::TraceEvent &e, const FrameInfo &i, json f, Decision decision)
{
    std::string inName = peer_name(hk::dev(e.in));
    // Stays at this value when the frame came in on a bridge member that is not one of the ports,
    // for example a wireless interface.
    unsigned rx = LBD_NO_PORT;
    for (const auto &p : s_.ap.ports)
        if (p.ifname == inName)
            rx = p.slot;
    f["tx"] = i.slot;
    f["rx"] = rx == LBD_NO_PORT ? json(nullptr) : json(rx);
    // The three marks are taken before the entry is added and the queues are read. Comparing with
    // them afterwards shows whether this probe brought a report or a log line, and `at` finds the
    // entry again after others have been appended behind it.
    std::size_t before = run_.summary.reports.size();
    std::size_t logBefore = logSeen_;
    std::size_t at = run_.events.size();
    add("hook", f, "pre-routing: own " + probe_text(i) + " back in on " + inName, true);
    poll_log();
    poll_reports(&i);
    if (run_.summary.reports.size() != before)
        return;
    std::string why;
    // The order matters, as the first match is the reason given. Disabled detection explains the
    // silence whatever the port, and the module's report decision is consulted last, when nothing
    // simpler applies.
    if (!enabled_)
        why = "detection is disabled";
    else if (rx == LBD_NO_PORT)
        why = inName + " is no port: not reported";
    else if (logSeen_ > logBefore)
        why = "not reported (see the kernel log)";
    else
        why = unreported(i.slot, rx, decision);
    run_.events[at].text += " (" + why + ")";
    run_.events[at].fields["reported"] = false;
    run_.events[at].fields["why"] = why;
}

// Why a probe of `tx` back in on `rx` brought no report, from the module's report decision.
std::string Sim::unreported(unsigned tx, unsigned rx, Decision decision) const
{
    if (decision == Decision::Stamped)
        return "reported, but the report did not reach the daemon";
    // Both orders of a pair share one stamp: name the report that set it, {2, 4} even when this probe is
    // {4, 2}.
    auto stamp = stamps_.find({std::min(tx, rx), std::max(tx, rx)});
    unsigned long last = stamp == stamps_.end() ? 0 : stamp->second;
    // Searches the received reports for one made at the stamp's second, in either direction. If
    // probe {4, 2} returns at 12 s and the pair was stamped at 10 s by {2, 4}, the text is "held
    // back: {2, 4} was last reported at 10 s". With no match, the stamp was set by a report that
    // never arrived.
    const ReportSeen *by = nullptr;
    for (const ReportSeen &r : run_.summary.reports)
        if (r.at == last && ((r.tx == tx && r.rx == rx) || (r.tx == rx && r.rx == tx)))
            by = &r;
    if (by)
        return "held back: {" + std::to_string(by->tx) + ", " + std::to_string(by->rx) + "} was last reported at " +
               std::to_string(last) + " s";
    return "held back: the pair was stamped at " + std::to_string(last) +
           " s, and that report did not reach the daemon";
}

void Sim::on_wire_tx(const hk::TraceEvent &e)
{
    if (!e.wire)
        return; /* a port with nothing plugged in */
    FrameInfo i = inspect(e.frame, e.size);
    std::string from = peer_name(e.peer);
    auto w = wireName_.find(e.wire);
    std::string wire = w == wireName_.end() ? "no wire" : w->second;
    // Counted after the check above, so frames sent out of an unplugged port do not add to the
    // total.
    run_.summary.wireFrames++;
    capture(from, e.frame, e.size, true);
    json f = frame_json(i);
    f["from"] = from;
    f["wire"] = wire;
    add("wire", f, from + " -> " + wire + ": " + probe_text(i), true);
}

void Sim::on_deliver(const hk::TraceEvent &e)
{
    FrameInfo i = inspect(e.frame, e.size);
    std::string to = peer_name(e.peer);
    // Not added to the combined capture, where the sending side has already put it.
    capture(to, e.frame, e.size, false);
    json f = frame_json(i);
    f["to"] = to;
    if (e.peer.kind == hk::Peer::Endpoint) {
        // Counts by EtherType alone, so a short 0x9900 frame counts as a probe received by the
        // station.
        if (i.probeType)
            run_.summary.probesAt[to]++;
        add("station", f, to + " received " + probe_text(i), true);
    } else {
        add("deliver", f, "", true);
    }
}

void Sim::on_drop(const hk::TraceEvent &e)
{
    FrameInfo i = inspect(e.frame, e.size);
    std::string at = peer_name(e.peer);
    json f = frame_json(i);
    f["at"] = at;
    switch (e.reason) {
    case hk::TraceEvent::PortBlocked: drop("blocked_port", f, probe_text(i) + " dropped: " + at + " is blocked"); break;
    case hk::TraceEvent::SwitchFiltered: {
        auto w = wireName_.find(e.wire);
        drop("vlan_filtered", f,
             probe_text(i) + " from " + at + " not carried by " + (w == wireName_.end() ? "?" : w->second));
        break;
    }
    case hk::TraceEvent::BacklogFull:
        drop("backlog_full", f, probe_text(i) + " for " + at + " dropped: receive backlog full");
        break;
    case hk::TraceEvent::DeviceDown: drop("device_down", f, probe_text(i) + " dropped: " + at + " is down"); break;
    case hk::TraceEvent::NoReason: break;
    }
}

// Builds everything in dependency order: bridge, ports, stations, then the wires that refer to
// them by name. A name in the wiring that is neither a port, a wireless interface nor a station
// makes at() throw.
void Sim::build()
{
    hk::reset();
    bridge_ = hk::add_bridge(s_.ap.bridge);
    devName_[bridge_] = s_.ap.bridge;
    auto port = [&](const std::string &name) {
        int idx = hk::add_port(bridge_, name);
        devName_[idx] = name;
        ifindex_[name] = idx;
    };
    for (const auto &p : s_.ap.ports)
        port(p.ifname);
    for (const auto &w : s_.ap.wireless)
        port(w);
    std::map<std::string, hk::Peer> &peers = peers_;
    // ifindex_ holds the wireless interfaces as well as the ports, so both can be wired up.
    for (const auto &d : ifindex_)
        peers[d.first] = hk::dev(d.second);
    for (const auto &st : s_.stations) {
        int id = hk::add_endpoint(st);
        stationName_[id] = st;
        peers[st] = hk::endpoint(id);
        // Creates the counter at zero, so that a station no probe reaches still shows up in the
        // summary.
        run_.summary.probesAt[st] = 0;
    }
    // Wire ids follow creation order from 1 (hk numbers cables, switches and reflectors alike).
    int &wireId = wireId_;
    for (const auto &w : s_.wiring) {
        switch (w.kind) {
        case WireSpec::Cable: hk::cable(peers.at(w.members[0]), peers.at(w.members[1])); break;
        case WireSpec::Switch: {
            hk::SwitchConfig c;
            c.vlanAware = w.vlanAware;
            c.vlans = w.vlans;
            c.untagged = w.untagged;
            int sw = hk::add_switch(c);
            for (const auto &m : w.members)
                hk::switch_attach(sw, peers.at(m));
            break;
        }
        case WireSpec::Reflector: hk::reflector(ifindex_.at(w.members[0])); break;
        }
        // One step for each wiring entry, whatever its kind, which keeps the names aligned with
        // the kernel's numbering.
        wireName_[wireId++] = w.name;
    }
    for (const auto &v : s_.ap.vlans) {
        hk::lanmux_set_pvid(v.first, v.second.pvid);
        hk::lanmux_set_tagged(v.first, v.second.tagged);
    }
    hk::adminnet_set_vid(s_.ap.managementVlan);
    // Registered last, so building the network calls no handler before the name maps are complete.
    hk::set_trace_observer(&Sim::observe, this);
}

// Records the message before sending it, because the module handles it and the trace handlers run
// inside nl_send(); the cause thus stands before its effects in the timeline. Afterwards any probe
// it set off is closed. A result other than the full length is noted, and the run goes on.
void Sim::daemon_send(const lbdctl::Bytes &msg, const std::string &what, json fields)
{
    fields["bytes"] = msg.size();
    add("daemon", fields, "daemon sends " + what);
    int r = hk::nl_send(sock_, msg);
    end_send();
    poll_log();
    if (r != static_cast<int>(msg.size()))
        add("daemon", json{{"error", r}}, "daemon's send failed: " + std::to_string(r));
}

void Sim::do_step(const Step &st)
{
    lbdctl::Header h{0, hk::nl_portid(sock_)};
    switch (st.action) {
    case Step::Configure: {
        std::uint32_t pid = hk::nl_portid(sock_);
        daemon_send(lbdctl::encode_set_up(pid), "SET_UP (port id " + std::to_string(pid) + ")",
                    json{{"msg", "SET_UP"}, {"pid", pid}});
        lbdctl::Mac mac;
        std::copy(s_.ap.mac.begin(), s_.ap.mac.end(), mac.begin());
        daemon_send(lbdctl::encode_set_ap_mac(mac, h), "SET_AP_MAC " + mac_text(s_.ap.mac),
                    json{{"msg", "SET_AP_MAC"}, {"mac", mac_text(s_.ap.mac)}});
        // Zero-filled, so a slot without a port in the scenario goes out as an empty record.
        lbdctl::PortTable table{};
        std::string ports;
        json jp = json::array();
        for (const auto &p : s_.ap.ports) {
            int idx = p.sendViaPort ? ifindex_.at(p.ifname) : bridge_;
            lbdctl::Token tok;
            std::copy(p.token.begin(), p.token.end(), tok.begin());
            // The scenario's names fit (scenario.cpp checks them).
            lbdctl::make_port_record(p.ifname, static_cast<std::uint16_t>(idx), static_cast<std::uint16_t>(p.slot), tok,
                                     table[p.slot]);
            ports += " " + std::to_string(p.slot) + "=" + p.ifname + (p.sendViaPort ? "(direct)" : "");
            jp.push_back(json{{"slot", p.slot}, {"ifname", p.ifname}, {"ifindex", idx}});
        }
        // The text says "the ports" when each port is sent through its own device. In a mixed
        // setup it names the bridge, and the ports that differ are marked "(direct)" in the list.
        daemon_send(
            lbdctl::encode_set_pkt_info(table, h),
            "SET_LBD_PKT_INFO, sent via " +
                (std::all_of(s_.ap.ports.begin(), s_.ap.ports.end(), [](const PortConfig &p) { return p.sendViaPort; })
                     ? std::string("the ports")
                     : s_.ap.bridge) +
                ":" + ports,
            json{{"msg", "SET_LBD_PKT_INFO"}, {"ports", jp}});
        configured_ = true;
        if (s_.protect) {
            std::vector<lbdctl::PortRule> rules;
            for (const auto &p : s_.ap.ports) {
                // A port the protect section does not mention still gets a rule, which reports
                // loops without touching the port.
                lbdctl::PortRule r{static_cast<std::uint16_t>(p.slot), p.ifname, lbdctl::Action::report, false};
                auto it = s_.protect->ports.find(p.ifname);
                if (it != s_.protect->ports.end()) {
                    r.protect = it->second == "protect";
                    r.action = lbdctl::parse_action(it->second).value_or(lbdctl::Action::report);
                }
                rules.push_back(r);
            }
            // A second Configure step replaces the policy with a fresh one, so waits that were
            // running are forgotten.
            protector_ = std::make_unique<lbdctl::Protector>(
                rules, lbdctl::Timing{s_.protect->recoverAfter, s_.protect->recoverMax}, simPorts_);
        }
        lbdctl::Bytes mesh;
        lbdctl::encode_set_mesh_ifname(s_.ap.meshAp, s_.ap.meshSta, mesh, h);  // names checked as above
        daemon_send(mesh, "SET_MESH_IFNAME ap \"" + s_.ap.meshAp + "\" sta \"" + s_.ap.meshSta + "\"",
                    json{{"msg", "SET_MESH_IFNAME"}, {"ap", s_.ap.meshAp}, {"sta", s_.ap.meshSta}});
        break;
    }
    case Step::Enable:
        daemon_send(lbdctl::encode_enable(static_cast<std::int32_t>(st.value), h),
                    "ENABLE_LBD " + std::to_string(st.value), json{{"msg", "ENABLE_LBD"}, {"value", st.value}});
        enabled_ = static_cast<std::int32_t>(st.value);
        break;
    case Step::Send:
        daemon_send(lbdctl::encode_send_pkt(static_cast<std::uint16_t>(st.value), h),
                    "SEND_PKT for " + port_text(static_cast<unsigned>(st.value)),
                    json{{"msg", "SEND_PKT"}, {"slot", st.value}});
        break;
    case Step::Block:
    case Step::Unblock:
        hk::set_blocked(ifindex_.at(st.ifname), st.action == Step::Block);
        add("daemon", json{{"action", st.action == Step::Block ? "block" : "unblock"}, {"dev", st.ifname}},
            std::string("daemon ") + (st.action == Step::Block ? "blocks " : "unblocks ") + st.ifname);
        break;
    case Step::Down:
    case Step::Up:
        hk::set_up(ifindex_.at(st.ifname), st.action == Step::Up);
        add("link", json{{"dev", st.ifname}, {"up", st.action == Step::Up}},
            st.ifname + (st.action == Step::Up ? " is up" : " is down"));
        break;
    // The old wire's name stays in wireName_, and its id is not given out again.
    case Step::Unplug:
        hk::unplug(peers_.at(st.ifname));
        add("wiring", json{{"unplug", st.ifname}}, "the cable is pulled out of " + st.ifname);
        break;
    case Step::Plug:
        hk::cable(peers_.at(st.ifname), peers_.at(st.peer));
        wireName_[wireId_++] = "cable " + st.ifname + "-" + st.peer;
        add("wiring", json{{"plug", json::array({st.ifname, st.peer})}},
            "a new cable joins " + st.ifname + " and " + st.peer);
        break;
    case Step::Broadcast: {
        // An ARP request: broadcast, from a station's own address.
        lbdctl::Bytes f(60, 0);
        std::fill(f.begin(), f.begin() + 6, 0xff);
        // The first byte marks a locally administered unicast address and the last one is the low
        // eight bits of the endpoint id, so the station with id 3 sends from 02:5e:00:00:00:03.
        // After the EtherType the frame is left as zeros: it is there to be flooded, not answered.
        const std::uint8_t src[6] = {0x02, 0x5e, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(peers_.at(st.peer).id)};
        std::copy(src, src + 6, f.begin() + 6);
        f[12] = 0x08;
        f[13] = 0x06;
        add("broadcast", json{{"station", st.peer}, {"ethertype", 0x0806}, {"length", 60}},
            st.peer + " broadcasts an ARP request (60 bytes)");
        hk::endpoint_send(peers_.at(st.peer).id, f);
        break;
    }
    case Step::Wait: break;
    }
}

// Runs the network until it is quiet or the budget is used up. The budget is what makes a step end
// when a loop keeps frames circulating.
void Sim::pump()
{
    std::size_t done = 0;
    while (done < s_.budget && hk::pending() > 0) {
        // One delivery at a time, so that reports are read, and ports blocked, before the next
        // frame moves. A larger batch would let the loop run on past the moment the daemon reacts.
        done += hk::run(1);
        poll_log();
        // Reports caused by an own probe were already read in the hook handler, together with that
        // probe. What is left here has no known probe, hence the null.
        poll_reports(nullptr);
        for (int idx : toBlock_) {
            hk::set_blocked(idx, true);
            add("daemon", json{{"action", "block"}, {"dev", devName_.at(idx)}},
                "daemon blocks " + devName_.at(idx) + " on the report");
        }
        toBlock_.clear();
    }
    if (hk::pending() > 0)
        add("network", json{{"deliveries", done}, {"in_flight", hk::pending()}},
            "the network ran " + std::to_string(done) + " deliveries, the step's budget; " +
                std::to_string(hk::pending()) + " still in flight (a loop keeps them going)");
}

// Runs the whole scenario and gives its result away: run_ is moved out, so the object cannot be
// used for a second run.
Run Sim::go()
{
    build();
    if (hk::load() != 0) {
        poll_log();
        add("module", json{{"loaded", false}}, "the module failed to load");
        // The kernel would otherwise keep a pointer to this object after it is gone.
        hk::set_trace_observer(nullptr, nullptr);
        return std::move(run_);
    }
    add("module", json{{"loaded", true}, {"unit", NETLINK_LBD_CAP}},
        "module loaded: bridge hooks registered, netlink unit " + std::to_string(NETLINK_LBD_CAP));
    sock_ = hk::nl_open(NETLINK_LBD_CAP);
    // A value no step is expected to have, so that the first step sets the clock even when it runs
    // at second 0.
    unsigned long last = ~0UL;
    for (const Step &st : s_.script) {
        // Raised before the daemon's waits are played, so what it does between two steps is filed
        // under the later one. Entries made while loading the module belong to step 0.
        step_++;
        // Waits are played no further than the time of a step. To see a port given back, a script
        // needs a step, such as a Wait, at or after that second.
        daemon_until(st.at, last);
        if (st.at != last) {
            hk::set_seconds(st.at);
            add("clock", json{{"seconds", st.at}}, "");
            last = st.at;
        }
        do_step(st);
        pump();
    }
    end_send();
    poll_log();
    // Queued frames and port states are read while the module is still loaded, so they show the
    // end of the script and not the teardown.
    run_.summary.inFlight = static_cast<long>(hk::pending());
    for (const auto &p : s_.ap.ports)
        run_.summary.portStates[p.ifname] = lbdctl::port_state_name(hk::port_state(ifindex_.at(p.ifname)));
    hk::set_trace_observer(nullptr, nullptr);
    hk::nl_close(sock_);
    hk::unload();
    // Picks up what the module prints while it is being unloaded, which is part of the log that
    // check() compares.
    poll_log();
    return std::move(run_);
}

// Writes a list in the form used in mismatch messages, for example "[{2, 4 vlan 100 at 12}, {1, 3
// untagged}]". A VLAN or a time is shown where the entry asks for it.
std::string reports_text(const std::vector<ReportExpect> &v)
{
    std::string s = "[";
    for (const auto &r : v) {
        s += (s.size() > 1 ? ", {" : "{") + std::to_string(r.tx) + ", " + std::to_string(r.rx);
        if (r.checkVlan)
            s += r.vlan ? " vlan " + std::to_string(*r.vlan) : std::string(" untagged");
        if (r.at)
            s += " at " + std::to_string(*r.at);
        s += "}";
    }
    return s + "]";
}

}  // namespace

// The Sim lives for this call alone, and the scenario needs to stay alive no longer than that.
Run run_scenario(const Scenario &scenario)
{
    Sim sim(scenario);
    return sim.go();
}

// Returns one message for each expectation that was not met, and an empty list when the run
// matches. An expectation the scenario leaves out is not checked.
std::vector<std::string> check(const Scenario &s, const Summary &sum)
{
    std::vector<std::string> diffs;
    const Expect &e = s.expect;
    if (e.reports) {
        bool same = e.reports->size() == sum.reports.size();
        std::vector<ReportExpect> got;
        for (std::size_t i = 0; i < sum.reports.size(); i++) {
            const ReportSeen &r = sum.reports[i];
            // The received report is copied with just the details the expected one asks about, so
            // both lists print alike and the difference stands out. Reports beyond the expected
            // number are shown as bare port pairs.
            ReportExpect g{r.tx, r.rx, false, std::nullopt, std::nullopt};
            if (i < e.reports->size()) {
                const ReportExpect &x = (*e.reports)[i];
                if (x.checkVlan) {
                    g.checkVlan = r.probeKnown;
                    g.vlan = r.vlan;
                }
                if (x.at)
                    g.at = r.at;
                // When the VLAN is to be checked, the probe must be known too. Otherwise an
                // expected untagged probe would match a report whose probe was never seen, as both
                // have an empty VLAN.
                same = same && x.tx == r.tx && x.rx == r.rx && (!x.checkVlan || (r.probeKnown && x.vlan == r.vlan)) &&
                       (!x.at || x.at == r.at);
            }
            got.push_back(g);
        }
        if (!same)
            diffs.push_back("reports: expected " + reports_text(*e.reports) + ", got " + reports_text(got));
    }
    auto counts = [&](const char *what, const std::map<std::string, Count> &want,
                      const std::map<std::string, long> &have) {
        for (const auto &w : want) {
            auto it = have.find(w.first);
            // A kind that never occurred counts as zero, so a scenario can expect exactly 0 of it,
            // while a bound such as at least 1 fails.
            long v = it == have.end() ? 0 : it->second;
            if (!w.second.matches(v))
                diffs.push_back(std::string(what) + " " + w.first + ": expected " + w.second.text() + ", got " +
                                std::to_string(v));
        }
    };
    counts("drops", e.drops, sum.drops);
    counts("probes at", e.probesAt, sum.probesAt);
    counts("sent", e.sent, sum.sent);
    if (e.inFlight && !e.inFlight->matches(sum.inFlight))
        diffs.push_back("in flight: expected " + e.inFlight->text() + ", got " + std::to_string(sum.inFlight));
    // The whole list has to match in content, order and length. The message gives both lengths but
    // prints the received lines alone.
    if (e.daemon && *e.daemon != sum.daemon) {
        std::string got;
        for (const auto &l : sum.daemon)
            got += "\n    " + l;
        diffs.push_back("daemon: expected " + std::to_string(e.daemon->size()) + " changes, got " +
                        std::to_string(sum.daemon.size()) + ":" + (got.empty() ? " none" : got));
    }
    for (const auto &ps : e.portStates) {
        auto it = sum.portStates.find(ps.first);
        std::string got = it == sum.portStates.end() ? "no such port" : it->second;
        if (got != ps.second)
            diffs.push_back("port state of " + ps.first + ": expected " + ps.second + ", got " + got);
    }
    // Compared the same way, line by line and in order, including lines from loading and unloading
    // the module.
    if (e.log && *e.log != sum.log) {
        std::string got;
        for (const auto &l : sum.log)
            got += "\n    " + l;
        diffs.push_back("log: expected " + std::to_string(e.log->size()) + " lines, got " +
                        std::to_string(sum.log.size()) + ":" + (got.empty() ? " none" : got));
    }
    return diffs;
}

}  // namespace lbdsim
