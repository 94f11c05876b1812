// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the subcommands. Every argument, file and interface is checked before the socket is opened, and
// the socket's failures are turned into an explanation of what to do: the module never answers, so a
// message that reaches it but is wrong would fail without a trace outside the kernel log.
#include "command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <syslog.h>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client.h"
#include "config.h"
#include "daemon.h"
#include "events.h"
#include "lbd_version.h"
#include "module_stats.h"
#include "probe_round.h"
#include "sd_notify.h"

namespace lbdctl {
namespace {

// The bound parse_unit applies after its three-digit check, so 256 to 999 parse as numbers and are
// refused here. Units from 32 to 255 pass even though a mainline kernel rejects them:
// Session::open turns that rejection into advice about building for another unit.
constexpr int kMaxUnit = 255;
constexpr int kLastLinuxUnit = 22;  // NETLINK_SMC, the highest family Linux defines
// The longest single wait in follow() and run_watch. Between slices they look at stop_requested()
// and at their deadline, so a stop or a timeout is noticed within about half a second even if
// nothing arrives.
constexpr int kPollSliceMs = 500;

// Accepts plain decimal digits only: a sign, a space or a hex prefix makes ok false. The text is
// checked before it is converted, so std::stoi never sees more than 999 and cannot throw. For
// example "007" becomes 7 and is then refused as one of Linux's own families, while "48" is
// returned as 48.
int parse_unit(const std::string &text, const char *from)
{
    int v = 0;
    bool ok = !text.empty() && text.size() <= 3;
    for (char c : text)
        ok = ok && c >= '0' && c <= '9';
    if (ok)
        v = std::stoi(text);
    if (!ok || v > kMaxUnit)
        throw Error(kExitUsage, std::string("bad netlink unit \"") + text + "\" (" + from +
                                    "): give a protocol number such as 48, or 31 on a mainline kernel");
    // Units 0 to 22 belong to Linux's own netlink families; lbd's messages must never reach one of them.
    if (v <= kLastLinuxUnit)
        throw Error(kExitUsage, std::string("netlink unit ") + text + " (" + from +
                                    ") belongs to one of Linux's own netlink families, not to lbd: "
                                    "give the unit the module was built for (48, or 31 on a mainline kernel)");
    return v;
}

// The client, with the kernel's answers turned into advice.
class Session {
public:
    // Building a Session opens nothing. run_command makes one for whichever subcommand was given,
    // and those that talk to the daemon or read files leave c_ null. open() has to succeed before
    // a send, wait_report() or client() is used, since they dereference c_ without a test.
    Session(Env &env, int unit) : env_(env), unit_(unit) {}

    // Either c_ is set when this returns or an Error is thrown; no half-open state is left. The
    // privilege test comes before the socket is opened because its absence would otherwise show
    // nowhere: the sends would succeed and the module would ignore them.
    void open()
    {
        if (!env_.has_net_admin())
            throw Error(kExitPrivilege, "CAP_NET_ADMIN is missing (run lbdctl as root): the module silently ignores "
                                        "control messages from a sender without it, so nothing would happen");
        std::unique_ptr<Transport> t;
        int r = env_.open(unit_, t);
        if (r == 0) {
            c_ = std::make_unique<Client>(std::move(t));
            return;
        }
        if (r == -EPROTONOSUPPORT) {
            // The result has three values: loaded, not loaded, or empty when it cannot be told.
            // Only a definite "not loaded" gives kExitNotLoaded; the other two go on to the advice
            // about the unit. A unit of 32 or more gets the mainline-kernel advice first, so unit
            // 48 with the module loaded is told about unit 31, not about passing another unit.
            std::optional<bool> loaded = env_.module_loaded();
            if (loaded && !*loaded)
                throw Error(kExitNotLoaded, env_.module_installed()
                                                ? "the lbd module is not loaded: load it (modprobe lbd) and try again"
                                                : "the lbd module is not loaded: load it (insmod lbd.ko, after "
                                                  "adminnet and lanmux) and try again");
            std::string msg = "the kernel does not accept netlink unit " + std::to_string(unit_);
            if (unit_ >= 32)
                msg += ": a mainline kernel takes only units below 32; build the module for unit 31 (make "
                       "module LBD_NETLINK_UNIT=31) and pass --unit 31 (or set LBD_NETLINK_UNIT=31)";
            else if (loaded)
                msg += ": the lbd module is loaded, so it was built for another unit; pass that unit with "
                       "--unit or LBD_NETLINK_UNIT";
            else
                msg += ": load the lbd module, or pass the unit it was built for with --unit";
            throw Error(kExitUnit, msg);
        }
        if (r == -EPERM || r == -EACCES)
            throw Error(kExitPrivilege, std::string("not allowed to open netlink unit ") + std::to_string(unit_) +
                                            ": " + std::strerror(-r) + " (run lbdctl as root)");
        throw Error(kExitFailure, "cannot open netlink unit " + std::to_string(unit_) + ": " + std::strerror(-r));
    }

    Client &client() { return *c_; }
    // wait_report() returns 0 for a loss just as for a timeout, so a caller that must react to a
    // loss compares this count before and after the call, as run_daemon does.
    unsigned lost = 0;  // times the kernel said reports were lost

    // Turns a send's result into an error that says what to do.
    void check(int r, unsigned type)
    {
        // The value of type serves only to name the message in the error text. A result of 0 says
        // that the socket took the message, not that the module acted on it.
        if (r == 0)
            return;
        std::string what = std::string("sending ") + message_type_name(type);
        if (r == -ECONNREFUSED)
            throw Error(kExitNotLoaded, what + " failed: nothing listens on netlink unit " + std::to_string(unit_) +
                                            " (the lbd module is not loaded, or was unloaded): load it and "
                                            "try again");
        if (r == -EPERM || r == -EACCES)
            throw Error(kExitPrivilege, what + " failed: " + std::strerror(-r) + " (run lbdctl as root)");
        throw Error(kExitFailure, what + " failed: " + std::strerror(-r));
    }

    void register_receiver() { check(c_->register_receiver(), LBD_NL_MSG_TYPE_SET_UP); }
    void set_mac(const Mac &m) { check(c_->set_mac(m), LBD_NL_MSG_TYPE_SET_AP_MAC); }
    void set_ports(const PortTable &t) { check(c_->set_ports(t), LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO); }
    void set_mesh(const std::string &ap, const std::string &sta)
    {
        // A name too long for the message comes back from the encoder as -ENAMETOOLONG before
        // anything is sent. It takes the last branch of check() and so ends in kExitFailure, which
        // is why run_mesh tests the names with check_ifname beforehand.
        check(c_->set_mesh(ap, sta), LBD_NL_MSG_TYPE_SET_MESH_IFNAME);
    }
    void enable(bool on) { check(c_->enable(on), LBD_NL_MSG_TYPE_ENABLE_LBD); }
    void send_probes(std::uint16_t slot) { check(c_->send_probes(slot), LBD_NL_MSG_TYPE_SEND_PKT); }

