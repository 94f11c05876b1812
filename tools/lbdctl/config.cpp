// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: parsing and checking of everything a person types or writes.
#include "config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "yaml_keys.h"

namespace lbdctl {
namespace {

// Turns what is typed on the command line or written in a YAML file into checked values, and those
// into the port records. The small parsers throw Error with kExitUsage by default; the YAML path
// reuses them through Parser::checked, which gives the same message as a configuration error with
// file and line. A configuration goes from load_config to parse_config, which loads the YAML,
// looks for duplicate keys and lets Parser::parse fill a Config. build_table is a separate last
// step, for ports whose index and token are already settled.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes two lower-case digits a byte. A null sep means no separator; otherwise it goes between
// bytes and not at the ends, so 02 00 5e with ":" gives "02:00:5e".
std::string hex(const std::uint8_t *b, std::size_t n, const char *sep)
{
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; i++) {
        if (i && sep)
            s += sep;
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
    }
    return s;
}

// Takes decimal digits only: a sign, a blank or "0x" makes it fail. On failure out is left unset,
// so callers may read it only after true.
bool parse_uint(const std::string &text, unsigned long max, unsigned long &out)
{
    // Ten digits are enough for 4294967295, the largest limit passed in, and bound the sum before
    // it is compared with max. Leading zeros count too, so an eleven-digit "00000000001" is
    // refused.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

}  // namespace

Mac parse_mac(const std::string &text)
{
    Mac mac{};
    // Six pairs and five separators make 17 characters. Testing the length first keeps the highest
    // index used below, 5 * 3 + 1 = 16, inside the text.
    bool ok = text.size() == 17;
    for (std::size_t i = 0; ok && i < 6; i++) {
        int hi = hex_value(text[i * 3]), lo = hex_value(text[i * 3 + 1]);
        // The last pair has no separator after it, hence i < 5. Each separator is judged alone, so
        // ':' and '-' may be mixed in one address.
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-'))
            ok = false;
        else
            mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok)
        throw Error(kExitUsage, "bad MAC address \"" + text + "\": write six hex pairs, like 02:00:5e:10:00:01");
    // The lowest bit of the first byte marks a group address: 02 passes, while 01 and the ff of
    // broadcast are refused.
    if (mac[0] & 1)
        throw Error(kExitUsage,
                    "MAC address " + text + " is a multicast address: give the device's own (unicast) address");
    // All zeros has the multicast bit clear, so the test above lets it through and it needs its
    // own.
    if (mac == Mac{})
        throw Error(kExitUsage, "MAC address " + text + " is all zeros: give the device's own address");
    return mac;
}

// The output has one form whatever was typed: 02-00-5E-10-00-01 comes back as 02:00:5e:10:00:01.
std::string format_mac(const Mac &mac) { return hex(mac.data(), mac.size(), ":"); }

Token parse_token(const std::string &text)
{
    Token t{};
    // Exactly two digits a byte and no separators; the length test also keeps 2 * i + 1 within the
    // text in the loop.
    bool ok = text.size() == 2 * t.size();
    for (std::size_t i = 0; ok && i < t.size(); i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            ok = false;
        else
            t[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok)
        throw Error(kExitUsage, "bad token \"" + text +
                                    "\": a token is 32 hex digits (16 bytes); leave it out "
                                    "to have one generated");
    return t;
}

std::string format_token(const Token &token) { return hex(token.data(), token.size(), nullptr); }

std::uint16_t parse_slot(const std::string &text)
{
    unsigned long v;
    // The wide limit here separates two mistakes: "x" or "-1" is a bad slot, while "7" is a number
    // and gets the range message below.
    if (!parse_uint(text, 0xFFFFFFFFul, v))
        throw Error(kExitUsage, "bad port slot \"" + text + "\": a slot is a number from 0 to 4");
    if (v >= LBD_PORT_NUM)
        throw Error(kExitUsage, "port slot " + text + " is out of range: slots are 0 to 4");
    return static_cast<std::uint16_t>(v);
}

void check_ifname(const std::string &name, int code)
{
    if (name.empty())
        throw Error(code, "empty interface name");
    // LBD_IFNAMSIZ counts the terminating null, so a name must be shorter than it, not equal.
    if (name.size() >= LBD_IFNAMSIZ)
        throw Error(code, "interface name \"" + name + "\" is longer than 15 characters");
    // The cast matters because isspace is undefined for a negative char, as bytes above 127 can
    // be. A null inside the std::string is refused because a C string would end there and name
    // another interface.
    for (char c : name)
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || c == '\0')
            throw Error(code, "interface name \"" + name + "\" contains a character Linux does not allow");
}

// Splits at the first two colons. An interface name cannot hold a colon, so whatever follows the
// second one belongs to the token, where a further colon fails as a non-hex digit.
PortArg parse_port_arg(const std::string &text)
{
    PortArg p;
    p.where = "--port " + text;
    std::size_t a = text.find(':');
    if (a == std::string::npos)
        throw Error(kExitUsage, "bad port \"" + text + "\": write SLOT:IFNAME or SLOT:IFNAME:TOKEN");
    std::size_t b = text.find(':', a + 1);
    p.slot = parse_slot(text.substr(0, a));
    // For "2:eth2:TOKEN", a is 1 and b is 6, so the name is the 6 - 1 - 1 = 4 characters from
    // index 2. Without a second colon the name runs to the end.
    p.ifname = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    check_ifname(p.ifname);
    if (b != std::string::npos)
        p.token = parse_token(text.substr(b + 1));
    return p;
}

// Compares each argument with those before it, so the message blames the later one and points to
// the earlier. Tokens and interface indexes are not compared.
void check_unique(const std::vector<PortArg> &args, int code)
{
    for (std::size_t i = 0; i < args.size(); i++)
        for (std::size_t j = 0; j < i; j++) {
            if (args[i].slot == args[j].slot)
                throw Error(code, args[i].where + ": slot " + std::to_string(args[i].slot) + " is already given (" +
                                      args[j].where + ")");
            if (args[i].ifname == args[j].ifname)
                throw Error(code, args[i].where + ": interface " + args[i].ifname + " already belongs to slot " +
                                      std::to_string(args[j].slot) + "; a name can map to one port only");
        }
}

namespace {

// Reads the nodes of one configuration. It keeps nothing but the name used in messages; results go
// into the Config or PortArg being filled, which is dropped when an error is thrown.
struct Parser {
    std::string name;

