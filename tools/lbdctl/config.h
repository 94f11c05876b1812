// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: what a person writes (MAC addresses, tokens, port args, the configuration file) turned into
// the module's records, with every mistake reported before anything is sent.
#ifndef LBDCTL_CONFIG_H
#define LBDCTL_CONFIG_H

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protect.h"
#include "protocol.h"

namespace lbdctl {

// Exit codes of the command; scripts can rely on them. What each means is kExitCodes below.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitConfig = 3,
    kExitNoInterface = 4,
    kExitUnit = 5,
    kExitNotLoaded = 6,
    kExitPrivilege = 7,
    kExitTimeout = 8,
    kExitNoState = 9,
    kExitBusy = 10,
    kExitNoDaemon = 11,
};

// The one description of the exit codes: lbdctl --help prints it, and a test holds README.md's table to it.
struct ExitCodeText {
    ExitCode code;
    const char *meaning;
    bool nothingSent;  // the command exits with it before anything is sent
};
inline constexpr ExitCodeText kExitCodes[] = {
    {kExitOk, "done", false},
    {kExitFailure, "a send or receive failed for another reason", false},
    {kExitUsage, "bad arguments or values (MAC, slot, token, name, option)", true},
    {kExitConfig, "the configuration file cannot be read or is invalid", true},
    {kExitNoInterface, "an interface named for a port does not exist", true},
    {kExitUnit, "the kernel does not accept the netlink unit", true},
    {kExitNotLoaded, "the lbd module is not loaded", false},
    {kExitPrivilege, "missing privilege (CAP_NET_ADMIN)", true},
    {kExitTimeout, "watch: --timeout ran out before --count reports arrived", false},
    {kExitNoState, "status: no state file (lbdctl run is not running, or keeps it elsewhere)", false},
    {kExitBusy, "another lbdctl (run, or watch) owns the module; its pid is named", true},
    {kExitNoDaemon, "no lbdctl run is running (nothing listens on its control socket)", true},
};

// An error the command reports and exits with.
struct Error : std::runtime_error {
    Error(int code_, const std::string &what) : std::runtime_error(what), code(code_) {}
    int code;
};

// "AA:BB:CC:DD:EE:FF" (or with '-'), a unicast address other than all zeros; throws Error(kExitUsage).
Mac parse_mac(const std::string &text);
std::string format_mac(const Mac &mac);
// 32 hex digits; throws Error(kExitUsage).
Token parse_token(const std::string &text);
std::string format_token(const Token &token);
// A port slot 0..4; throws Error(kExitUsage).
std::uint16_t parse_slot(const std::string &text);
// An interface name: 1..15 characters, no '/', no blank, no ':'; throws Error(code).
void check_ifname(const std::string &name, int code = kExitUsage);

// One port as given by the user, before interface indexes are looked up and tokens generated.
struct PortArg {
    std::uint16_t slot = 0;
    std::string ifname;
    std::optional<std::uint32_t> ifindex;  // given as a number
    std::string sendOn;                    // interface the probes are sent on, when not ifname itself
    std::string sendOnWhere;               // where sendOn was given ("lbd.yaml:2", "--send-on br0")
    std::optional<Token> token;
    std::string where;               // "--port 2:eth2" or "lbd.yaml:7", for messages
    Action action = Action::report;  // what `run` does to it when a loop report acts on it
    bool protect = false;            // never acted on
};

// SLOT:IFNAME[:TOKEN]; throws Error(kExitUsage).
PortArg parse_port_arg(const std::string &text);

// Where `run` keeps its state and `status` reads it, unless the configuration says otherwise.
inline const char *const kDefaultStateFile = "/run/lbdctl/state.json";

struct Config {
    std::optional<Mac> mac;
    std::optional<std::string> meshAp;
    std::optional<std::string> meshSta;
    std::vector<PortArg> ports;
    unsigned interval = 5;            // seconds between two rounds of probes in `run`
    Timing timing;                    // recover_after, recover_max
    std::optional<std::string> exec;  // a command run for each event of `run`
    std::string stateFile = kDefaultStateFile;
    std::optional<std::string> metricsFile;  // the metrics textfile `run` writes (none: no metrics)
};

// The configuration file (YAML, see README.md); throws Error(kExitConfig) naming the file and line.
Config load_config(const std::string &path);
Config parse_config(const std::string &text, const std::string &name);

// Rejects two args for one slot or one interface; throws Error(code).
void check_unique(const std::vector<PortArg> &args, int code);

// A port ready for the module: index looked up, token known.
struct Port {
    std::uint16_t slot = 0;
    std::string ifname;
    std::uint16_t ifindex = 0;
    Token token{};
    bool tokenGenerated = false;
};

// The five records for SET_LBD_PKT_INFO. Slots without a port get an empty name, index 0, a zero token,
// and their own slot as portIndex.
PortTable build_table(const std::vector<Port> &ports);

}  // namespace lbdctl

#endif