    // One report within timeout_ms: 1, or 0 on timeout, signal or a datagram that is not a report (said
    // on `err`); throws on a socket error.
    int wait_report(Report &report, int timeout_ms, std::ostream &err)
    {
        // Stays ok unless a datagram was read and could not be decoded. That is what tells an
        // ignored message from a plain timeout below, as both come back as 0.
        DecodeStatus skipped = DecodeStatus::ok;
        int r = c_->wait_report(report, timeout_ms, &skipped);
        // The kernel dropped reports that did not fit the receive queue and says so once; the socket is
        // fine and the reports after them arrive.
        if (r == -ENOBUFS) {
            err << "lbdctl: reports were lost: the socket's receive queue was full\n";
            lost++;
            return 0;
        }
        if (r < 0)
            throw Error(kExitFailure, std::string("receiving from netlink unit ") + std::to_string(unit_) +
                                          " failed: " + std::strerror(-r));
        if (skipped != DecodeStatus::ok)
            err << "lbdctl: ignored a message from the kernel: " << decode_status_text(skipped) << '\n';
        return r;
    }

private:
    Env &env_;
    int unit_;
    std::unique_ptr<Client> c_;
};

// Turns typed or configured ports into the values the module's table needs, sorted by slot
// whatever order they were given in. The interface index is picked in this order: an explicit
// index, the interface to send on, the port's own interface. The first port that fails any check
// throws, so a caller gets the complete list or nothing.
std::vector<Port> resolve_ports(const std::vector<PortArg> &args, Env &env)
{
    std::vector<Port> ports;
    for (const PortArg &s : args) {
        Port p;
        p.slot = s.slot;
        p.ifname = s.ifname;
        // The port's own interface has to exist even when the probes leave through another one or
        // an index was given outright, because the name is also used to report on and act on the
        // port.
        if (env.ifindex(s.ifname) == 0)
            throw Error(kExitNoInterface, s.where + ": there is no interface named " + s.ifname + " (see `ip link`)");
        unsigned index;
        if (s.ifindex) {
            index = *s.ifindex;
        } else if (!s.sendOn.empty()) {
            index = env.ifindex(s.sendOn);
            if (index == 0)
                throw Error(kExitNoInterface, (s.sendOnWhere.empty() ? s.where : s.sendOnWhere) +
                                                  ": there is no interface named " + s.sendOn +
                                                  " to send the probes on (see `ip link`)");
        } else {
            index = env.ifindex(s.ifname);
        }
        // The check comes before the narrowing cast, which would silently wrap: index 65537 would
        // turn into 1 and name a different interface.
        if (index > 0xFFFF)
            throw Error(kExitUsage, s.where + ": interface index " + std::to_string(index) +
                                        " does not fit the module's 16-bit field");
        p.ifindex = static_cast<std::uint16_t>(index);
        if (s.token) {
            p.token = *s.token;
        } else {
            if (!env.random(p.token.data(), p.token.size()))
                throw Error(kExitFailure, "cannot read the system's random source for a token");
            // Read by print_ports, which marks the token as generated so that the user can tell it
            // from one that was typed.
            p.tokenGenerated = true;
        }
        ports.push_back(p);
    }
    std::sort(ports.begin(), ports.end(), [](const Port &a, const Port &b) { return a.slot < b.slot; });
    return ports;
}

// What `run` found (on stderr: its stdout is events only); no token: they change every round.
void print_run_ports(std::ostream &err, const std::vector<Port> &ports)
{
    for (const Port &p : ports)
        err << "lbdctl run: slot " << p.slot << "  " << p.ifname << "  ifindex " << p.ifindex << '\n';
}

void print_ports(std::ostream &out, const std::vector<Port> &ports)
{
    for (const Port &p : ports)
        out << "slot " << p.slot << "  " << p.ifname << "  ifindex " << p.ifindex << "  token " << format_token(p.token)
            << (p.tokenGenerated ? "  (generated)" : "") << '\n';
    out << std::flush;
}

// Reports carry slot numbers alone; this map is what lets print_report put interface names beside
// them. A slot missing from it is printed without a name.
Names names_of(const std::vector<PortArg> &args)
{
    Names n;
    for (const PortArg &s : args)
        n[s.slot] = s.ifname;
    return n;
}

// Both forms are flushed after each report, so a reader on a pipe sees a loop when it happens and
// not when a buffer fills. In JSON an unnamed slot keeps its key with a null value, so each line
// has the same keys; the text form leaves the parentheses out instead.
void print_report(std::ostream &out, const Report &r, std::int64_t when, const Names &names, bool json)
{
    auto name = [&](std::uint16_t port) -> const std::string * {
        auto it = names.find(port);
        return it == names.end() ? nullptr : &it->second;
    };
    if (json) {
        nlohmann::json j;
        j["time"] = utc_time(when);
        j["unix_time"] = when;
        j["tx_port"] = r.txPortIndex;
        j["tx_ifname"] = name(r.txPortIndex) ? nlohmann::json(*name(r.txPortIndex)) : nlohmann::json();
        j["rx_port"] = r.rxPortIndex;
        j["rx_ifname"] = name(r.rxPortIndex) ? nlohmann::json(*name(r.rxPortIndex)) : nlohmann::json();
        out << j.dump() << '\n' << std::flush;
        return;
    }
    auto port = [&](std::uint16_t p) {
        std::string s = "port " + std::to_string(p);
        if (const std::string *n = name(p))
            s += " (" + *n + ")";
        return s;
    };
    out << utc_time(when) << "  loop: sent on " << port(r.txPortIndex) << ", came back on " << port(r.rxPortIndex)
        << '\n'
        << std::flush;
}

// Receives for up to wait_ms and prints what is a report; returns the number of reports printed.
int receive_reports(Session &s, Env &env, std::ostream &out, std::ostream &err, int wait_ms, const Names &names,
                    bool json)
{
    Report r;
    if (s.wait_report(r, wait_ms, err) == 0)
        return 0;
    print_report(out, r, env.wall_seconds(), names, json);
    return 1;
}

// Adding 0.5 before the cast rounds to the nearest millisecond: 0.25 gives 250 and 0.0006 gives 1,
// while 0.0004 gives 0. The limit of 1e7 seconds in parse_seconds keeps the result at 1e10 at
// most, far inside 64 bits.
std::int64_t seconds_to_ms(double s) { return static_cast<std::int64_t>(s * 1000.0 + 0.5); }

// A number of seconds above 0 as typed after `what` ("--timeout"), fractions allowed.
double parse_seconds(const std::string &text, const char *what)
{
    char *end = nullptr;
    // With text that is not empty, strtod leaves end at the first character it did not use, so
    // "5x" and "abc" both fail the *end test. The test for empty text comes first in the condition
    // because end is still null then. Writing !(v > 0.0) instead of v <= 0.0 also refuses NaN, and
    // infinity is caught by the upper limit.
    double v = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(v > 0.0) || v > 1e7)
        throw Error(kExitUsage, std::string(what) + ": \"" + text + "\" is not a number of seconds above 0");
    return v;
}

// A whole number from 1 to max as typed after `what` ("--count").
unsigned parse_count(const std::string &text, const char *what, unsigned max)
{
    // Ten digits fit 64 bits: std::stoul would throw std::out_of_range past 2^32 where long has 32 bits.
    unsigned long long v = 0;
    // The digits and the length are checked before the conversion, and the range after it:
    // "4294967296" has ten digits, converts without trouble and is then refused by max. As max is
    // itself an unsigned, the final cast cannot lose anything.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text)
        ok = ok && c >= '0' && c <= '9';
    if (ok)
        v = std::stoull(text);
    if (!ok || v < 1 || v > max)
        throw Error(kExitUsage,
                    std::string(what) + ": \"" + text + "\" is not a whole number from 1 to " + std::to_string(max));
    return static_cast<unsigned>(v);
}

// One struct serves all the subcommands. The option functions bind CLI11 to its members by
// reference, so the object must stay where it is until parsing is over. For most of the strings,
// empty means not given.
struct Options {
    std::string unit;
    std::string mac;
    std::string portsFile;
    std::vector<std::string> portSpecs;
    std::string sendOn;
    // Optional, unlike the other names, because an empty name is a meaningful request here:
    // run_mesh has to tell --ap "" from no --ap at all.
    std::optional<std::string> meshAp, meshSta;
    std::vector<std::string> slots;
    bool json = false;
    std::string config;
    bool keepEnabled = false;
    bool keepBlocked = false;
    bool force = false;
    std::string stateFile;
    std::string portText;  // block, unblock: the slot
    // As typed; read by read_numbers() once the line is parsed.
    std::string countText, timeoutText, durationText, intervalText;
    unsigned count = 0;                // 0: no limit
    double timeout = 0, duration = 0;  // 0: none
    std::optional<unsigned> interval;
};

// The numbers are taken from the parser as text and read here, so that a bad one is reported in
// lbdctl's own words and with its usage exit code. It throws Error, so it has to run inside
// run_command's second try block and before a subcommand looks at the numeric fields.
void read_numbers(Options &o)
{
    if (!o.countText.empty())
        o.count = parse_count(o.countText, "--count", 1000000);
    if (!o.timeoutText.empty())
        o.timeout = parse_seconds(o.timeoutText, "--timeout");
    if (!o.durationText.empty())
        o.duration = parse_seconds(o.durationText, "--duration");
    if (!o.intervalText.empty())
        o.interval = parse_count(o.intervalText, "--interval", 86400);
}

// The footer of lbdctl --help, from the one table of exit codes (config.h).
std::string exit_codes_text()
{
    std::string t = "Exit codes:\n", quiet;
    std::size_t n = 0, left = 0;
    // A first pass counts the codes that mean nothing was sent, so that the second pass knows
    // which of them is the last. With codes 2, 3 and 4 the separators come out as "", ", " and "
    // or ", giving "2, 3 or 4"; n is already incremented when it is compared with left.
    for (const ExitCodeText &c : kExitCodes)
        left += c.nothingSent;
    for (const ExitCodeText &c : kExitCodes) {
        t += "  " + std::to_string(c.code) + "  " + c.meaning + "\n";
        if (c.nothingSent)
            quiet += (n++ == 0 ? "" : n == left ? " or " : ", ") + std::to_string(c.code);
    }
    return t + "Nothing is sent when the exit code is " + quiet + ".";
}

// Collects ports from exactly one source, a file or the --port options, and tests them for
// duplicates before any interface is looked up. With needFileOrPorts false an empty result is
// allowed.
std::vector<PortArg> port_args(const Options &o, bool needFileOrPorts)
{
    std::vector<PortArg> args;
    if (!o.portsFile.empty() && !o.portSpecs.empty())
        throw Error(kExitUsage, "give either a ports file or --port options, not both");
    if (!o.portsFile.empty()) {
        Config c = load_config(o.portsFile);
        if (c.ports.empty())
            throw Error(kExitConfig, o.portsFile + ": no ports: list them under \"ports:\"");
        args = c.ports;
    }
    for (const std::string &t : o.portSpecs) {
        PortArg p = parse_port_arg(t);
        // The one --send-on applies to each --port given, and sendOnWhere lets resolve_ports blame
        // that option, not the port, when the interface is missing. Ports from a file keep
        // whatever the file said, since only this loop sets the field.
        p.sendOn = o.sendOn;
        if (!o.sendOn.empty())
            p.sendOnWhere = "--send-on " + o.sendOn;
        args.push_back(p);
    }
    if (!o.sendOn.empty())
        check_ifname(o.sendOn);
    check_unique(args, kExitUsage);
    if (needFileOrPorts && args.empty())
        throw Error(kExitUsage, "no ports given: name a ports file or give --port SLOT:IFNAME[:TOKEN]");
    return args;
}

// Names only the ports that something may happen to or that are protected; ports that merely
// report are left out. Protection takes precedence over the action, so a protected slot 2 on wan
// reads "2 (wan) protected" whatever its action is.
std::string rules_text(const std::vector<PortRule> &rules)
{
    std::string t;
    for (const PortRule &r : rules) {
        if (!r.protect && r.action == Action::report)
            continue;
        t += (t.empty() ? "" : ", ") + std::to_string(r.slot) + " (" + r.ifname + ") " +
             (r.protect ? "protected" : action_name(r.action));
    }
    return t.empty() ? "every port reports only" : t;
}

// Declared ahead because parse_error_text needs the list of names, while the table they come from
// has to follow the run functions it points to.
std::string subcommand_names();

// What the parser found wrong, in the words of lbdctl's other messages.
std::string parse_error_text(const CLI::ParseError &e)
{
    // CLI11 offers its details only as prose, so the exception type picks the case and the text
    // supplies the word to quote. For leftover arguments the words follow the first ": ", and only
    // the first of them is named. A message that does not have the expected shape is passed on
    // unchanged.
    std::string what = e.what();
    std::size_t colon = what.find(": ");
    if (dynamic_cast<const CLI::ExtrasError *>(&e) && colon != std::string::npos) {
        std::string first = what.substr(colon + 2);
        first = first.substr(0, first.find(' '));
        if (!first.empty() && first[0] == '-')
            return "unknown option \"" + first + "\"";
        return "unexpected argument \"" + first + "\"";
    }
    if (dynamic_cast<const CLI::RequiredError *>(&e) && what.find("subcommand") != std::string::npos)
        return "a subcommand is required: " + subcommand_names();
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) && what.find(" missing") != std::string::npos &&
        colon != std::string::npos)
        return what.substr(0, colon) + " needs a value";
    return what;
}

