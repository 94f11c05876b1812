// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the control protocol between `lbdctl run` and the commands that talk to it, on a Unix stream
// socket (/run/lbdctl/ctl): one JSON object a line each way. Parsing and formatting only, so that both ends
// and the tests share one definition, byte for byte.
//
//   request  {"id":7,"cmd":"block","port":2}
//   reply    {"id":7,"code":0,"msg":"blocked port 2 (eth2) until unblocked"}   (and "data" for status)
//   event    {"event":{...},"priority":4,"text":"acted: ..."}                   (after "events" only)
//
// Codes, four digits as people read them: below 8000 the request was done, 8xxx it could not be, 9xxx it
// was not understood. A client exits 0 for a code below 8000.
#ifndef LBDCTL_CTL_PROTO_H
#define LBDCTL_CTL_PROTO_H

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lbdctl {

enum CtlCode : int {
    kCtlOk = 0,
    kCtlFollowing = 1,       // events: the connection carries events from now on
    kCtlReconfigured = 3,    // reload: the new configuration is in use
    kCtlConfigOk = 20,       // check: the file is a good configuration
    kCtlNoSuchPort = 8001,   // no configured port in that slot, or one lbdctl does not hold or act on
    kCtlConfigError = 8002,  // the file does not parse or is invalid: nothing changed
    kCtlRefused = 8003,      // the kernel refused the change
    kCtlDenied = 8004,       // a change asked by a user who may not make it
    kCtlBadRequest = 9001,   // not a JSON object with a "cmd"
    kCtlUnknown = 9002,      // no such command
    kCtlBadArgument = 9003,  // a command's argument missing or of the wrong kind
};

// The longest line either end reads; a longer one ends the connection.
constexpr std::size_t kCtlMaxLine = 4096;
// What the daemon queues for a slow reader of events before it drops the connection.
constexpr std::size_t kCtlMaxQueued = 64 * 1024;

struct CtlRequest {
    std::int64_t id = 0;
    std::string cmd;  // status, events, block, unblock, reload, check, ping
    std::optional<std::uint16_t> port;
    std::optional<std::string> config;  // check: the file to check (none: the daemon's own)
};

struct CtlReply {
    std::int64_t id = 0;
    int code = kCtlOk;
    std::string msg;
    nlohmann::json data;  // null: none
};

// Whether the command changes something (a user other than root or the daemon's own may not).
bool ctl_mutates(const std::string &cmd);

// One line without its end, formatted as above (keys in this order).
std::string format_request(const CtlRequest &r);
std::string format_reply(const CtlReply &r);
std::string format_event(const nlohmann::json &event, int priority, const std::string &text);

// A request line: true with `out` filled, or false with `error` the reply to send (9xxx, with the id when
// one was given).
bool parse_request(const std::string &line, CtlRequest &out, CtlReply &error);
// A reply line (the client's side): false when it is not one.
bool parse_reply(const std::string &line, CtlReply &out);

}  // namespace lbdctl

#endif
