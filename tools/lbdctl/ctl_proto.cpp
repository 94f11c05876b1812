// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the control protocol's lines.
#include "ctl_proto.h"

namespace lbdctl {
namespace {

// Turns control requests, replies and events into single JSON lines, and requests and replies back
// again, without any I/O of its own. parse_request is the strict side: it checks the object, id,
// command, keys and arguments in that order, and the first failure fills a reply ready to send.
// parse_reply only tells whether a line is a reply.
const char *const kCommands[] = {"status", "events", "block", "unblock", "reload", "check", "ping"};

bool takes_port(const std::string &cmd) { return cmd == "block" || cmd == "unblock"; }

}  // namespace

bool ctl_mutates(const std::string &cmd) { return cmd == "block" || cmd == "unblock" || cmd == "reload"; }

std::string format_request(const CtlRequest &r)
{
    // nlohmann's object keeps its keys sorted; the order here is the protocol's, so the line is built.
    std::string s = "{\"id\":" + std::to_string(r.id) + ",\"cmd\":" + nlohmann::json(r.cmd).dump();
    // Optional keys are left out when unset, because parse_request refuses a key the command does
    // not take. Slot 2 gives {"id":7,"cmd":"block","port":2}.
    if (r.port)
        s += ",\"port\":" + std::to_string(*r.port);
    if (r.config)
        s += ",\"config\":" + nlohmann::json(*r.config).dump();
    return s + "}";
}

// dump() without an indent adds no line breaks and escapes those inside strings, so the result
// stays on one line whatever msg or data holds.
std::string format_reply(const CtlReply &r)
{
    std::string s = "{\"id\":" + std::to_string(r.id) + ",\"code\":" + std::to_string(r.code) +
                    ",\"msg\":" + nlohmann::json(r.msg).dump();
    if (!r.data.is_null())
        s += ",\"data\":" + r.data.dump();
    return s + "}";
}

std::string format_event(const nlohmann::json &event, int priority, const std::string &text)
{
    return "{\"event\":" + event.dump() + ",\"priority\":" + std::to_string(priority) +
           ",\"text\":" + nlohmann::json(text).dump() + "}";
}

bool parse_request(const std::string &line, CtlRequest &out, CtlReply &error)
{
    error = CtlReply{};
    // The false makes bad input come back as a discarded value instead of an exception.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error.code = kCtlBadRequest;
        error.msg = "not a JSON object";
        return false;
    }
    if (j.contains("id")) {
        if (!j["id"].is_number_integer()) {
            error.code = kCtlBadRequest;
            error.msg = "\"id\" is not a whole number";
            return false;
        }
        // Stored in the error reply at once, so that each later failure carries the caller's id;
        // without one it stays 0.
        error.id = j["id"].get<std::int64_t>();
    }
    out = CtlRequest{};
    out.id = error.id;
    if (!j.contains("cmd") || !j["cmd"].is_string()) {
        error.code = kCtlBadRequest;
        error.msg = "no \"cmd\"";
        return false;
    }
    out.cmd = j["cmd"].get<std::string>();
    bool known = false;
    for (const char *c : kCommands)
        known = known || out.cmd == c;
    if (!known) {
        error.code = kCtlUnknown;
        error.msg = "unknown command \"" + out.cmd + "\"";
        return false;
    }
    // Runs after the command is known, as the keys allowed depend on it: {"cmd":"ping","port":2}
    // is refused with "ping takes no "port"".
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        bool allowed =
            k == "id" || k == "cmd" || (k == "port" && takes_port(out.cmd)) || (k == "config" && out.cmd == "check");
        if (!allowed) {
            error.code = kCtlBadArgument;
            error.msg = out.cmd + " takes no \"" + k + "\"";
            return false;
        }
    }
    if (takes_port(out.cmd)) {
        // A missing port becomes null and fails the same test as one of the wrong kind. -1 and 2.0
        // are refused too; 65535 passes, as only the 16-bit range is checked here.
        const nlohmann::json &p = j.contains("port") ? j["port"] : nlohmann::json();
        if (!p.is_number_unsigned() || p.get<std::uint64_t>() > 0xFFFF) {
            error.code = kCtlBadArgument;
            error.msg = out.cmd + " needs a \"port\": a slot number";
            return false;
        }
        out.port = p.get<std::uint16_t>();
    }
    // Only "check" can get here with this key, since the loop above refuses it for the others.
    if (j.contains("config")) {
        if (!j["config"].is_string() || j["config"].get<std::string>().empty()) {
            error.code = kCtlBadArgument;
            error.msg = "\"config\" is not a file name";
            return false;
        }
        out.config = j["config"].get<std::string>();
    }
    return true;
}

bool parse_reply(const std::string &line, CtlReply &out)
{
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("code") || !j["code"].is_number_integer() ||
        !j.contains("msg") || !j["msg"].is_string())
        return false;
    // Reset only after the checks, so a line that fails them leaves out as it was.
    out = CtlReply{};
    out.id = j.value("id", std::int64_t{0});
    out.code = j["code"].get<int>();
    out.msg = j["msg"].get<std::string>();
    if (j.contains("data"))
        out.data = j["data"];
    return true;
}

}  // namespace lbdctl