// What `run` drives the module and the ports with, from its configuration file.
struct DaemonPlan {
    Config c;
    unsigned interval = 5;
    std::vector<Port> ports;
    std::vector<PortRule> rules;
    // Not the same as the ifindex in ports: that one may belong to the interface the probes are
    // sent on, such as the bridge, while this one is always looked up from the port's own name.
    std::map<std::string, unsigned> ifindexes;  // each port's own
};

// Reads and checks a configuration without touching the module or a port, which is why starting,
// reloading and "check" can share it. It throws on the first problem, and then the caller's
// existing plan is untouched. After it returns, c.mac is set and c.ports is not empty; run_daemon
// relies on this when it dereferences the MAC.
DaemonPlan plan_daemon(const Options &o, Env &env)
{
    DaemonPlan p;
    p.c = load_config(o.config);
    if (!p.c.mac)
        throw Error(kExitConfig, o.config + ": the device MAC is missing: add \"mac: AA:BB:CC:DD:EE:FF\"");
    if (p.c.ports.empty())
        throw Error(kExitConfig, o.config + ": no ports: list them under \"ports:\"");
    // An --interval on the command line goes on winning after a reload, because the reload passes
    // the same Options again.
    p.interval = o.interval.value_or(p.c.interval);
    p.ports = resolve_ports(p.c.ports, env);
    for (const PortArg &a : p.c.ports)
        p.rules.push_back(PortRule{a.slot, a.ifname, a.action, a.protect});
    for (const PortRule &r : p.rules)
        p.ifindexes[r.ifname] = env.ifindex(r.ifname);
    std::sort(p.rules.begin(), p.rules.end(), [](const PortRule &a, const PortRule &b) { return a.slot < b.slot; });
    return p;
}

// A token the file gives is for `lbdctl ports`: run draws its own, every round.
void warn_unused_tokens(const Config &c, std::ostream &err)
{
    for (const PortArg &a : c.ports)
        if (a.token)
            err << "lbdctl run: " << a.where << ": the token is not used: run draws a new one for every round\n";
}

// The lock and the control socket both live in this directory. A client therefore finds the daemon
// only if both see the same LBDCTL_RUNTIME_DIR; with different values they would neither meet on
// the socket nor see each other's lock.
std::string runtime_dir(Env &env)
{
    if (auto d = env.getenv("LBDCTL_RUNTIME_DIR"); d && !d->empty())
        return *d;
    return kRuntimeDir;
}

std::string lock_path(Env &env) { return runtime_dir(env) + "/lock"; }

// A holder without a role is taken for "run". The pid can be missing because the lock may be seen
// as held before its owner has written its details, so a pid of 0 or below is put into words.
std::string owner_text(const LockOwner &o)
{
    std::string who = "lbdctl " + (o.role.empty() ? std::string("run") : o.role);
    return who + " (" + (o.pid > 0 ? "pid " + std::to_string(o.pid) : std::string("its pid not written yet")) + ")";
}

// Takes the one owner's lock for this process's lifetime, or throws naming the owner.
void take_owner_lock(Env &env, const char *role)
{
    LockOwner holder;
    int r = env.daemon_io().take_lock(lock_path(env), role, holder);
    // The hint about --force is given to watch alone: run_watch skips this function when it is
    // given, whereas run_daemon takes the lock regardless of it.
    if (r == -EWOULDBLOCK)
        throw Error(kExitBusy, owner_text(holder) + " owns the module: it reports to one process only, and lbdctl " +
                                   role + " would take its reports away (stop it first" +
                                   (std::string(role) == "watch" ? ", or give --force)" : ")"));
    if (r != 0)
        throw Error(kExitFailure, "cannot take the lock " + lock_path(env) + ": " + std::strerror(-r));
}

// A command that would change the module while the daemon owns it: refused unless --force. (A watch that
// owns it minds no change: it only prints.)
void check_no_daemon(const Options &o, Env &env, const char *what)
{
    if (o.force)
        return;
    std::optional<LockOwner> holder = env.daemon_io().lock_holder(lock_path(env));
    if (!holder || holder->role == "watch")
        return;
    throw Error(kExitBusy, owner_text(*holder) + " owns the module; " + what +
                               " would change it behind the daemon's back: change the daemon's configuration "
                               "and run lbdctl reload, or give --force");
}

// The module's socket, for the daemon.
class SessionLink final : public ModuleLink {
public:
    // Sends go through Session, so a failed one arrives as an Error with advice and not as a
    // return value, which the ModuleLink methods do not have. The Session is borrowed and must
    // outlive this object.
    explicit SessionLink(Session &s) : s_(s) {}
    void set_ports(const PortTable &table) override { s_.set_ports(table); }
    void send_probes(std::uint16_t slot) override { s_.send_probes(slot); }

private:
    Session &s_;
};