    // yaml-cpp counts lines from 0 and people from 1.
    std::string at(const YAML::Node &n) const { return name + ":" + std::to_string(n.Mark().line + 1); }

    // Being noreturn lets functions that return a value, such as checked, end in a call to it.
    [[noreturn]] void fail(const YAML::Node &n, const std::string &what) const
    {
        throw Error(kExitConfig, at(n) + ": " + what);
    }

    // Gives the text as written, whatever type YAML might see in it. A key with nothing after it
    // is a null node, not a scalar, and is refused here.
    std::string scalar(const YAML::Node &n, const char *key) const
    {
        if (!n.IsScalar())
            fail(n, std::string("\"") + key + "\" must be a single value");
        return n.Scalar();
    }

    // A whole number from min to max; the message names the range accepted.
    unsigned long number(const YAML::Node &n, const char *key, unsigned long min, unsigned long max) const
    {
        unsigned long v;
        // parse_uint has no lower limit, so min is tested here, and only after success, when v has
        // been set.
        if (!parse_uint(scalar(n, key), max, v) || v < min)
            fail(n, std::string("\"") + key + "\" must be a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max));
        return v;
    }

    // Runs f, turning a value error into a configuration error at this node.
    template <typename F> auto checked(const YAML::Node &n, F f) const -> decltype(f())
    {
        // The original exit code is dropped: a kExitUsage from parse_slot leaves as kExitConfig,
        // its text after a prefix such as "lbd.yaml:7: ". YAML exceptions are not caught here and
        // go on to parse_config.
        try {
            return f();
        } catch (const Error &e) {
            fail(n, e.what());
        }
    }

    // Without this check a misspelt optional key would be ignored and its default used unnoticed.
    // A key that cannot be read as a string throws a YAML exception, which parse_config reports.
    void only_keys(const YAML::Node &map, std::initializer_list<const char *> keys) const
    {
        for (const auto &kv : map) {
            std::string k = kv.first.as<std::string>();
            bool known = false;
            for (const char *w : keys)
                known = known || k == w;
            if (!known) {
                std::string list;
                for (const char *w : keys)
                    list += std::string(list.empty() ? "" : ", ") + w;
                fail(kv.first, "unknown key \"" + k + "\" (known here: " + list + ")");
            }
        }
    }

    // Seconds, a whole number up to 30 days; a negative one is named as such. `orZero`: 0 (never) or at
    // least kMinRecoverAfter, as the message says when the text is no such number.
    std::int64_t seconds(const YAML::Node &n, const char *key, bool orZero) const
    {
        constexpr unsigned long kMax = 30 * 86400;
        std::string t = scalar(n, key);
        // parse_uint would refuse the minus sign anyway; looking first gives the clearer message.
        if (!t.empty() && t[0] == '-')
            fail(n, std::string("\"") + key + "\" must not be negative");
        unsigned long v;
        // The parse only chooses the message here; number() below reads the text again for the
        // value. A number from 1 up to just under kMinRecoverAfter passes and is left for
        // protection() to refuse.
        if (orZero && !parse_uint(t, kMax, v))
            fail(n, std::string("\"") + key + "\" must be 0 (never) or a whole number of seconds from " +
                        std::to_string(kMinRecoverAfter) + " to " + std::to_string(kMax));
        return static_cast<std::int64_t>(number(n, key, 0, kMax));
    }

    // The order matters: recover_max is compared with recover_after, so that must be read first. A
    // missing key leaves the default in the Config.
    void protection(const YAML::Node &root, Config &c) const
    {
        bool maxGiven = false;
        if (auto n = root["recover_after"]) {
            c.timing.recoverAfter = seconds(n, "recover_after", true);
            if (c.timing.recoverAfter != 0 && c.timing.recoverAfter < kMinRecoverAfter)
                fail(n, "\"recover_after\" must be 0 (never) or at least " + std::to_string(kMinRecoverAfter) +
                            " seconds: the module reports a pair at most once per " +
                            std::to_string(LBD_REPORT_INTERVAL) +
                            " s, so a loop still there after a shorter "
                            "wait would not be caught again in time");
        }
        if (auto n = root["recover_max"]) {
            c.timing.recoverMax = seconds(n, "recover_max", false);
            maxGiven = true;
            if (c.timing.recoverMax < c.timing.recoverAfter)
                fail(n, "\"recover_max\" (" + std::to_string(c.timing.recoverMax) +
                            ") must not be below \"recover_after\" (" + std::to_string(c.timing.recoverAfter) + ")");
        }
        // Keeps recoverMax from falling below recoverAfter when only the latter was given: a
        // recover_after of 7200 lifts a lower default to 7200, and a higher default stays.
        if (!maxGiven)
            c.timing.recoverMax = std::max(c.timing.recoverMax, c.timing.recoverAfter);
        if (auto n = root["exec"]) {
            c.exec = scalar(n, "exec");
            // Text made only of blanks and tabs counts as empty, as does "", since the search
            // finds nothing in either.
            if (c.exec->find_first_not_of(" \t") == std::string::npos)
                fail(n, "\"exec\" is empty: give the command to run for each event, or leave the key out");
        }
        if (auto n = root["state_file"]) {
            c.stateFile = scalar(n, "state_file");
            if (c.stateFile.empty())
                fail(n, "\"state_file\" is empty");
        }
        if (auto n = root["metrics_file"]) {
            c.metricsFile = scalar(n, "metrics_file");
            if (c.metricsFile->empty())
                fail(n, "\"metrics_file\" is empty: give the file to write the metrics to, or leave the key out");
        }
    }

    void port_protection(const YAML::Node &pn, PortArg &p) const
    {
        // protect is read before action because the check on action depends on it, whatever their
        // order in the file.
        if (auto n = pn["protect"]) {
            // Compares the text itself, so other YAML spellings such as "yes" or "True" are
            // refused.
            std::string t = scalar(n, "protect");
            if (t != "true" && t != "false")
                fail(n, "\"protect\" is true or false");
            p.protect = t == "true";
        }
        if (auto n = pn["action"]) {
            std::optional<Action> a = parse_action(scalar(n, "action"));
            if (!a)
                fail(n, "unknown action \"" + n.Scalar() + "\" (known: report, block, down)");
            // "action: report" is allowed beside "protect: true", because reporting does not act
            // on the port.
            if (p.protect && *a != Action::report)
                fail(n, "port " + std::to_string(p.slot) +
                            " is protected, so it is never acted on: give it no "
                            "action, or remove \"protect: true\"");
            p.action = *a;
        }
    }

    Config parse(const YAML::Node &root) const
    {
        Config c;
        // Nothing but comments also loads as a null node. Testing this before IsMap gives it its
        // own message, without a line number.
        if (!root.IsDefined() || root.IsNull())
            throw Error(kExitConfig, name + ": the file is empty");
        if (!root.IsMap())
            fail(root, "expected keys such as mac:, ports:, mesh:");
        only_keys(root, {"mac", "ports", "mesh", "interval", "send_on", "recover_after", "recover_max", "exec",
                         "state_file", "metrics_file"});
        // The file-wide send_on and its place are kept aside until the ports are read, then copied
        // to each port without an ifindex.
        std::string sendOn, sendOnWhere;
        if (auto n = root["send_on"])
            sendOnWhere = at(n), sendOn = checked(n, [&] {
                                     std::string s = scalar(n, "send_on");
                                     check_ifname(s);
                                     return s;
                                 });
        if (auto n = root["mac"])
            c.mac = checked(n, [&] { return parse_mac(scalar(n, "mac")); });
        if (auto n = root["interval"]) {
            c.interval = static_cast<unsigned>(number(n, "interval", 1, 86400));
        }
        protection(root, c);
        // With mesh present both names are set, a missing or null side as an empty string; without
        // it both optionals stay unset. Code using the Config can thus tell "no mesh key" from "no
        // interface on this side".
        if (auto m = root["mesh"]) {
            if (!m.IsMap())
                fail(m, "\"mesh\" holds ap: and sta:");
            only_keys(m, {"ap", "sta"});
            auto name15 = [&](const YAML::Node &n, const char *key) {
                std::string s = n.IsNull() ? std::string() : scalar(n, key);
                if (!s.empty())
                    checked(n, [&] { check_ifname(s); });
                return s;
            };
            c.meshAp = m["ap"] ? name15(m["ap"], "ap") : std::string();
            c.meshSta = m["sta"] ? name15(m["sta"], "sta") : std::string();
        }
        if (auto ps = root["ports"]) {
            if (!ps.IsSequence())
                fail(ps, "\"ports\" is a list of ports, each \"- slot: N\" with \"ifname: NAME\"");
            for (const auto &pn : ps) {
                if (!pn.IsMap())
                    fail(pn, "a port holds slot:, ifname: and optionally token:, ifindex:, send_on:");
                only_keys(pn, {"slot", "ifname", "token", "ifindex", "send_on", "action", "protect"});
                PortArg p;
                p.where = at(pn);
                if (!pn["slot"])
                    fail(pn, "a port needs \"slot\"");
                if (!pn["ifname"])
                    fail(pn, "a port needs \"ifname\"");
                p.slot = checked(pn["slot"], [&] { return parse_slot(scalar(pn["slot"], "slot")); });
                p.ifname = scalar(pn["ifname"], "ifname");
                checked(pn["ifname"], [&] { check_ifname(p.ifname); });
                if (auto t = pn["token"])
                    p.token = checked(t, [&] { return parse_token(scalar(t, "token")); });
                if (auto i = pn["ifindex"]) {
                    // The limit is 0xFFFF because Port carries the index in 16 bits. 0 is refused,
                    // as Linux numbers interfaces from 1.
                    p.ifindex = static_cast<std::uint32_t>(number(i, "ifindex", 1, 0xFFFF));
                }
                // Looks at the port's own send_on, before the file-wide one is applied, so a port
                // with an ifindex may stand in a file that has a general send_on.
                if (p.ifindex && pn["send_on"])
                    fail(pn, "give either ifindex or send_on, not both");
                // A port's own ifindex or send_on wins over the file's send_on.
                if (!p.ifindex)
                    p.sendOn = sendOn, p.sendOnWhere = sendOnWhere;
                // Replaces both the name and its place, so that a later message points to the
                // port's line and not to the file-wide one.
                if (auto s = pn["send_on"]) {
                    p.sendOn = scalar(s, "send_on");
                    p.sendOnWhere = at(s);
                    checked(s, [&] { check_ifname(p.sendOn); });
                }
                // Needs p.slot to be set, since its message names the slot.
                port_protection(pn, p);
                c.ports.push_back(p);
            }
            // Runs once the whole list is read, so a mistake within any port is reported before a
            // clash between two.
            check_unique(c.ports, kExitConfig);
        }
        return c;
    }
};

}  // namespace

Config parse_config(const std::string &text, const std::string &name)
{
    Parser p{name};
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        throw Error(kExitConfig, name + ":" + std::to_string(e.mark.line + 1) + ": not valid YAML: " + e.msg);
    }
    // Must come before parse: looking up a key yields one node, so the other value of a repeated
    // key would go unnoticed.
    if (auto dup = lbdyaml::duplicate_key_error(root, name))
        throw Error(kExitConfig, *dup);
    // Catches what yaml-cpp throws while nodes are read, such as a failed key conversion. An Error
    // from the parser is not a YAML::Exception and passes through unchanged.
    try {
        return p.parse(root);
    } catch (const YAML::Exception &e) {
        throw Error(kExitConfig, name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

Config load_config(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Error(kExitConfig, "cannot read configuration file " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    // An empty file leaves the text empty, and the parser then reports it as such.
    s << in.rdbuf();
    return parse_config(s.str(), path);
}

// Each p.slot is used as an index without a test, so it must be below LBD_PORT_NUM, as parse_slot
// guarantees. Two ports with one slot would write the same record.
PortTable build_table(const std::vector<Port> &ports)
{
    PortTable t;
    for (std::uint16_t s = 0; s < LBD_PORT_NUM; s++) {
        // Clears the whole record, padding included, so that a slot without a port holds no
        // leftover bytes. portIndex has to be set after this.
        std::memset(&t[s], 0, sizeof t[s]);
        t[s].portIndex = s;
    }
    for (const Port &p : ports)
        if (make_port_record(p.ifname, p.ifindex, p.slot, p.token, t[p.slot]) != 0)
            throw Error(kExitUsage, "interface name \"" + p.ifname + "\" does not fit the module's 16 bytes");
    return t;
}

}  // namespace lbdctl