// The daemon from start to stop. The configuration, the lock, the event loop, the link monitor and
// the control socket are all obtained before the module's socket is opened, so a failure in any of
// them leaves the module as it was. The module is then configured and enabled, the loop runs until
// a stop or the end of --duration, and the ports and the module are put back as the options say.
// The lambdas share the local plan, rounds and next by reference.
int run_daemon(const Options &o, Session &s, Env &env, std::ostream &out, std::ostream &err)
{
    DaemonPlan plan = plan_daemon(o, env);
    // Taken before the control socket is set up and before the module is touched, so a second
    // daemon stops here without disturbing the first one's socket or registration.
    take_owner_lock(env, "run");
    int loopError = 0;
    std::unique_ptr<EventLoop> loop = env.event_loop(loopError);
    if (!loop)
        throw Error(kExitFailure, std::string("cannot set up the daemon's wait: ") + std::strerror(-loopError));
    std::unique_ptr<LinkSource> links;
    if (int r = env.link_monitor(links); r != 0)
        throw Error(kExitFailure, std::string("cannot follow the links (rtnetlink): ") + std::strerror(-r));

    const std::string ctlPath = runtime_dir(env) + "/ctl";
    int ctlError = 0;
    std::unique_ptr<CtlListener> ctl = env.ctl_listen(ctlPath, ctlError);
    if (!ctl)
        throw Error(kExitFailure, "cannot listen on " + ctlPath + ": " + std::strerror(-ctlError));

    DaemonOptions d;
    d.timing = plan.c.timing;
    d.json = o.json;
    d.keepBlocked = o.keepBlocked;
    d.stateFile = o.stateFile.empty() ? plan.c.stateFile : o.stateFile;
    d.exec = plan.c.exec;
    d.journal = env.journal();
    d.ifindexes = plan.ifindexes;
    Daemon daemon(plan.rules, d, env.daemon_io(), out, err);
    // Two clocks are read together: the monotonic one for deadlines, which a clock change must not
    // move, and the wall clock for the times shown to people.
    auto now = [&] { return Now{env.monotonic_ms(), env.wall_seconds()}; };
    warn_unused_tokens(plan.c, err);

    // Each round sends the table again with new tokens, then the probes of the ports not held.
    auto rounds = std::make_unique<ProbeRounds>(plan.c.ports);
    auto held = [&](std::uint16_t slot) { return daemon.held(slot); };
    // The first table is ready before the socket is opened. Its table is sent during setup below,
    // while its slots and events wait until the daemon has started, because starting may take over
    // ports as held.
    ProbeRounds::Round first = rounds->next(env, env.daemon_io().ports(), held, now());

    s.open();
    s.register_receiver();
    s.set_mac(*plan.c.mac);
    s.set_ports(first.table);
    if (plan.c.meshAp || plan.c.meshSta)
        s.set_mesh(plan.c.meshAp.value_or(""), plan.c.meshSta.value_or(""));
    // Detection is switched on last, when the module already has its receiver, the MAC, the table
    // and any mesh names.
    s.enable(true);
    print_run_ports(err, plan.ports);
    err << "lbdctl run: detection enabled; probing " << plan.ports.size() << " port(s) every " << plan.interval
        << " s with new tokens each time; " << rules_text(plan.rules) << "; Ctrl-C stops\n";
    daemon.start(now());
    env.notify("READY=1\nSTATUS=probing " + std::to_string(plan.ports.size()) + " port(s)");
    // The watchdog is pinged from the loop alone, at half its interval: a loop that hangs stops pinging.
    const std::int64_t watchdog = watchdog_interval_ms(env.getenv("WATCHDOG_USEC").value_or(""),
                                                       env.getenv("WATCHDOG_PID").value_or(""), env.daemon_io().pid()) /
                                  2;
    // When watchdog is 0 this value is never used: both places that read it test watchdog > 0
    // first. With a service watchdog of 30 s, halving gives a ping every 15000 ms, which leaves
    // room for one late pass of the loop.
    std::int64_t nextPing = env.monotonic_ms() + watchdog;
    SessionLink module(s);
    // The first round's table is the module's already; a port the start took over as held is not probed.
    daemon.probe_round(module, nullptr, first.slots, first.events);
    daemon.take_probes();  // a port the start gave back was among them

    const std::int64_t start = env.monotonic_ms();
    const bool timed = o.duration > 0;
    // Without --duration this equals start; it is harmless because the loop looks at it only when
    // timed is true.
    const std::int64_t end = start + seconds_to_ms(o.duration);
    std::int64_t next = start + static_cast<std::int64_t>(plan.interval) * 1000;
    std::int64_t lastRound = start;

    // The configuration re-read: parsed and checked whole first, so that a bad file keeps the one in use.
    auto reload = [&]() -> CtlReply {
        CtlReply reply;
        DaemonPlan fresh;
        try {
            // Built into a separate plan so that an error leaves the old one whole. RELOADING=1 is
            // sent only after this has succeeded, since the service manager then waits for a
            // READY=1 that the error path would not send.
            fresh = plan_daemon(o, env);
        } catch (const Error &e) {
            // Nothing changed: the manager is not told of a reload at all.
            err << "lbdctl run: reload: " << e.what() << "; the configuration in use stays\n";
            env.daemon_io().syslog(LOG_ERR, std::string("reload: ") + e.what() + "; the configuration in use stays");
            reply.code = kCtlConfigError;
            reply.msg = std::string(e.what()) + "; the configuration in use stays";
            return reply;
        }
        env.notify("RELOADING=1");
        daemon.reconfigure(fresh.rules, fresh.c.timing, fresh.ifindexes, now());
        // Only settings that differ from the plan in use are sent again, so this comparison has to
        // come before plan is replaced below. A mesh name that was removed from the file differs
        // too, and is sent as an empty name to clear it.
        if (fresh.c.mac != plan.c.mac)
            s.set_mac(*fresh.c.mac);
        if (fresh.c.meshAp != plan.c.meshAp || fresh.c.meshSta != plan.c.meshSta)
            s.set_mesh(fresh.c.meshAp.value_or(""), fresh.c.meshSta.value_or(""));
        plan = std::move(fresh);
        warn_unused_tokens(plan.c, err);
        // The ports' table comes with the next round, which is now.
        rounds = std::make_unique<ProbeRounds>(plan.c.ports);
        // Makes the round due on the next pass of the loop. The module keeps the old port table
        // until then, and the new ProbeRounds supplies the new one.
        next = env.monotonic_ms();
        std::ostringstream m;
        m << "reloaded " << o.config << "; probing " << plan.ports.size() << " port(s) every " << plan.interval
          << " s; " << rules_text(plan.rules);
        err << "lbdctl run: " << m.str() << '\n';
        // Ends the reload that RELOADING=1 announced to the service manager.
        env.notify("READY=1");
        reply.code = kCtlReconfigured;
        reply.msg = m.str();
        return reply;
    };

    // The control socket's requests, answered from within the loop.
    daemon.on_event([&](const std::string &line) { ctl->publish(line); });
    const unsigned myUid = env.uid();
    // Answers one request. It is called while the loop waits, on the same thread, so it may use
    // the daemon, the plan and next without a lock; by the same token a slow answer holds up the
    // probes and the watchdog ping.
    auto handle = [&](const CtlRequest &q, const Peer &peer) -> CtlReply {
        CtlReply r;
        // Permission is settled before any command is looked at. Only the commands ctl_mutates()
        // names are restricted; the others are answered for whoever was able to connect.
        if (ctl_mutates(q.cmd) && peer.uid != 0 && peer.uid != myUid) {
            r.code = kCtlDenied;
            r.msg = q.cmd + " is for root or the daemon's own user (uid " + std::to_string(myUid) + "), not uid " +
                    std::to_string(peer.uid);
        } else if (q.cmd == "ping") {
            r.msg = "lbdctl run (pid " + std::to_string(env.daemon_io().pid()) + ") is running";
        } else if (q.cmd == "status") {
            r.msg = "status";
            r.data = daemon.status_json(now());
        } else if (q.cmd == "events") {
            r.code = kCtlFollowing;
            r.msg = "following events";
        } else if (q.cmd == "block" || q.cmd == "unblock") {
            const bool block = q.cmd == "block";
            // Both calls return an empty string when done and otherwise the reason. The port is
            // dereferenced without a test, so a block or unblock request must have one by the time
            // it gets here.
            std::string e = block ? daemon.hold(*q.port, now()) : daemon.release(*q.port, now());
            if (!block && e.empty())
                daemon.probe_given_back(module);  // a loop still there is found at once
            // The wording of the reason selects the code: one that begins with "cannot " means
            // that the port exists but the change was refused, and anything else means there is no
            // such port. Rewording those messages in the daemon would change the code clients
            // receive, and with it their exit code.
            r.code = e.empty() ? kCtlOk : e.rfind("cannot ", 0) == 0 ? kCtlRefused : kCtlNoSuchPort;
            r.msg = e.empty() ? (block ? "blocked port " : "unblocked port ") + std::to_string(*q.port) : e;
        } else if (q.cmd == "reload") {
            r = reload();
        } else if (q.cmd == "check") {
            // Works on a copy of the options so that another file can be tried; the resulting plan
            // is dropped and the one in use is not touched.
            Options c = o;
            if (q.config)
                c.config = *q.config;
            try {
                plan_daemon(c, env);
                r.code = kCtlConfigOk;
                r.msg = c.config + ": the configuration is good";
            } catch (const Error &e) {
                r.code = kCtlConfigError;
                r.msg = e.what();
            }
        }
        // Set last because reload() replaces the whole reply. The id lets the client match the
        // answer to its request.
        r.id = q.id;
        return r;
    };
    ctl->attach(*loop, handle);

    // The links: a held port put back to forwarding is held again at once, and a change of what the table
    // names (a port re-added, a bridge re-created) brings the next round forward, at most one a second.
    auto follow_links = [&] {
        std::vector<LinkFact> facts;
        bool overrun = false;
        if (int r = links->read(facts, overrun); r != 0)
            throw Error(kExitFailure, std::string("following the links (rtnetlink) failed: ") + std::strerror(-r));
        if (overrun) {
            err << "lbdctl run: link messages were lost (rtnetlink's queue was full); looking at every port\n";
            daemon.recheck(now());
        }
        bool due = overrun;
        for (const LinkFact &f : facts) {
            daemon.link(f, now());
            due = due || rounds->concerns(f);
        }
        // Never moves a round later, and keeps it at least a second after the previous one. With
        // the last round at 10000 and the next due at 15000, a change at 10200 moves it to 11000;
        // a change at 12000 also gives 11000, which is already past, so the round runs on the next
        // pass. A burst of link messages thus costs one round.
        if (due)
            next = std::min(next, lastRound + 1000);
    };
    if (links->fd() >= 0)
        loop->add(links->fd(), follow_links);

    Transport &lbd = s.client().transport();
    for (;;) {
        // Runs before the round is considered, so that a port whose time is up has been dealt with
        // when the held ports are left out of the probes.
        daemon.tick(now());
        std::int64_t t = env.monotonic_ms();
        if (timed && t >= end)
            break;
        const std::int64_t step = static_cast<std::int64_t>(plan.interval) * 1000;
        if (t >= next) {
            // A port given back is among the round's probes: its table would void a probe sent just before.
            daemon.take_probes();
            ProbeRounds::Round r = rounds->next(env, env.daemon_io().ports(), held, now());
            daemon.probe_round(module, &r.table, r.slots, r.events);
            lastRound = t;
            // Adding the step to the planned time, not to the current one, keeps small delays from
            // adding up: due at 10000 and run at 10020 with a step of 5000, the next is at 15000.
            // If the loop fell so far behind that this is past as well, for example at 17000, the
            // missed rounds are dropped and the next is at 22000.
            next += step;
            if (next <= t)
                next = t + step;
        } else {
            // A port given back is probed at once: a loop still there is caught before a storm builds up.
            daemon.probe_given_back(module);
        }
        // The wait ends at the earliest of the next round, the daemon's own deadline, the end of
        // --duration and the watchdog ping. Any new timed work has to be added here, or it would
        // be done only when something else wakes the loop.
        std::int64_t until = next;
        if (auto dl = daemon.next_deadline_ms())
            until = std::min(until, *dl);
        if (timed)
            until = std::min(until, end);
        if (watchdog > 0)
            until = std::min(until, nextPing);
        // The subtraction goes negative when a deadline has already passed, and a negative timeout
        // means forever in Transport's terms; the lower bound of 0 makes it a poll instead.
        Wake w = loop->wait(lbd, std::max<std::int64_t>(0, until - t));
        if (watchdog > 0 && env.monotonic_ms() >= nextPing) {
            env.notify("WATCHDOG=1");
            nextPing = env.monotonic_ms() + watchdog;
        }
        if (links->fd() < 0)
            follow_links();  // a stand-in has nothing to poll: it is read at every wake
        if (w.stop || env.stop_requested())
            break;
        if (w.reload)
            reload();  // SIGHUP: said on stderr and syslog
        // Everything the socket holds: a report is acted on as soon as it is read.
        for (bool more = w.module; more;) {
            Report r;
            // A loss is visible only as a change of this count, because wait_report() returns 0
            // for it. That 0 also ends the draining loop, as does a datagram that is not a report;
            // whatever is still queued is left for a later pass.
            const unsigned lost = s.lost;
            more = s.wait_report(r, 0, err) == 1;
            if (s.lost != lost)
                daemon.lost_reports(now());
            if (more)
                daemon.report(r, now());
        }
    }
    env.notify("STOPPING=1");
    daemon.stop(now());
    // Done after daemon.stop(), so the daemon has finished with the ports before detection is
    // switched off.
    if (!o.keepEnabled)
        s.enable(false);
    err << "lbdctl run: stopped after " << daemon.reports() << " report(s)"
        << (o.keepEnabled ? "; detection left enabled" : "; detection disabled");
    // The user is told which ports were deliberately left held, and how, because after this
    // process ends nothing will give them back by itself.
    if (o.keepBlocked)
        for (const PortStatus &p : daemon.protector().status())
            if (p.phase == PortStatus::Held)
                err << "; port " << p.rule.slot << " (" << p.rule.ifname << ") left "
                    << (p.rule.action == Action::down ? "down" : "blocked");
    err << '\n';
    return kExitOk;
}

// ---- the daemon's clients (ctl_proto.h) ------------------------------------------------------------------

std::string ctl_path(Env &env) { return runtime_dir(env) + "/ctl"; }

// A connection to the running daemon, or throws: no daemon (kExitNoDaemon), or not allowed.
std::unique_ptr<CtlConnection> connect_daemon(Env &env)
{
    std::unique_ptr<CtlConnection> c;
    int r = env.ctl_connect(ctl_path(env), c);
    // -ENOENT means there is no socket file; -ECONNREFUSED means the file is there but no process
    // listens on it, as after a daemon that was killed. Both count as no daemon running.
    if (r == -ENOENT || r == -ECONNREFUSED)
        throw Error(kExitNoDaemon, "no lbdctl run is running: nothing listens on " + ctl_path(env));
    if (r == -EACCES || r == -EPERM)
        throw Error(kExitPrivilege,
                    "not allowed to connect to " + ctl_path(env) + " (root, or a member of the service's group, may)");
    if (r != 0)
        throw Error(kExitFailure, "cannot connect to " + ctl_path(env) + ": " + std::strerror(-r));
    return c;
}

// The error text in ask() spells this limit out as 30 s, so the two have to be changed together.
constexpr int kCtlReplyMs = 30000;

CtlReply ask(CtlConnection &c, const CtlRequest &q)
{
    CtlReply reply;
    int r = ctl_request(c, q, reply, kCtlReplyMs);
    if (r == -ETIMEDOUT)
        throw Error(kExitFailure, "lbdctl run did not answer \"" + q.cmd + "\" within 30 s");
    if (r != 0)
        throw Error(kExitFailure, "the daemon's answer to \"" + q.cmd + "\" was lost: " +
                                      (r == -EPROTO ? std::string("not a reply") : std::strerror(-r)));
    return reply;
}

// A reply's code as lbdctl's exit code: below 8000 done.
int exit_of(const CtlReply &r)
{
    if (r.code < 8000)
        return kExitOk;
    // The codes named here have an exit code of their own. Of the remaining ones, 9000 and above
    // blame the request and give kExitUsage, while 8000 to 8999 say that the daemon could not do
    // it and give kExitFailure.
    switch (r.code) {
    case kCtlConfigError: return kExitConfig;
    case kCtlDenied: return kExitPrivilege;
    case kCtlNoSuchPort: return kExitUsage;
    default: return r.code >= 9000 ? kExitUsage : kExitFailure;
    }
}

int say(const CtlReply &r, std::ostream &out, std::ostream &err)
{
    if (r.code < 8000)
        out << r.msg << '\n';
    else
        err << "lbdctl: " << r.msg << " (" << r.code << ")\n";
    return exit_of(r);
}

// The daemon's events as they come, each to `print` (false: enough); ends on a signal, --timeout, or the
// daemon's end.
void follow(Env &env, const Options &o, const std::function<bool(const nlohmann::json &, const std::string &)> &print)
{
    // Returns quietly on a signal, a timeout or when print has had enough, so a caller that wants
    // a certain number of events has to keep its own count, as run_watch does. Losing the daemon
    // is an error and throws.
    std::unique_ptr<CtlConnection> c = connect_daemon(env);
    CtlRequest q;
    q.id = 1;
    q.cmd = "events";
    CtlReply r = ask(*c, q);
    // Any reply but kCtlFollowing is an error here, even one from the success range. Such a code
    // would map to kExitOk, so it is replaced by kExitFailure to keep an Error from carrying exit
    // code 0.
    if (r.code != kCtlFollowing)
        throw Error(exit_of(r) == kExitOk ? kExitFailure : exit_of(r), r.msg);
    const bool timed = o.timeout > 0;
    const std::int64_t end = env.monotonic_ms() + seconds_to_ms(o.timeout);
    while (!env.stop_requested()) {
        std::int64_t wait = kPollSliceMs;
        if (timed) {
            std::int64_t left = end - env.monotonic_ms();
            if (left <= 0)
                return;
            wait = std::min(wait, left);
        }
        std::string line;
        int n = c->read_line(line, static_cast<int>(wait));
        if (n == -EPIPE)
            throw Error(kExitFailure, "lbdctl run stopped");
        if (n < 0)
            throw Error(kExitFailure, std::string("reading the daemon's events failed: ") + std::strerror(-n));
        if (n == 0)
            continue;
        // Parsed without exceptions: a line that is not JSON, or that has no event object, is
        // passed over and does not end the stream.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("event") || !j["event"].is_object())
            continue;
        if (!print(j["event"], j.value("text", std::string())))
            return;
    }
}

int run_events(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &)
{
    unsigned got = 0;
    follow(env, o, [&](const nlohmann::json &e, const std::string &text) {
        if (o.json)
            out << e.dump() << '\n' << std::flush;
        else
            out << e.value("time", std::string()) << "  " << text << '\n' << std::flush;
        // Without --count the test ends at its first half and got stays 0. With --count 3 the
        // third event makes ++got equal to 3, so false is returned after it has been printed.
        // Running out of time first is not an error for this command, unlike for watch.
        return o.count == 0 || ++got < o.count;
    });
    return kExitOk;
}

// A fixed id is enough because each of these connections carries a single request.
CtlRequest request_of(const char *cmd)
{
    CtlRequest q;
    q.id = 1;
    q.cmd = cmd;
    return q;
}

int run_block(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &err)
{
    CtlRequest q = request_of("block");
    // Read before connecting, so a bad slot is reported as a usage error whether or not a daemon
    // runs.
    q.port = parse_slot(o.portText);
    // The connection is a temporary that lives until the end of the full expression, so it is
    // still open while ask() waits for the reply, and is closed before this function's caller
    // continues.
    return say(ask(*connect_daemon(env), q), out, err);
}

int run_unblock(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &err)
{
    CtlRequest q = request_of("unblock");
    q.port = parse_slot(o.portText);
    return say(ask(*connect_daemon(env), q), out, err);
}

int run_reload(const Options &, Session &, Env &env, std::ostream &out, std::ostream &err)
{
    return say(ask(*connect_daemon(env), request_of("reload")), out, err);
}

int run_ping(const Options &, Session &, Env &env, std::ostream &out, std::ostream &err)
{
    return say(ask(*connect_daemon(env), request_of("ping")), out, err);
}

// With a daemon running, it checks (with its view of the interfaces); without, this command does.
int run_check(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &err)
{
    std::unique_ptr<CtlConnection> c;
    // Any failure to connect, a missing permission included, leads to checking the file in this
    // process. Without a file name the daemon is asked about its own configuration, which is why
    // the name is required only further down.
    if (env.ctl_connect(ctl_path(env), c) == 0) {
        CtlRequest q = request_of("check");
        if (!o.config.empty())
            q.config = o.config;
        return say(ask(*c, q), out, err);
    }
    if (o.config.empty())
        throw Error(kExitUsage, "no lbdctl run is running: name the configuration file to check");
    // Called for its exceptions only: if it returns, the configuration is good.
    plan_daemon(o, env);
    out << o.config << ": the configuration is good\n";
    return kExitOk;
}

// The bridge's own view of each port, beside the daemon's.
std::string live_text(const nlohmann::json &st)
{
    std::string text = state_text(st, true), outText;
    std::istringstream in(text);
    std::size_t i = 0;
    const nlohmann::json ports = st.value("ports", nlohmann::json::array());
    for (std::string l; std::getline(in, l);) {
        // Lines are matched to ports by position: the n-th line beginning with "slot " gets the
        // bridge data of the n-th entry in ports. This holds as long as state_text() writes one
        // such line per port in the order of the array. Other lines pass through unchanged and do
        // not advance i.
        if (l.rfind("slot ", 0) == 0 && i < ports.size()) {
            const nlohmann::json b = ports[i++].value("bridge", nlohmann::json::object());
            auto str = [](const nlohmann::json &v) { return v.is_string() ? v.get<std::string>() : std::string("?"); };
            l += b.contains("error") ? "; bridge: " + str(b["error"])
                                     : "; bridge: " + str(b["port_state"]) + ", link " + str(b["link"]);
        }
        outText += l + "\n";
    }
    return outText;
}

int run_status(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &)
{
    // Live from the daemon when one runs (and no other file is asked for); its file otherwise.
    std::unique_ptr<CtlConnection> c;
    // Naming a state file always means reading that file. Otherwise a daemon that cannot be
    // reached is no error by itself: the command falls back to the default file and fails only if
    // that cannot be read either.
    if (o.stateFile.empty() && env.ctl_connect(ctl_path(env), c) == 0) {
        CtlReply r = ask(*c, request_of("status"));
        if (r.code >= 8000 || !r.data.is_object())
            throw Error(exit_of(r) == kExitOk ? kExitFailure : exit_of(r), r.msg);
        if (o.json)
            out << r.data.dump() << '\n';
        else
            out << live_text(r.data);
        return kExitOk;
    }
    std::string path = o.stateFile.empty() ? std::string(kDefaultStateFile) : o.stateFile;
    std::string text;
    DaemonIo &io = env.daemon_io();
    if (int r = io.read_file(path, text); r != 0)
        throw Error(kExitNoState, "cannot read the state file " + path + ": " + std::strerror(-r) +
                                      " (is lbdctl run running? It writes the file its configuration's "
                                      "\"state_file\" names, by default " +
                                      kDefaultStateFile + ")");
    nlohmann::json st = nlohmann::json::parse(text, nullptr, false);
    // The order of the tests matters: operator[] throws on JSON that is not an object. On an
    // object without "ports" it adds a null, which then fails is_array().
    if (st.is_discarded() || !st.is_object() || !st["ports"].is_array())
        throw Error(kExitFailure, path + " is not a state file of lbdctl run");
    if (o.json)
        out << st.dump() << '\n';
    else
        out << state_text(st, io.process_alive(st.value("pid", 0)));
    // The file can outlive the daemon that wrote it, so the pid stored in it is checked against
    // the running processes.
    return kExitOk;
}

// The module's counters, or nullopt when it is not loaded (no file); throws on a file it cannot read or parse.
std::optional<ModuleCounters> read_module_counters(DaemonIo &io)
{
    std::string text, error;
    int r = io.read_file(kModuleStatFile, text);
    if (r == -ENOENT)
        return std::nullopt;
    if (r != 0)
        throw Error(kExitFailure, std::string("cannot read ") + kModuleStatFile + ": " + std::strerror(-r));
    std::optional<ModuleCounters> c = parse_module_counters(text, error);
    if (!c)
        throw Error(kExitFailure, std::string(kModuleStatFile) + " is not the module's counters as this lbdctl " +
                                      "reads them: " + error);
    return c;
}

std::string pad(const std::string &s, std::size_t width)
{
    // Text that is already as wide as the column or wider is returned as it is. The comparison
    // comes first because the sizes are unsigned and the subtraction would wrap to a huge count.
    return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

int run_show(const Options &o, Session &, Env &env, std::ostream &out, std::ostream &)
{
    // Joins three sources by slot: the module's counters, the daemon's state file and the bridge.
    // Each may be missing without failing the command, and an unreadable state file counts as
    // absent here; a file that is present but does not parse still throws. A std::map holds the
    // rows, so they come out in slot order.
    DaemonIo &io = env.daemon_io();
    std::optional<ModuleCounters> counters = read_module_counters(io);
    const std::string path = o.stateFile.empty() ? std::string(kDefaultStateFile) : o.stateFile;
    std::string text;
    nlohmann::json st;  // null: no state file
    if (io.read_file(path, text) == 0) {
        st = nlohmann::json::parse(text, nullptr, false);
        if (st.is_discarded() || !st.is_object() || !st["ports"].is_array())
            throw Error(kExitFailure, path + " is not a state file of lbdctl run");
    }
    const bool alive = st.is_object() && io.process_alive(st.value("pid", 0));

    // One row per port the daemon names, and per slot the module counts probes of.
    struct Row {
        // An empty optional means that the source had nothing to say about this slot. It is shown
        // as "-" in the table and as null in JSON, which keeps it apart from a real count of 0.
        std::optional<std::string> ifname, action, daemon, bridge;
        std::optional<std::uint64_t> seen;
    };
    std::map<unsigned, Row> rows;
    if (st.is_object())
        for (const nlohmann::json &p : st["ports"]) {
            Row &r = rows[p.value("slot", 0u)];
            r.ifname = p.value("ifname", std::string());
            r.action = p.value("action", std::string());
            r.daemon = p.value("protect", false) ? std::string("protected") : p.value("state", std::string());
        }
    if (counters)
        for (std::size_t i = 0; i < counters->names.size(); i++) {
            const std::string &n = counters->names[i];
            // Matches exactly "probe_seen" and one digit: "probe_seen3" has 11 characters and
            // stands for slot 3, while "probe_seen12" has 12 and is passed over.
            if (n.size() != 11 || n.compare(0, 10, "probe_seen") != 0 || n[10] < '0' || n[10] > '9')
                continue;
            // A slot the daemon does not use is shown when probes of it came in.
            const unsigned slot = static_cast<unsigned>(n[10] - '0');
            // With a state file, a slot the daemon does not use appears only if its count is above
            // 0, which keeps idle slots out of the table. Without one there is nothing to compare
            // with, so each counted slot gets a row.
            if (!st.is_object() || rows.count(slot) || counters->totals[i] != 0)
                rows[slot].seen = counters->totals[i];
        }
    PortControl &ports = io.ports();
    // The bridge is asked by interface name, so a slot known only from the module's counters has
    // nothing to ask about and keeps an empty bridge state.
    for (auto &[slot, r] : rows)
        if (r.ifname) {
            std::string reason;
            std::optional<int> state = ports.port_state(*r.ifname, reason);
            r.bridge = state ? std::string(port_state_name(*state)) : "? (" + reason + ")";
        }

    if (o.json) {
        auto opt = [](const auto &v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
        nlohmann::json j;
        j["module"] = nlohmann::json();
        if (counters) {
            j["module"]["cpus"] = counters->cpus;
            j["module"]["counters"] = nlohmann::json::object();
            for (std::size_t i = 0; i < counters->names.size(); i++)
                j["module"]["counters"][counters->names[i]] = counters->totals[i];
        }
        j["daemon"] = st;
        j["daemon_alive"] = alive;
        j["ports"] = nlohmann::json::array();
        for (const auto &[slot, r] : rows)
            j["ports"].push_back({{"slot", slot},
                                  {"ifname", opt(r.ifname)},
                                  {"action", opt(r.action)},
                                  {"daemon_state", opt(r.daemon)},
                                  {"bridge_state", opt(r.bridge)},
                                  {"probes_seen", opt(r.seen)}});
        out << j.dump() << '\n';
        return kExitOk;
    }

    if (st.is_object()) {
        std::string head = state_text(st, alive);
        out << head.substr(0, head.find('\n') + 1);
    } else {
        out << "lbdctl run: no state file " << path << " (not running, or it keeps the file elsewhere)\n";
    }
    std::vector<std::vector<std::string>> table{{"slot", "ifname", "action", "daemon", "bridge", "probes seen"}};
    auto cell = [](const auto &v) -> std::string {
        if (!v)
            return "-";
        // The branch has to be chosen at compile time: the lambda serves both strings and numbers,
        // and neither return statement would compile for the other type.
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
            return *v;
        else
            return std::to_string(*v);
    };
    for (const auto &[slot, r] : rows)
        table.push_back(
            {std::to_string(slot), cell(r.ifname), cell(r.action), cell(r.daemon), cell(r.bridge), cell(r.seen)});
    // The heading row is part of table, so it counts towards the widths and a column is never
    // narrower than its title. The last column is not padded, which avoids trailing spaces.
    std::vector<std::size_t> width(table[0].size(), 0);
    for (const auto &row : table)
        for (std::size_t i = 0; i < row.size(); i++)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : table) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); i++)
            line += i + 1 == row.size() ? row[i] : pad(row[i], width[i] + 2);
        out << line << '\n';
    }
    if (!counters) {
        out << "module: not loaded (no " << kModuleStatFile << ")\n";
        return kExitOk;
    }
    out << "module: counters of " << counters->cpus << " CPU(s), summed (" << kModuleStatFile << ")\n";
    std::size_t w = 0;
    for (const std::string &n : counters->names)
        w = std::max(w, n.size());
    // The probe_seen counters are left out because the table above already shows them per slot.
    for (std::size_t i = 0; i < counters->names.size(); i++)
        if (counters->names[i].compare(0, 10, "probe_seen") != 0)
            out << "  " << pad(counters->names[i], w + 2) << counters->totals[i] << '\n';
    return kExitOk;
}

int run_watch(const Options &o, Session &s, Env &env, std::ostream &out, std::ostream &err)
{
    Names names;
    if (!o.config.empty() || !o.portSpecs.empty()) {
        // port_args() takes its file from portsFile, while watch has it in config, so a copy
        // carries it over. Giving both --config and --port is therefore refused here just as it is
        // for the ports command.
        Options p = o;
        p.portsFile = o.config;
        names = names_of(port_args(p, false));
    }
    // Only one process gets the module's reports: with a daemon running, a watch follows the daemon's events
    // instead and takes nothing from it.
    std::optional<LockOwner> owner = o.force ? std::nullopt : env.daemon_io().lock_holder(lock_path(env));
    if (owner && owner->role != "watch") {
        unsigned got = 0;
        follow(env, o, [&](const nlohmann::json &e, const std::string &) {
            // Events that do not name both ports are not loop reports. They are skipped without
            // being counted, so --count counts reports only.
            if (!e.contains("tx_port") || !e.contains("rx_port"))
                return true;
            Report r;
            r.txPortIndex = e["tx_port"].get<std::uint16_t>();
            r.rxPortIndex = e["rx_port"].get<std::uint16_t>();
            // Starts from the names the user gave and lets the names in the event replace them,
            // since the daemon knows which interface it has in each slot. The copy is made anew
            // for each event, so nothing carries over to the next.
            Names n = names;
            for (const char *k : {"tx", "rx"})
                if (e[std::string(k) + "_ifname"].is_string())
                    n[e[std::string(k) + "_port"].get<std::uint16_t>()] = e[std::string(k) + "_ifname"];
            print_report(out, r, e.value("unix_time", std::int64_t{0}), n, o.json);
            return o.count == 0 || ++got < o.count;
        });
        // Only a timeout gives the exit code for too few reports. A stop by signal is a normal
        // end, even if the count was not reached.
        if (o.count && got < o.count && !env.stop_requested()) {
            err << "lbdctl watch: " << got << " of " << o.count << " report(s) within " << o.timeout << " s\n";
            return kExitTimeout;
        }
        return kExitOk;
    }
    if (!o.force)
        take_owner_lock(env, "watch");
    s.open();
    // From here on the module sends its reports to this socket, so the lock is taken before this
    // unless --force was given.
    s.register_receiver();
    const bool timed = o.timeout > 0;
    const std::int64_t end = env.monotonic_ms() + seconds_to_ms(o.timeout);
    unsigned got = 0;
    while (!env.stop_requested() && (o.count == 0 || got < o.count)) {
        std::int64_t wait = kPollSliceMs;
        if (timed) {
            std::int64_t left = end - env.monotonic_ms();
            if (left <= 0)
                break;
            wait = std::min(wait, left);
        }
        // Adds 1 for a printed report and 0 for a timeout, a loss or an ignored message, so the
        // loop condition compares --count with what was really printed.
        got += static_cast<unsigned>(receive_reports(s, env, out, err, static_cast<int>(wait), names, o.json));
    }
    if (o.count && got < o.count && !env.stop_requested()) {
        err << "lbdctl watch: " << got << " of " << o.count << " report(s) within " << o.timeout << " s\n";
        return kExitTimeout;
    }
    return kExitOk;
}

int run_mac(const Options &o, Session &s, Env &env, std::ostream &, std::ostream &)
{
    // The argument is parsed before the lock and the socket are looked at, so a mistyped address
    // gives the same error whether or not the module or a daemon is there.
    Mac m = parse_mac(o.mac);
    check_no_daemon(o, env, "setting the MAC");
    s.open();
    s.set_mac(m);
    return kExitOk;
}

int run_ports(const Options &o, Session &s, Env &env, std::ostream &out, std::ostream &)
{
    std::vector<Port> list = resolve_ports(port_args(o, true), env);
    PortTable table = build_table(list);
    check_no_daemon(o, env, "setting the port table");
    s.open();
    s.set_ports(table);
    // Printed only after the send succeeded, since set_ports() throws otherwise. For a generated
    // token this output is the only place the user gets to see it.
    print_ports(out, list);
    return kExitOk;
}

int run_mesh(const Options &o, Session &s, Env &env, std::ostream &, std::ostream &)
{
    if (!o.meshAp && !o.meshSta)
        throw Error(kExitUsage, "give --ap NAME and/or --sta NAME (\"\" clears a name)");
    // Walks over pointers because a braced list of the optionals themselves would copy them. An
    // empty name is not tested, since it is a request to clear the name and not an interface.
    for (const auto *n : {&o.meshAp, &o.meshSta})
        if (*n && !(*n)->empty())
            check_ifname(**n);
    check_no_daemon(o, env, "setting the mesh names");
    s.open();
    // One message carries both names, so the one that was not given goes out as an empty name.
    s.set_mesh(o.meshAp.value_or(""), o.meshSta.value_or(""));
    return kExitOk;
}

int run_enable(const Options &o, Session &s, Env &env, std::ostream &, std::ostream &)
{
    check_no_daemon(o, env, "enabling detection");
    s.open();
    s.enable(true);
    return kExitOk;
}

int run_disable(const Options &o, Session &s, Env &env, std::ostream &, std::ostream &)
{
    check_no_daemon(o, env, "disabling detection");
    s.open();
    s.enable(false);
    return kExitOk;
}

int run_send(const Options &o, Session &s, Env &env, std::ostream &, std::ostream &)
{
    // All slots are parsed before the first probe is requested, so one bad slot among several
    // means that nothing is sent. They are sent in the order typed, and a slot given twice is sent
    // twice.
    std::vector<std::uint16_t> slots;
    for (const std::string &t : o.slots)
        slots.push_back(parse_slot(t));
    check_no_daemon(o, env, "sending probes");
    s.open();
    for (std::uint16_t slot : slots)
        s.send_probes(slot);
    return kExitOk;
}

// ---- the options of each subcommand ---------------------------------------------------------------------

void no_options(CLI::App &, Options &) {}

void mac_options(CLI::App &c, Options &o)
{
    c.add_option("MAC", o.mac, "AA:BB:CC:DD:EE:FF, the device's own unicast address")->required();
}

void ports_options(CLI::App &c, Options &o)
{
    c.add_option("FILE", o.portsFile, "configuration file with a \"ports:\" list (see README)");
    // A vector option in CLI11 would otherwise go on taking the words that follow it as further
    // values, FILE among them. With extra arguments off each --port takes one value, and TakeAll
    // keeps the values of all its occurrences.
    c.add_option("--port", o.portSpecs,
                 "SLOT:IFNAME[:TOKEN], once per port; TOKEN is 32 hex digits, generated and printed "
                 "when left out")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c.add_option("--send-on", o.sendOn,
                 "interface the probes of the --port ports are sent on, such as the bridge (default: "
                 "each port's own interface)");
}

void mesh_options(CLI::App &c, Options &o)
{
    c.add_option("--ap", o.meshAp, "mesh access-point interface (\"\" for none)");
    c.add_option("--sta", o.meshSta, "mesh station interface (\"\" for none)");
}

void send_options(CLI::App &c, Options &o) { c.add_option("SLOT", o.slots, "port slot, 0 to 4")->required(); }

void watch_options(CLI::App &c, Options &o)
{
    c.add_flag("--json", o.json, "one JSON object per line");
    c.add_option("--count", o.countText, "stop after N reports");
    c.add_option("--timeout", o.timeoutText, "stop after S seconds (exit 8 if --count is not reached)");
    c.add_option("--config", o.config, "configuration file whose ports name the interfaces");
    c.add_option("--port", o.portSpecs, "SLOT:IFNAME, to name a port's interface in reports")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void run_options(CLI::App &c, Options &o)
{
    c.add_option("CONFIG", o.config, "configuration file (see README)")->required();
    c.add_option("--duration", o.durationText, "stop after S seconds");
    c.add_option("--interval", o.intervalText,
                 "whole seconds between two rounds of probes, 1 or more "
                 "(default: the file's \"interval\", else 5)");
    c.add_flag("--json", o.json, "print reports as one JSON object per line");
    c.add_flag("--keep-enabled", o.keepEnabled, "leave detection enabled on exit");
    c.add_flag("--keep-blocked", o.keepBlocked, "leave the ports it acted on as they are on exit");
    c.add_option("--state-file", o.stateFile,
                 "where to keep the state (default: the file's \"state_file\", "
                 "else " +
                     std::string(kDefaultStateFile) + ")");
}

void show_options(CLI::App &c, Options &o)
{
    c.add_option("--state-file", o.stateFile, "the state file (default " + std::string(kDefaultStateFile) + ")");
    c.add_flag("--json", o.json, "one JSON object");
}

void status_options(CLI::App &c, Options &o)
{
    c.add_option("--state-file", o.stateFile, "the state file (default " + std::string(kDefaultStateFile) + ")");
    c.add_flag("--json", o.json, "the state file's JSON as it is");
}

void events_options(CLI::App &c, Options &o)
{
    c.add_flag("--json", o.json, "each event's JSON object, one a line");
    c.add_option("--count", o.countText, "stop after N events");
    c.add_option("--timeout", o.timeoutText, "stop after S seconds");
}

void port_options(CLI::App &c, Options &o) { c.add_option("SLOT", o.portText, "port slot, 0 to 4")->required(); }

void check_options(CLI::App &c, Options &o)
{
    c.add_option("CONFIG", o.config, "configuration file (default: the running daemon's own)");
}

// ---- the table ------------------------------------------------------------------------------------------

struct Subcommand {
    const char *name;
    const char *help;
    // Adds the subcommand's own options, bound to the shared Options. The run function next to it
    // returns an exit code or throws Error, and opens the Session itself if it needs the module.
    void (*options)(CLI::App &, Options &);
    int (*run)(const Options &, Session &, Env &, std::ostream &out, std::ostream &err);
    const char *exitCodes;  // the footer of its --help
};

const char *const kExitCodesElsewhere = "Exit code 0 when done; lbdctl --help lists the others.";

// The order of the rows matters to run_command, which finds the row to run by its position, and it
// is also the order in which subcommand_names() lists them. A new subcommand needs only a row here
// to be parsed, run and named in the messages.
const Subcommand kSubcommands[] = {
    {"mac", "Set the device MAC address (source of every probe).", mac_options, run_mac, kExitCodesElsewhere},
    {"ports", "Set the port table: up to five ports, each a slot, an interface and a 16-byte token.", ports_options,
     run_ports, kExitCodesElsewhere},
    {"mesh", "Set the mesh interface names (access point and station).", mesh_options, run_mesh, kExitCodesElsewhere},
    {"enable", "Enable loop detection.", no_options, run_enable, kExitCodesElsewhere},
    {"disable", "Disable loop detection (every hook passes every frame).", no_options, run_disable,
     kExitCodesElsewhere},
    {"send", "Send the probes of one or more port slots.", send_options, run_send, kExitCodesElsewhere},
    {"watch", "Register as the receiver of loop reports and print each one as it arrives.", watch_options, run_watch,
     "Exit code 0 when done, 8 when --timeout ran out before --count reports arrived; lbdctl --help lists the "
     "others."},
    {"run",
     "The daemon: configure from CONFIG, enable, probe every port every interval, tell each report and act on it "
     "as the ports' actions say (report, block, down); stops on SIGINT/SIGTERM or after --duration, giving back "
     "the ports it acted on.",
     run_options, run_daemon,
     "Exit code 0 when done; lbdctl --help lists the others. The configuration, the events, the state file and "
     "the service: lbdctl(8)."},
    {"status",
     "Show what lbdctl run has done to the ports: which are acted on, since when and until when (its state "
     "file).",
     status_options, run_status, kExitCodesElsewhere},
    {"events", "Follow the running daemon's events (lbdctl run), one line each.", events_options, run_events,
     kExitCodesElsewhere},
    {"block", "Ask the running daemon to hold a port until unblocked (an operator's override).", port_options,
     run_block, kExitCodesElsewhere},
    {"unblock", "Ask the running daemon to give back a port it holds, and probe it.", port_options, run_unblock,
     kExitCodesElsewhere},
    {"reload", "Ask the running daemon to re-read its configuration (holds kept; a bad file changes nothing).",
     no_options, run_reload, kExitCodesElsewhere},
    {"check", "Check a configuration file as lbdctl run would read it, changing nothing.", check_options, run_check,
     kExitCodesElsewhere},
    {"ping", "Ask whether a daemon runs (exit 11 when none does).", no_options, run_ping, kExitCodesElsewhere},
    {"show",
     "Show the module's counters, the daemon's state and the bridge's port states side by side, per port "
     "(/proc/net/stat/lbd, the state file, the bridge).",
     show_options, run_show, kExitCodesElsewhere},
};

// "mac, ports, ... run or status"
std::string subcommand_names()
{
    std::string t;
    const std::size_t n = sizeof kSubcommands / sizeof kSubcommands[0];
    for (std::size_t i = 0; i < n; i++)
        t += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kSubcommands[i].name;
    return t;
}

// The first word that is neither a known option before the subcommand nor a subcommand, said on `err`
// (CLI11 would only say that a subcommand is required); false when there is none. The subcommand's name
// in `sub`.
bool unknown_first_word(int argc, const char *const *argv, const CLI::App &app, std::string &sub, std::ostream &err)
{
    for (int i = 1; i < argc && sub.empty(); i++) {
        std::string a = argv[i];
        // The value of --unit is a separate word and must not be taken for the subcommand, as the
        // 48 in "--unit 48 enable" would be. Any other option before the subcommand that takes a
        // separate value needs the same treatment here; the form "--unit=48" is a single word and
        // is handled below.
        if (a == "--unit") {
            i++;
            continue;
        }
        if (!a.empty() && a[0] == '-') {
            // The part from "=" on is cut off before the lookup, so "--unit=48" is looked up as
            // "--unit". The message still quotes the word as it was typed.
            if (a != "--" && !app.get_option_no_throw(a.substr(0, a.find('=')))) {
                err << "lbdctl: unknown option \"" << a << "\" (see lbdctl --help)\n";
                return true;
            }
            continue;
        }
        for (const Subcommand &c : kSubcommands)
            if (a == c.name)
                sub = a;
        if (sub.empty()) {
            err << "lbdctl: unknown subcommand \"" << a << "\" (see lbdctl --help)\n";
            return true;
        }
    }
    return false;
}

// The first word after the subcommand `sub` that looks like an option neither it nor lbdctl knows ("" when
// there is none; nothing after "--" is an option).
std::string unknown_option(int argc, const char *const *argv, const CLI::App &app, const std::string &sub)
{
    const CLI::App *s = sub.empty() ? nullptr : app.get_subcommand(sub);
    bool after = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--")
            return "";
        if (!after) {
            // Words up to and including the subcommand are skipped, as unknown_first_word() has
            // already looked at them.
            after = a == sub;
            continue;
        }
        // A dash followed by a digit is taken for a negative number, that is a value and not an
        // option; a lone dash is passed over too.
        if (a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9'))
            continue;
        std::string name = a.substr(0, a.find('='));
        // Both levels are asked because the global options may also be written after the
        // subcommand.
        if (!(s && s->get_option_no_throw(name)) && !app.get_option_no_throw(name))
            return name;
    }
    return "";
}

// --unit, else $LBD_NETLINK_UNIT, else the unit the tools were built for.
int netlink_unit(const Options &o, Env &env)
{
    if (!o.unit.empty())
        return parse_unit(o.unit, "--unit");
    if (auto v = env.getenv("LBD_NETLINK_UNIT"); v && !v->empty())
        return parse_unit(*v, "LBD_NETLINK_UNIT");
    return NETLINK_LBD_CAP;
}

}  // namespace

int run_command(int argc, const char *const *argv, Env &env, std::ostream &out, std::ostream &err)
{
    // Declared before app because app's options hold references to its members. Errors found while
    // parsing give kExitUsage, and an Error thrown by a subcommand gives the code it carries.
    Options o;
    CLI::App app{"lbdctl: configure the lbd loop-detection module, send probes and watch loop reports."};
    app.require_subcommand(1);
    // Lets a global option follow the subcommand, as in "enable --unit 48". Subcommands take this
    // setting over from the parent when they are created, so it has to come before the loop that
    // adds them.
    app.fallthrough();
    app.set_version_flag("--version",
                         "lbdctl " LBD_VERSION "\nnetlink unit " + std::to_string(NETLINK_LBD_CAP) +
                             " by default (--unit or $LBD_NETLINK_UNIT for another)",
                         "print the version and the default netlink unit, and exit");
    app.add_flag("--force", o.force,
                 "change the module, or take its reports, even while another lbdctl owns it (ends that one's "
                 "protection)");
    app.add_option("--unit", o.unit,
                   "netlink unit of the module (default: $LBD_NETLINK_UNIT, else " + std::to_string(NETLINK_LBD_CAP) +
                       ")");
    std::vector<CLI::App *> subs;
    for (const Subcommand &c : kSubcommands) {
        CLI::App *sub = app.add_subcommand(c.name, c.help);
        c.options(*sub, o);
        sub->footer(c.exitCodes);
        subs.push_back(sub);
    }
    app.footer(exit_codes_text());

    std::string subName;
    // Runs after the options and subcommands have been added, since it looks options up in app,
    // and before parsing, so that its clearer message comes first. It also fills subName, which
    // the messages below use.
    if (unknown_first_word(argc, argv, app, subName, err))
        return kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // Help and version requests reach this handler as exceptions. CLI::Success derives from
        // CLI::ParseError, so it has to be caught first, or asking for help would end as a usage
        // error.
        app.exit(e, out, err);
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        std::string text = parse_error_text(e);
        // "--bogus 5" leaves both words over, and CLI11 names them last first: the option is what to name.
        if (dynamic_cast<const CLI::ExtrasError *>(&e))
            if (std::string opt = unknown_option(argc, argv, app, subName); !opt.empty())
                text = "unknown option \"" + opt + "\"";
        err << "lbdctl: " << text << " (see lbdctl " << (subName.empty() ? "" : subName + " ") << "--help)\n";
        return kExitUsage;
    }

    try {
        read_numbers(o);
        Session s(env, netlink_unit(o, env));
        // subs was filled in the order of kSubcommands, so the same index finds the function of
        // the subcommand that was parsed.
        for (std::size_t i = 0; i < subs.size(); i++)
            if (subs[i]->parsed())
                return kSubcommands[i].run(o, s, env, out, err);
        return kExitOk;
    } catch (const Error &e) {
        err << "lbdctl: " << e.what() << '\n';
        return e.code;
    }
}

}  // namespace lbdctl
