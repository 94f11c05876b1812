// SPDX-License-Identifier: GPL-2.0-only
// The command on a recording transport: every bad input ends with its exit code and a message, and nothing
// reaches the socket; good input sends exactly the messages it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "fake_env.h"
#include "lbd_counters.h"
#include "module_stats.h"

namespace lbdctl {
namespace {

// A file in a private temporary directory, removed with the fixture.
class TempDir {
public:
    // mkdtemp() writes the unique name over the X's, so the template is a writable array and not a
    // string literal.
    TempDir()
    {
        char tmpl[] = "/tmp/lbdctl-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            throw std::runtime_error("mkdtemp failed");
        dir_ = d;
    }
    // rmdir() removes only an empty directory, so the files go first. The list holds what write()
    // made: a file a test creates in the directory by other means would keep it from being
    // removed.
    ~TempDir()
    {
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file, so a command can read the text as soon as the path is returned.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

const char *kGoodConfig = R"(# two ports on a bridge
mac: 02:00:5e:10:00:01
send_on: br0
interval: 3
mesh:
  ap: ra1
  sta: apcli0
ports:
  - slot: 0
    ifname: eth0
    token: 00112233445566778899aabbccddeeff
  - slot: 2
    ifname: eth2
)";

// A netlink header is 16 bytes in the host's byte order: length at 0 (4 bytes), type at 4 (2),
// flags at 6 (2), sequence at 8 (4), port id at 12 (4). The field is copied out, since a byte
// vector promises no alignment for a wider read. The caller must pass at least 6 bytes.
std::uint16_t type_of(const Bytes &m)
{
    std::uint16_t t;
    std::memcpy(&t, m.data() + 4, 2);
    return t;
}

std::uint32_t pid_of(const Bytes &m)
{
    std::uint32_t p;
    std::memcpy(&p, m.data() + 12, 4);
    return p;
}

// EXPECT and not ASSERT: a fatal assertion returns without a value, so gtest allows it only in
// functions that return void. The payload is the whole table, copied in one piece and then read by
// slot number.
PortTable table_of(const Bytes &m)
{
    PortTable t;
    EXPECT_EQ(m.size(), LBD_NLMSG_HDRLEN + sizeof t);
    std::memcpy(&t, m.data() + LBD_NLMSG_HDRLEN, sizeof t);
    return t;
}

// A loop report: 16 bytes of header and two 16-bit slots, the one the probe left from and the one
// it came back on. report_bytes(2, 4) puts 20 at byte 0, the type at 4, 2 at byte 16 and 4 at byte
// 18; flags, sequence and port id stay zero.
Bytes report_bytes(std::uint16_t tx, std::uint16_t rx)
{
    Bytes b(20, 0);
    const std::uint32_t len = 20;
    const std::uint16_t type = LBD_NL_MSG_TYPE_LOOP_INFO;
    std::memcpy(&b[0], &len, 4);
    std::memcpy(&b[4], &type, 2);
    std::memcpy(&b[16], &tx, 2);
    std::memcpy(&b[18], &rx, 2);
    return b;
}

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *message;                   // a part of what stderr says
    std::function<void(FakeEnv &)> setup;  // the system's state, when it matters
};

// Each row runs on its own, and the checks after the table are shared: the exit code, a part of
// the message, the one-line style, and how far the command got. Whether attempted and opened must
// be empty as well as delivered depends on where the failure comes: at the arguments, at the open
// or at the send.
TEST(LbdctlCommand, BadInputSendsNothing)
{
    TempDir tmp;
    const std::string noMac = tmp.write("nomac.yaml", "ports:\n  - slot: 0\n    ifname: eth0\n");
    const std::string noIf = tmp.write("noif.yaml", "mac: 02:00:00:00:00:01\nports:\n  - slot: 1\n    ifname: "
                                                    "wan9\n");
    const std::string noPorts = tmp.write("noports.yaml", "mac: 02:00:00:00:00:01\n");
    // The file's send_on names an interface that does not exist: its own line is named, not the port's.
    const std::string noSendOn = tmp.write("nosendon.yaml", "mac: 02:00:00:00:00:01\nsend_on: br9\nports:\n"
                                                            "  - slot: 1\n    ifname: eth1\n");
    const std::string good = tmp.write("good.yaml", kGoodConfig);
    auto noNetAdmin = [](FakeEnv &e) { e.netAdmin = false; };
    auto noUnit = [](FakeEnv &e) { e.openResult = -EPROTONOSUPPORT; };
    // The open fails with the same error whether the unit is not accepted or the module is absent.
    // Only moduleLoaded tells the two apart: false turns kExitUnit into kExitNotLoaded, with
    // advice to load the module and not to rebuild it.
    auto notLoaded = [](FakeEnv &e) {
        e.openResult = -EPROTONOSUPPORT;
        e.moduleLoaded = false;
    };
    // Here the socket opens and the send is what fails: the message is attempted but not
    // delivered, which is why the checks below treat this case apart.
    auto refused = [](FakeEnv &e) { e.wire.sendResult = -ECONNREFUSED; };

    // clang-format off
    const ErrorCase cases[] = {
        {"no_subcommand", {}, kExitUsage, "subcommand is required", nullptr},
        {"unknown_option", {"--bogus"}, kExitUsage, "unknown option \"--bogus\" (see lbdctl --help)", nullptr},
        {"unknown_option_of_subcommand", {"enable", "--bogus"}, kExitUsage,
         "unknown option \"--bogus\" (see lbdctl enable --help)", nullptr},
        {"extra_argument", {"enable", "disable"}, kExitUsage, "unexpected argument \"disable\"", nullptr},
        {"option_without_value", {"watch", "--count"}, kExitUsage, "--count needs a value", nullptr},
        {"unknown_subcommand", {"frobnicate"}, kExitUsage, "unknown subcommand \"frobnicate\"", nullptr},
        {"unknown_after_unit", {"--unit", "31", "enable2"}, kExitUsage, "unknown subcommand", nullptr},
        {"mac_missing", {"mac"}, kExitUsage, "MAC is required", nullptr},
        {"mac_short", {"mac", "02:00:00:00:00"}, kExitUsage, "bad MAC address", nullptr},
        {"mac_not_hex", {"mac", "02:00:00:00:00:0g"}, kExitUsage, "bad MAC address", nullptr},
        {"mac_separator", {"mac", "02.00.00.00.00.01"}, kExitUsage, "bad MAC address", nullptr},
        {"mac_multicast", {"mac", "01:00:5e:00:00:01"}, kExitUsage, "multicast", nullptr},
        {"mac_zero", {"mac", "00:00:00:00:00:00"}, kExitUsage, "all zeros", nullptr},
        {"send_slot_5", {"send", "5"}, kExitUsage, "port slot 5 is out of range", nullptr},
        {"send_slot_ffff", {"send", "65535"}, kExitUsage, "out of range", nullptr},
        {"send_slot_word", {"send", "1", "two"}, kExitUsage, "bad port slot \"two\"", nullptr},
        {"send_slot_negative", {"send", "--", "-1"}, kExitUsage, "bad port slot", nullptr},
        {"send_no_slot", {"send"}, kExitUsage, "SLOT is required", nullptr},
        {"ports_none", {"ports"}, kExitUsage, "no ports given", nullptr},
        {"ports_unknown_if", {"ports", "--port", "0:eth9"}, kExitNoInterface, "no interface named eth9", nullptr},
        {"ports_unknown_send_on", {"ports", "--port", "0:eth0", "--send-on", "br9"}, kExitNoInterface,
         "no interface named br9", nullptr},
        {"ports_slot_range", {"ports", "--port", "5:eth0"}, kExitUsage, "out of range", nullptr},
        {"ports_no_colon", {"ports", "--port", "eth0"}, kExitUsage, "SLOT:IFNAME", nullptr},
        {"ports_empty_name", {"ports", "--port", "0:"}, kExitUsage, "empty interface name", nullptr},
        {"ports_long_name", {"ports", "--port", "0:eth0123456789abc"}, kExitUsage, "longer than 15", nullptr},
        {"ports_bad_token", {"ports", "--port", "0:eth0:0011"}, kExitUsage, "bad token", nullptr},
        {"ports_token_not_hex", {"ports", "--port", "0:eth0:00112233445566778899aabbccddeeZZ"}, kExitUsage,
         "bad token", nullptr},
        {"ports_same_slot", {"ports", "--port", "1:eth0", "--port", "1:eth1"}, kExitUsage,
         "slot 1 is already given", nullptr},
        {"ports_same_name", {"ports", "--port", "1:eth0", "--port", "2:eth0"}, kExitUsage,
         "already belongs to slot 1", nullptr},
        {"ports_index_too_big", {"ports", "--port", "0:big0"}, kExitUsage, "16-bit", nullptr},
        {"ports_file_and_port", {"ports", good, "--port", "0:eth0"}, kExitUsage, "not both", nullptr},
        {"ports_port_and_file", {"ports", "--port", "0:eth0", good}, kExitUsage, "not both", nullptr},
        {"ports_file_missing", {"ports", tmp.path("absent.yaml")}, kExitConfig,
         "cannot read configuration file", nullptr},
        {"ports_file_no_ports", {"ports", noPorts}, kExitConfig, "no ports", nullptr},
        {"mesh_nothing", {"mesh"}, kExitUsage, "--ap NAME", nullptr},
        {"mesh_long", {"mesh", "--ap", "ra0123456789abcd"}, kExitUsage, "longer than 15", nullptr},
        {"mesh_blank", {"mesh", "--sta", "ap cli"}, kExitUsage, "does not allow", nullptr},
        {"unit_word", {"--unit", "lbd", "enable"}, kExitUsage, "bad netlink unit", nullptr},
        {"unit_huge", {"--unit", "4096", "enable"}, kExitUsage, "bad netlink unit", nullptr},
        {"unit_linux_family", {"--unit", "0", "enable"}, kExitUsage, "Linux's own netlink families", nullptr},
        {"unit_env_word", {"enable"}, kExitUsage, "LBD_NETLINK_UNIT",
         [](FakeEnv &e) { e.environment["LBD_NETLINK_UNIT"] = "x"; }},
        {"watch_bad_timeout", {"watch", "--timeout", "soon"}, kExitUsage, "--timeout: \"soon\"", nullptr},
        {"watch_zero_timeout", {"watch", "--timeout", "0"}, kExitUsage, "--timeout: \"0\"", nullptr},
        {"watch_bad_count", {"watch", "--count", "-1"}, kExitUsage, "--count: \"-1\"", nullptr},
        // Ten digits past 2^32: a usage error, on a 32-bit machine too.
        {"watch_huge_count", {"watch", "--count", "9999999999"}, kExitUsage, "--count: \"9999999999\"", nullptr},
        {"run_interval_zero", {"run", good, "--interval", "0"}, kExitUsage, "--interval: \"0\"", nullptr},
        {"run_interval_fraction", {"run", good, "--interval", "1.5"}, kExitUsage, "--interval: \"1.5\"", nullptr},
        {"run_zero_duration", {"run", good, "--duration", "0"}, kExitUsage, "--duration: \"0\"", nullptr},
        {"run_no_config", {"run"}, kExitUsage, "CONFIG is required", nullptr},
        {"run_no_mac", {"run", noMac}, kExitConfig, "device MAC is missing", nullptr},
        {"run_no_ports", {"run", noPorts}, kExitConfig, "no ports", nullptr},
        {"run_unknown_if", {"run", noIf}, kExitNoInterface, "no interface named wan9", nullptr},
        {"run_unknown_send_on", {"run", noSendOn}, kExitNoInterface,
         "nosendon.yaml:2: there is no interface named br9 to send the probes on", nullptr},
        {"no_privilege", {"enable"}, kExitPrivilege, "CAP_NET_ADMIN", noNetAdmin},
        {"no_privilege_watch", {"watch"}, kExitPrivilege, "CAP_NET_ADMIN", noNetAdmin},
        {"unit_not_accepted", {"enable"}, kExitUnit, "units below 32; build the module for unit 31 (make module "
                                                     "LBD_NETLINK_UNIT=31)", noUnit},
        {"unit_other_than_module", {"--unit", "31", "enable"}, kExitUnit, "built for another unit", noUnit},
        {"unit_unknown_module_state", {"--unit", "31", "send", "0"}, kExitUnit, "load the lbd module",
         [](FakeEnv &e) {
             // Whether the module is loaded cannot be told, as on a system with no /sys/module.
             // The exit code is still that of a refused unit, but the message has to advise
             // loading the module too.
             e.openResult = -EPROTONOSUPPORT;
             e.moduleLoaded = std::nullopt;
         }},
        {"module_not_loaded", {"mac", "02:00:00:00:00:01"}, kExitNotLoaded, "not loaded: load it (insmod lbd.ko",
         notLoaded},
        {"module_installed_not_loaded", {"enable"}, kExitNotLoaded, "not loaded: load it (modprobe lbd) and try again",
         [](FakeEnv &e) {
             e.openResult = -EPROTONOSUPPORT;
             e.moduleLoaded = false;
             e.moduleInstalled = true;
         }},
        {"unknown_option_with_value", {"run", good, "--bogus", "5"}, kExitUsage, "unknown option \"--bogus\"", nullptr},
        {"unknown_option_before_value", {"watch", "--bogus", "5", "--count", "1"}, kExitUsage,
         "unknown option \"--bogus\"", nullptr},
        {"module_gone", {"send", "1"}, kExitNotLoaded, "nothing listens on netlink unit 48", refused},
        {"open_eperm", {"disable"}, kExitPrivilege, "run lbdctl as root",
         [](FakeEnv &e) { e.openResult = -EPERM; }},
        {"send_eperm", {"disable"}, kExitPrivilege, "run lbdctl as root",
         [](FakeEnv &e) { e.wire.sendResult = -EPERM; }},
        {"send_other_error", {"enable"}, kExitFailure, "sending ENABLE_LBD failed",
         [](FakeEnv &e) { e.wire.sendResult = -ENOBUFS; }},
    };
    // clang-format on
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for every row: the open result, the environment and the recorded messages of
        // one case must not reach the next.
        FakeEnv env;
        if (c.setup)
            c.setup(env);
        Result r = run_lbdctl(env, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Every error, the parser's too, is one line in one style.
        EXPECT_EQ(r.err.rfind("lbdctl: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Has to hold in every row, even where the send was tried and refused; attempted, tested
        // next, is the stricter record.
        EXPECT_TRUE(env.wire.delivered.empty());
        // Unless the socket itself refused, nothing was even tried; argument, file and interface errors are
        // found before the socket is opened.
        if (env.wire.sendResult == 0) {
            EXPECT_TRUE(env.wire.attempted.empty());
        }
        // These three codes stand for mistakes in the arguments, the file or the interface names.
        // Opening the socket first could hide them behind a missing privilege or module, so opened
        // must still be 0.
        if (c.code == kExitUsage || c.code == kExitConfig || c.code == kExitNoInterface) {
            EXPECT_EQ(env.opened, 0);
        }
    }
}

TEST(LbdctlCommand, ConfigurationErrorsNameTheLine)
{
    struct Case {
        const char *name;
        const char *text;
        const char *message;
    };
    // clang-format off
    const Case cases[] = {
        {"empty", "", "the file is empty"},
        {"not_yaml", "mac: [02:00", ":1: not valid YAML"},
        {"list", "- mac\n", ":1: expected keys"},
        {"unknown_key", "mac: 02:00:00:00:00:01\nprots: []\n", ":2: unknown key \"prots\""},
        {"bad_mac", "\nmac: 02:00:00:00:00\n", ":2: bad MAC address"},
        {"multicast_mac", "mac: 03:00:00:00:00:01\n", ":1: MAC address 03:00:00:00:00:01 is a multicast"},
        {"ports_not_list", "ports: eth0\n", ":1: \"ports\" is a list"},
        {"port_not_map", "ports:\n  - eth0\n", ":2: a port holds slot:"},
        {"port_no_slot", "ports:\n  - ifname: eth0\n", ":2: a port needs \"slot\""},
        {"port_no_ifname", "ports:\n  - slot: 1\n", ":2: a port needs \"ifname\""},
        {"slot_range", "ports:\n  - slot: 0\n    ifname: eth0\n  - slot: 9\n    ifname: eth1\n",
         ":4: port slot 9 is out of range"},
        {"slot_word", "ports:\n  - slot: one\n    ifname: eth0\n", ":2: bad port slot"},
        {"same_slot", "ports:\n  - slot: 1\n    ifname: eth0\n  - slot: 1\n    ifname: eth1\n",
         ":4: slot 1 is already given"},
        {"same_name", "ports:\n  - slot: 1\n    ifname: eth0\n  - slot: 2\n    ifname: eth0\n",
         ":4: interface eth0 already belongs to slot 1"},
        {"long_name", "ports:\n  - slot: 1\n    ifname: eth0123456789abcd\n", ":3: interface name"},
        {"bad_token", "ports:\n  - slot: 1\n    ifname: eth0\n    token: 12\n", ":4: bad token"},
        {"port_key", "ports:\n  - slot: 1\n    ifname: eth0\n    tokn: 12\n", ":4: unknown key \"tokn\""},
        // A number's range in a message is the range accepted.
        {"ifindex_zero", "ports:\n  - slot: 1\n    ifname: eth0\n    ifindex: 0\n",
         ":4: \"ifindex\" must be a whole number from 1 to 65535"},
        {"ifindex_big", "ports:\n  - slot: 1\n    ifname: eth0\n    ifindex: 65536\n", ":4: \"ifindex\" must"},
        {"ifindex_and_send_on", "ports:\n  - slot: 1\n    ifname: eth0\n    ifindex: 3\n    send_on: br0\n",
         ":2: give either ifindex or send_on"},
        {"interval_zero", "interval: 0\n", ":1: \"interval\" must be a whole number from 1 to 86400"},
        {"interval_word", "interval: often\n", ":1: \"interval\" must be a whole number from 1 to 86400"},
        {"recover_word", "recover_after: soon\n",
         ":1: \"recover_after\" must be 0 (never) or a whole number of seconds from 10 to 2592000"},
        {"recover_max_word", "recover_max: long\n", ":1: \"recover_max\" must be a whole number from 0 to 2592000"},
        {"mesh_list", "mesh: [ra1]\n", ":1: \"mesh\" holds ap: and sta:"},
        {"mesh_key", "mesh:\n  ap: ra1\n  station: apcli0\n", ":3: unknown key \"station\""},
        {"mesh_long", "mesh:\n  ap: ra0123456789abcdef\n", ":2: interface name"},
        {"send_on_list", "send_on: [br0]\n", ":1: \"send_on\" must be a single value"},
        {"bad_action", "ports:\n  - slot: 1\n    ifname: eth0\n    action: blok\n",
         ":4: unknown action \"blok\" (known: report, block, down)"},
        {"protect_word", "ports:\n  - slot: 1\n    ifname: eth0\n    protect: yes please\n", ":4: \"protect\" is true"},
        {"protected_with_action", "ports:\n  - slot: 1\n    ifname: eth0\n    action: down\n    protect: true\n",
         ":4: port 1 is protected, so it is never acted on"},
        {"negative_recover", "recover_after: -5\n", ":1: \"recover_after\" must not be negative"},
        {"negative_max", "recover_max: -1\n", ":1: \"recover_max\" must not be negative"},
        {"recover_too_soon", "recover_after: 5\n", ":1: \"recover_after\" must be 0 (never) or at least 10"},
        {"max_below_after", "recover_after: 60\nrecover_max: 30\n", ":2: \"recover_max\" (30) must not be below"},
        {"exec_empty", "exec: \"  \"\n", ":1: \"exec\" is empty"},
        {"exec_list", "exec: [a, b]\n", ":1: \"exec\" must be a single value"},
        // A key given twice is an error, not "the first one wins", at every level.
        {"mac_twice", "mac: 02:00:00:00:00:01\ninterval: 3\nmac: 02:00:00:00:00:02\n",
         "lbd.yaml:3: \"mac\" is given twice (first on line 1)"},
        {"port_key_twice", "ports:\n  - slot: 1\n    ifname: eth0\n    slot: 2\n",
         "lbd.yaml:4: \"slot\" is given twice (first on line 2)"},
        {"mesh_key_twice", "mesh: {ap: ra1, ap: ra2}\n", "lbd.yaml:1: \"ap\" is given twice (first on line 1)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_config(c.text, "lbd.yaml");
            // Reached only when parse_config() returned, that is, took the bad text. It records
            // the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Error &e) {
            // Only Error is caught: an exception of another type, such as one from a YAML library,
            // would fail the test, so the parser has to turn it into an Error with a place.
            EXPECT_EQ(e.code, kExitConfig);
            EXPECT_EQ(std::string(e.what()).rfind("lbd.yaml", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(LbdctlCommand, ProtectionSettingsFromTheFile)
{
    Config c = parse_config("recover_after: 120\nexec: logger \"$LBD_MESSAGE\"\nstate_file: /tmp/s.json\nports:\n"
                            "  - slot: 0\n    ifname: up0\n    protect: true\n"
                            "  - slot: 1\n    ifname: eth1\n    action: block\n"
                            "  - slot: 2\n    ifname: eth2\n",
                            "lbd.yaml");
    EXPECT_EQ(c.timing.recoverAfter, 120);
    // Not given in the file: the default of 3600 stands, since the first wait of 120 is below it.
    EXPECT_EQ(c.timing.recoverMax, 3600);
    EXPECT_EQ(c.exec, "logger \"$LBD_MESSAGE\"");
    EXPECT_EQ(c.stateFile, "/tmp/s.json");
    ASSERT_EQ(c.ports.size(), 3u);
    EXPECT_TRUE(c.ports[0].protect);
    EXPECT_EQ(c.ports[1].action, Action::block);
    EXPECT_EQ(c.ports[2].action, Action::report);
    // A first wait beyond the default longest one raises the longest; 0 means never.
    EXPECT_EQ(parse_config("recover_after: 7200\n", "f").timing.recoverMax, 7200);
    EXPECT_EQ(parse_config("recover_after: 0\n", "f").timing.recoverAfter, 0);
    // An explicit action of report goes with protect, as neither acts on the port; an action of
    // down beside it is an error (protected_with_action above).
    EXPECT_EQ(parse_config("ports:\n  - slot: 1\n    ifname: eth0\n    action: report\n    protect: true\n", "f")
                  .ports[0]
                  .protect,
              true);
}

// One fake serves the whole test, so the state file the run leaves behind is there for the status
// calls after it. The first and the last stage differ in their exit codes: an absent file is
// kExitNoState, one that is no state file is kExitFailure.
TEST(LbdctlCommand, StatusReadsTheStateFileRunKeeps)
{
    TempDir tmp;
    FakeEnv env;
    Result none = run_lbdctl(env, {"status", "--state-file", "/run/x.json"});
    EXPECT_EQ(none.code, kExitNoState);
    EXPECT_NE(none.err.find("cannot read the state file /run/x.json"), std::string::npos) << none.err;

    // Slot 0 of kGoodConfig blocks; the report {2, 0} blocks it, and --keep-blocked leaves it so.
    std::string text = kGoodConfig;
    // Sixteen characters are the line without its newline, which therefore stays and follows the
    // new text as an empty line; YAML passes over it. The action has to sit in slot 0's entry for
    // the report below to block eth0.
    text.replace(text.find("    ifname: eth0\n"), 16, "    ifname: eth0\n    action: block\n");
    const std::string cfg2 = tmp.write("d.yaml", text + "state_file: /run/x.json\n");
    // A port with no entry here counts as gone, so eth0 gets one, in its default state, before the
    // run has to block it.
    env.io.fakePorts.ports["eth0"] = {};
    env.wire.incoming.push_back(report_bytes(2, 0));
    Result r = run_lbdctl(env, {"run", cfg2, "--duration", "2", "--keep-blocked"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("port 0 (eth0) left blocked"), std::string::npos) << r.err;
    EXPECT_EQ(env.io.fakePorts.ports["eth0"].state, kBlockedState);
    env.io.alive = false;
    Result s = run_lbdctl(env, {"status", "--state-file", "/run/x.json"});
    ASSERT_EQ(s.code, kExitOk) << s.err;
    EXPECT_NE(s.out.find("stopped at"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("slot 0  eth0  blocked since"), std::string::npos) << s.out;
    Result j = run_lbdctl(env, {"status", "--state-file", "/run/x.json", "--json"});
    // The same word load_state() reads as a held port, so a later run could take the hold over
    // from this file.
    EXPECT_EQ(nlohmann::json::parse(j.out)["ports"][0]["state"], "blocked");
    save_json_output(j.out);

    env.io.files["/run/x.json"] = "not json";
    EXPECT_EQ(run_lbdctl(env, {"status", "--state-file", "/run/x.json"}).code, kExitFailure);
}

// The configuration file shown in tools/lbdctl/README.md is one lbdctl accepts, and means what it says.
TEST(LbdctlCommand, ReadmeConfigurationExample)
{
    std::ifstream readme(LBDCTL_README);
    ASSERT_TRUE(readme) << LBDCTL_README;
    std::string line;
    std::vector<std::string> blocks;
    bool inside = false;
    // A small state machine over the lines. The closing fence is tested first, so it ends the
    // block and is not added to it; text inside goes to the last block; only a line that is
    // exactly the yaml fence opens one. Blocks of other languages are never entered: their lines
    // and closing fences match no branch.
    while (std::getline(readme, line)) {
        if (inside && line.rfind("```", 0) == 0)
            inside = false;
        else if (inside)
            blocks.back() += line + "\n";
        else if (line == "```yaml") {
            inside = true;
            blocks.emplace_back();
        }
    }
    ASSERT_FALSE(blocks.empty()) << "no ```yaml block in " << LBDCTL_README;
    // The later blocks show further keys; each is a file lbdctl accepts.
    for (std::size_t i = 1; i < blocks.size(); i++)
        EXPECT_NO_THROW(parse_config(blocks[i], "README.md block " + std::to_string(i + 1))) << blocks[i];
    ASSERT_GE(blocks.size(), 2u);
    Config p = parse_config(blocks[1], "README.md");
    EXPECT_EQ(p.timing.recoverAfter, 60);
    EXPECT_EQ(p.exec, "logger -t lbd \"$LBD_MESSAGE\"");
    // at() throws on a missing port and so fails the test, where [] would read past the end: the
    // number of ports in this block is not asserted.
    EXPECT_TRUE(p.ports.at(0).protect);
    EXPECT_EQ(p.ports.at(1).action, Action::block);
    Config c = parse_config(blocks[0], "README.md");
    ASSERT_TRUE(c.mac);
    EXPECT_EQ(format_mac(*c.mac), "02:00:5e:10:00:01");
    EXPECT_EQ(c.interval, 5u);
    EXPECT_EQ(c.meshAp, "ra1");
    ASSERT_EQ(c.ports.size(), 3u);
    EXPECT_EQ(c.ports[0].sendOn, "br0");
    EXPECT_TRUE(c.ports[0].token);
    EXPECT_FALSE(c.ports[1].token);
    // A port that gives its ifindex has no interface to look up, and ifindex and send_on exclude
    // each other in one port, so sendOn stays empty here.
    EXPECT_EQ(c.ports[2].ifindex, 9u);
    EXPECT_EQ(c.ports[2].sendOn, "");
}

// The configuration shipped as an example (installed for the service) is one lbdctl accepts.
TEST(LbdctlCommand, ShippedConfigurationExample)
{
    // A bad file throws and so fails the test. Only a MAC and at least one port are asked for, so
    // the example's values can change without a change here.
    Config c = load_config(LBDCTL_EXAMPLE);
    ASSERT_TRUE(c.mac);
    EXPECT_FALSE(c.ports.empty());
}

// Each command line is run on a fake of its own and compared with the types it must send, in
// order, and with the payload of the last message alone. For "send 0 4" that means two messages of
// one type, the last holding slot 4.
TEST(LbdctlCommand, EachSubcommandSendsItsMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::uint16_t> types;
        Bytes payloadOfLast;
    };
    const std::uint16_t slot4 = 4;
    const std::int32_t one = 1, zero = 0;
    auto bytes = [](const void *p, std::size_t n) {
        return Bytes(static_cast<const std::uint8_t *>(p), static_cast<const std::uint8_t *>(p) + n);
    };
    // Two names of 16 bytes each, the --ap one at 0 and the --sta one at 16, filled up with zeros.
    // Empty names on the command line therefore make 32 zero bytes, a message of the same size.
    Bytes mesh(32, 0);
    std::memcpy(&mesh[0], "ra1", 3);
    std::memcpy(&mesh[16], "apcli0", 6);
    // clang-format off
    const Case cases[] = {
        {{"mac", "02:1A:2b:3c:4d:5e"}, {LBD_NL_MSG_TYPE_SET_AP_MAC}, {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {{"mac", "02-1a-2b-3c-4d-5e"}, {LBD_NL_MSG_TYPE_SET_AP_MAC}, {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {{"enable"}, {LBD_NL_MSG_TYPE_ENABLE_LBD}, bytes(&one, 4)},
        {{"disable"}, {LBD_NL_MSG_TYPE_ENABLE_LBD}, bytes(&zero, 4)},
        {{"send", "0", "4"}, {LBD_NL_MSG_TYPE_SEND_PKT, LBD_NL_MSG_TYPE_SEND_PKT}, bytes(&slot4, 2)},
        {{"mesh", "--ap", "ra1", "--sta", "apcli0"}, {LBD_NL_MSG_TYPE_SET_MESH_IFNAME}, mesh},
        {{"mesh", "--ap", "", "--sta", ""}, {LBD_NL_MSG_TYPE_SET_MESH_IFNAME}, Bytes(32, 0)},
        {{"--unit", "31", "enable"}, {LBD_NL_MSG_TYPE_ENABLE_LBD}, bytes(&one, 4)},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        FakeEnv env;
        Result r = run_lbdctl(env, c.args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        ASSERT_EQ(env.wire.delivered.size(), c.types.size());
        for (std::size_t i = 0; i < c.types.size(); i++) {
            EXPECT_EQ(type_of(env.wire.delivered[i]), c.types[i]);
            EXPECT_EQ(pid_of(env.wire.delivered[i]), env.wire.portId);
        }
        const Bytes &last = env.wire.delivered.back();
        // The payload is compared whole, from the end of the header to the end of the message, so
        // its length counts too: a MAC is 6 bytes with no padding behind it.
        EXPECT_EQ(Bytes(last.begin() + LBD_NLMSG_HDRLEN, last.end()), c.payloadOfLast);
    }
}

// The order of precedence, built up on one fake: no setting gives the default unit, the variable
// replaces it, and since the variable stays at 31 for the last two runs, 30 and 29 show that the
// option wins. It may stand before the subcommand or after it.
TEST(LbdctlCommand, UnitComesFromOptionThenEnvironmentThenDefault)
{
    FakeEnv env;
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);
    EXPECT_EQ(env.openedUnit, NETLINK_LBD_CAP);
    env.environment["LBD_NETLINK_UNIT"] = "31";
    ASSERT_EQ(run_lbdctl(env, {"enable"}).code, kExitOk);
    EXPECT_EQ(env.openedUnit, 31);
    ASSERT_EQ(run_lbdctl(env, {"--unit", "30", "enable"}).code, kExitOk);
    EXPECT_EQ(env.openedUnit, 30);
    ASSERT_EQ(run_lbdctl(env, {"enable", "--unit", "29"}).code, kExitOk);
    EXPECT_EQ(env.openedUnit, 29);
}

// The ports are given as slot 2, then slot 0, so the table can be right only if it is filled by
// slot number and not in the order of the arguments. One port brings a token and the other needs
// one generated.
TEST(LbdctlCommand, PortsLooksUpIndexesAndGeneratesMissingTokens)
{
    FakeEnv env;
    Result r = run_lbdctl(
        env, {"ports", "--port", "2:eth1", "--port", "0:eth0:00112233445566778899aabbccddeeff", "--send-on", "br0"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    ASSERT_EQ(env.wire.delivered.size(), 1u);
    ASSERT_EQ(type_of(env.wire.delivered[0]), LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO);
    PortTable t = table_of(env.wire.delivered[0]);

    const Token given = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The bytes the fake's random source hands out: 0xa0, 0xa1 and so on up to 0xaf. With them
    // fixed, the generated token can be compared byte for byte and in print.
    Token generated;
    for (std::size_t i = 0; i < generated.size(); i++)
        generated[i] = static_cast<std::uint8_t>(0xa0 + i);
    EXPECT_STREQ(t[0].ifname, "eth0");
    EXPECT_EQ(t[0].ifindex, 7);  // br0
    EXPECT_EQ(t[0].portIndex, 0);
    EXPECT_EQ(0, std::memcmp(t[0].hmac, given.data(), 16));
    EXPECT_STREQ(t[2].ifname, "eth1");
    EXPECT_EQ(t[2].ifindex, 7);
    EXPECT_EQ(t[2].portIndex, 2);
    EXPECT_EQ(0, std::memcmp(t[2].hmac, generated.data(), 16));
    for (int s : {1, 3, 4}) {
        EXPECT_STREQ(t[s].ifname, "");
        EXPECT_EQ(t[s].ifindex, 0);
        EXPECT_EQ(t[s].portIndex, s);  // the slot, so a lookup can never yield another port
    }
    // The generated token is printed, so it can be written into a configuration file.
    EXPECT_NE(r.out.find("slot 2  eth1  ifindex 7  token " + format_token(generated) + "  (generated)"),
              std::string::npos)
        << r.out;
    // The newline right after the token shows that a token given by the user carries no
    // "(generated)" mark.
    EXPECT_NE(r.out.find("slot 0  eth0  ifindex 7  token 00112233445566778899aabbccddeeff\n"), std::string::npos)
        << r.out;

    // Without --send-on, each port's probes go to its own interface.
    FakeEnv own;
    // eth1 has index 3 in the fake system and br0 has 7, so the number in the table tells which of
    // the two was looked up.
    ASSERT_EQ(run_lbdctl(own, {"ports", "--port", "1:eth1"}).code, kExitOk);
    EXPECT_EQ(table_of(own.wire.delivered[0])[1].ifindex, 3);
}

// Three ports, one for each source of the index, in their order of precedence: ifindex in the
// port's entry, send_on in the entry, then send_on at the top of the file. The file's br0 is set
// throughout, so 12 and 3 show that it gives way.
TEST(LbdctlCommand, PortsFromFile)
{
    TempDir tmp;
    const std::string path =
        tmp.write("p.yaml", "send_on: br0\nports:\n  - slot: 3\n    ifname: eth2\n    ifindex: 12\n"
                            "  - slot: 1\n    ifname: eth1\n    send_on: eth1\n  - slot: 4\n    ifname: eth0\n");
    FakeEnv env;
    Result r = run_lbdctl(env, {"ports", path});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    PortTable t = table_of(env.wire.delivered.at(0));
    EXPECT_STREQ(t[3].ifname, "eth2");
    EXPECT_EQ(t[3].ifindex, 12);  // given
    EXPECT_EQ(t[1].ifindex, 3);   // its own send_on
    EXPECT_EQ(t[4].ifindex, 7);   // the file's send_on
}

// Three messages wait in the queue and two are asked for: the short one in the middle must not
// count, or the watch would end before the report of port 1. The socket registers itself first,
// with a message that is a header alone, 16 bytes.
TEST(LbdctlCommand, WatchRegistersAndPrintsReports)
{
    FakeEnv env;
    env.wire.incoming.push_back(report_bytes(2, 4));
    env.wire.incoming.push_back(Bytes{1, 2, 3});  // not a netlink message: reported and skipped
    env.wire.incoming.push_back(report_bytes(1, 1));
    Result r = run_lbdctl(env, {"watch", "--count", "2", "--port", "2:eth2", "--port", "1:eth1"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    ASSERT_EQ(env.wire.delivered.size(), 1u);
    EXPECT_EQ(type_of(env.wire.delivered[0]), LBD_NL_MSG_TYPE_SET_UP);
    EXPECT_EQ(env.wire.delivered[0].size(), 16u);
    EXPECT_EQ(pid_of(env.wire.delivered[0]), env.wire.portId);  // the socket's own port id
    // The stamp comes from the fake's fixed wall clock. A slot is followed by its interface only
    // if --port named it, so 4 stands bare, and a port that hears its own probe is reported like
    // the others.
    EXPECT_EQ(r.out, "2023-11-14T22:13:20Z  loop: sent on port 2 (eth2), came back on port 4\n"
                     "2023-11-14T22:13:20Z  loop: sent on port 1 (eth1), came back on port 1 (eth1)\n");
    EXPECT_NE(r.err.find("shorter than a netlink header"), std::string::npos) << r.err;
}

TEST(LbdctlCommand, WatchJsonAndTimeout)
{
    TempDir tmp;
    const std::string cfg = tmp.write("c.yaml", kGoodConfig);
    FakeEnv env;
    env.wire.incoming.push_back(report_bytes(0, 2));
    Result r = run_lbdctl(env, {"watch", "--json", "--config", cfg, "--count", "2", "--timeout", "3"});
    // One report of the two asked for arrived before the timeout.
    EXPECT_EQ(r.code, kExitTimeout) << r.err;
    EXPECT_NE(r.err.find("1 of 2 report(s)"), std::string::npos) << r.err;
    // The fake's clock moves as the loop waits, so 3 s of timeout pass without real waiting; the
    // test asks for at least that much and not for an exact time.
    EXPECT_GE(env.clockMs, 3000);
    // Parsing the whole of the output succeeds only if it is a single JSON value: a second line
    // would make parse() throw. So this also shows that one report gave one line.
    auto lines = nlohmann::json::parse(r.out);
    EXPECT_EQ(lines["tx_port"], 0);
    EXPECT_EQ(lines["tx_ifname"], "eth0");
    EXPECT_EQ(lines["rx_port"], 2);
    EXPECT_EQ(lines["rx_ifname"], "eth2");
    EXPECT_EQ(lines["unix_time"], env.wallStart);
    EXPECT_EQ(lines["time"], "2023-11-14T22:13:20Z");
    save_json_output(r.out);

    // The kernel dropped reports (a full receive queue): said once, and the next report is still read.
    FakeEnv lossy;
    // ENOBUFS is how a netlink socket tells that messages were dropped; the socket remains usable,
    // unlike after the EIO below, which ends the watch with a failure.
    lossy.wire.recvError = -ENOBUFS;
    lossy.wire.incoming.push_back(report_bytes(0, 2));
    Result l = run_lbdctl(lossy, {"watch", "--count", "1", "--timeout", "5"});
    EXPECT_EQ(l.code, kExitOk) << l.err;
    EXPECT_EQ(l.err, "lbdctl: reports were lost: the socket's receive queue was full\n");
    EXPECT_NE(l.out.find("loop: sent on port 0, came back on port 2"), std::string::npos) << l.out;
    FakeEnv broken;
    broken.wire.recvError = -EIO;
    EXPECT_EQ(run_lbdctl(broken, {"watch", "--timeout", "5"}).code, kExitFailure);

    // A slot no --port or --config names: its interface is null.
    FakeEnv unnamed;
    unnamed.wire.incoming.push_back(report_bytes(3, 4));
    Result u = run_lbdctl(unnamed, {"watch", "--json", "--count", "1", "--port", "4:eth4"});
    EXPECT_EQ(u.code, kExitOk) << u.err;
    auto line = nlohmann::json::parse(u.out);
    EXPECT_TRUE(line["tx_ifname"].is_null()) << u.out;
    EXPECT_EQ(line["rx_ifname"], "eth4");
    save_json_output(u.out);

    // Without --count, the timeout is the normal end.
    FakeEnv quiet;
    Result q = run_lbdctl(quiet, {"watch", "--timeout", "2"});
    EXPECT_EQ(q.code, kExitOk) << q.err;
    EXPECT_EQ(q.out, "");
}

// The whole course of a run: register, set the MAC, the table, the mesh names and the switch, then
// probe in rounds, then switch off. The table has to be in place before probes are sent, and the
// rounds after the first begin with a new one, as their tokens change.
TEST(LbdctlCommand, RunConfiguresProbesEveryIntervalAndDisablesAtTheEnd)
{
    TempDir tmp;
    const std::string cfg = tmp.write("c.yaml", kGoodConfig);
    FakeEnv env;
    env.wire.incoming.push_back(report_bytes(2, 0));
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "7"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    std::vector<std::uint16_t> types;
    for (const Bytes &m : env.wire.delivered)
        types.push_back(type_of(m));
    const std::uint16_t S = LBD_NL_MSG_TYPE_SEND_PKT;
    const std::uint16_t T = LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO;
    // interval 3 s over 7 s: rounds at 0, 3 and 6 s, each the table (new tokens) and slots 0 and 2.
    // clang-format off
    const std::vector<std::uint16_t> want = {
        LBD_NL_MSG_TYPE_SET_UP, LBD_NL_MSG_TYPE_SET_AP_MAC, T,
        LBD_NL_MSG_TYPE_SET_MESH_IFNAME, LBD_NL_MSG_TYPE_ENABLE_LBD, S, S, T, S, S, T, S, S,
        LBD_NL_MSG_TYPE_ENABLE_LBD};
    // clang-format on
    EXPECT_EQ(types, want);
    EXPECT_EQ(pid_of(env.wire.delivered[0]), env.wire.portId);
    const Bytes &lastEnable = env.wire.delivered.back();
    // The four payload bytes OR-ed together are 0 only if each is 0: the last message switches
    // detection off, where the earlier one of the same type switched it on.
    EXPECT_EQ(lastEnable[16] | lastEnable[17] | lastEnable[18] | lastEnable[19], 0);
    PortTable t = table_of(env.wire.delivered[2]);
    EXPECT_STREQ(t[0].ifname, "eth0");
    EXPECT_STREQ(t[2].ifname, "eth2");
    EXPECT_EQ(t[2].ifindex, 7);
    EXPECT_NE(r.out.find("loop: sent on port 2 (eth2), came back on port 0 (eth0)"), std::string::npos) << r.out;
    // Every round's tokens are new, for every port, and none of them is ever printed or logged.
    std::set<std::string> tokens;
    // The places of the table in the list above, one per round; a message added to the sequence
    // moves them.
    for (std::size_t i : {2u, 7u, 10u}) {
        PortTable rt = table_of(env.wire.delivered[i]);
        for (int slot : {0, 2}) {
            EXPECT_EQ(rt[slot].ifindex, 7);
            Token tk;
            std::memcpy(tk.data(), rt[slot].hmac, tk.size());
            tokens.insert(format_token(tk));
        }
    }
    // Three rounds of two ports make six tokens; a set keeps equal ones once, so a token used
    // twice, between ports or between rounds, would leave fewer.
    EXPECT_EQ(tokens.size(), 6u);
    // What the run told, joined: standard output, standard error and syslog, so a token that shows
    // up in one of them is found by a single search.
    std::string told = r.out + r.err;
    for (const auto &[prio, line] : env.io.syslogged)
        told += line;
    for (const std::string &tk : tokens)
        EXPECT_EQ(told.find(tk), std::string::npos) << tk;
    // The token the file gives (slot 0's, whose entry starts on line 9) is said to be unused.
    EXPECT_NE(r.err.find("c.yaml:9: the token is not used"), std::string::npos) << r.err;

    FakeEnv keep;
    // An interval of 5 s within 1 s leaves a single round. With --keep-enabled the last message is
    // that round's second probe, with no switching off behind it.
    ASSERT_EQ(run_lbdctl(keep, {"run", cfg, "--duration", "1", "--interval", "5", "--keep-enabled"}).code, kExitOk);
    EXPECT_EQ(type_of(keep.wire.delivered.back()), LBD_NL_MSG_TYPE_SEND_PKT);

    // --interval on the command line wins over the file's: 2 s over 7 s are rounds at 0, 2, 4 and 6 s.
    FakeEnv often;
    ASSERT_EQ(run_lbdctl(often, {"run", cfg, "--duration", "7", "--interval", "2"}).code, kExitOk);
    EXPECT_EQ(std::count_if(often.wire.delivered.begin(), often.wire.delivered.end(),
                            [&](const Bytes &m) { return type_of(m) == S; }),
              8);
}

// README.md's table of exit codes is the code's (kExitCodes), row for row; backquotes are only markup.
TEST(LbdctlCommand, ReadmeExitCodesAreTheCommands)
{
    std::ifstream readme(LBDCTL_README);
    ASSERT_TRUE(readme) << LBDCTL_README;
    std::string line;
    bool inside = false;
    std::vector<std::pair<std::string, std::string>> rows;
    while (std::getline(readme, line)) {
        // Each heading of this level sets the flag anew, so it is true from "## Exit codes" to the
        // next one, and tables elsewhere in the README are not read.
        if (line.rfind("## ", 0) == 0)
            inside = line == "## Exit codes";
        else if (inside && line.size() > 4 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2]))) {
            // Works on rows of the form "| 7 | missing privilege |". There bar is 4, so the code
            // is the one character at 2, and the meaning starts at 6 and is 24 - 4 - 3 = 17
            // characters long, which drops the blanks next to the bars. The test for a digit above
            // has already left out the heading row and the rule under it.
            std::size_t bar = line.find('|', 1);
            std::string meaning = line.substr(bar + 2, line.rfind('|') - bar - 3);
            meaning.erase(std::remove(meaning.begin(), meaning.end(), '`'), meaning.end());
            rows.emplace_back(line.substr(2, bar - 3), meaning);
        }
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const ExitCodeText &c : kExitCodes)
        want.emplace_back(std::to_string(c.code), c.meaning);
    // Pairs in a vector compare in order, so a row missing, added, reworded or moved on either
    // side fails.
    EXPECT_EQ(rows, want);
}

TEST(LbdctlCommand, HelpForEverySubcommand)
{
    for (const char *sub : {"mac", "ports", "mesh", "enable", "disable", "send", "watch", "run"}) {
        SCOPED_TRACE(sub);
        FakeEnv env;
        Result r = run_lbdctl(env, {sub, "--help"});
        EXPECT_EQ(r.code, kExitOk);
        EXPECT_NE(r.out.find(std::string("lbdctl ") + sub), std::string::npos) << r.out;
        // The table of exit codes is the top level's; a subcommand points to it.
        EXPECT_EQ(r.out.find("Exit codes"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("lbdctl --help lists the others"), std::string::npos) << r.out;
        // The daemon's configuration and events are more than a --help can hold: it names the manual page.
        EXPECT_EQ(r.out.find("lbdctl(8)") != std::string::npos, std::string(sub) == "run") << r.out;
        EXPECT_EQ(env.opened, 0);
    }
    FakeEnv env;
    Result top = run_lbdctl(env, {"--help"});
    EXPECT_EQ(top.code, kExitOk);
    EXPECT_NE(top.out.find("Exit codes"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("7  missing privilege"), std::string::npos) << top.out;
}

// While another lbdctl owns the module, nothing that would change it or take its reports gets through
// (naming the owner), unless --force; `run` takes the lock itself, where $LBDCTL_RUNTIME_DIR says.
TEST(LbdctlCommand, OneOwnerOfTheModule)
{
    TempDir tmp;
    const std::string cfg = tmp.write("c.yaml", kGoodConfig);
    const std::vector<std::vector<std::string>> commands = {
        {"run", cfg, "--duration", "1"},
        {"enable"},
        {"disable"},
        {"send", "0"},
        {"mac", "02:00:5e:10:00:01"},
        {"ports", "--port", "0:eth0"},
        {"mesh", "--ap", "ra1"},
    };
    for (const auto &args : commands) {
        FakeEnv env;
        // The fake's lock table: path, then the holder's pid and role. The role decides what is
        // refused: "run" stops all of these commands, while under "watch", further down, a run is
        // refused and a send goes through.
        env.io.locks["/run/lbdctl/lock"] = {777, "run"};
        Result r = run_lbdctl(env, args);
        EXPECT_EQ(r.code, kExitBusy) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("lbdctl run (pid 777) owns the module"), std::string::npos) << args[0] << ": " << r.err;
        // Refused before the socket is opened: were the lock looked at later, a message could
        // already have reached the module beside its owner.
        EXPECT_TRUE(env.wire.attempted.empty()) << args[0];
        EXPECT_EQ(env.opened, 0) << args[0];
    }
    FakeEnv forced;
    forced.io.locks["/run/lbdctl/lock"] = {777, "run"};
    EXPECT_EQ(run_lbdctl(forced, {"disable", "--force"}).code, kExitOk);
    EXPECT_EQ(forced.wire.delivered.size(), 1u);

    FakeEnv own;
    own.environment["LBDCTL_RUNTIME_DIR"] = "/run/x";
    own.io.locks["/run/lbdctl/lock"] = {777, "run"};  // another directory's: not this one's owner
    ASSERT_EQ(run_lbdctl(own, {"run", cfg, "--duration", "1"}).code, kExitOk);
    // The lock is still in the table after the run, which lets the test see who took it; at()
    // throws if there is none under this path.
    EXPECT_EQ(own.io.locks.at("/run/x/lock").pid, own.io.myPid);
    EXPECT_EQ(own.io.locks.at("/run/x/lock").role, "run");
    // A watch with no daemon running owns the module as well, for as long as it watches: a daemon refuses
    // to start, but the module may be configured and probed by hand (what a watch is for).
    FakeEnv watching;
    ASSERT_EQ(run_lbdctl(watching, {"watch", "--timeout", "1"}).code, kExitOk);
    EXPECT_EQ(watching.io.locks.at("/run/lbdctl/lock").role, "watch");
    FakeEnv beside;
    beside.io.locks["/run/lbdctl/lock"] = {778, "watch"};
    Result d = run_lbdctl(beside, {"run", cfg, "--duration", "1"});
    EXPECT_EQ(d.code, kExitBusy);
    EXPECT_NE(d.err.find("lbdctl watch (pid 778) owns the module"), std::string::npos) << d.err;
    EXPECT_EQ(run_lbdctl(beside, {"send", "0"}).code, kExitOk);
}

// The daemon's clients: each sends its one request line and turns the reply into its output and exit code;
// a watch beside a daemon follows its events and takes nothing from the module; no daemon is exit 11.
TEST(LbdctlCommand, ClientsTalkToTheDaemon)
{
    // The delimiter j is needed: the text holds a closing parenthesis followed by a quote, which
    // would end a plain raw string. This event carries tx_port and rx_port and the next one does
    // not; the watch case below depends on that.
    const std::string acted =
        R"j({"event":{"event":"acted","time":"2023-11-14T22:13:20Z","unix_time":1700000000,"tx_port":0,"tx_ifname":"eth0","rx_port":2,"rx_ifname":"eth2","port":2,"ifname":"eth2","action":"block","wait":60,"until":null,"until_unix":null},"priority":4,"text":"acted: blocked port 2 (eth2)"})j";
    const std::string restored =
        R"j({"event":{"event":"restored","time":"2023-11-14T22:14:20Z","unix_time":1700000060,"port":2,"ifname":"eth2","action":"block"},"priority":5,"text":"restored: unblocked port 2 (eth2)"})j";
    struct Case {
        std::vector<std::string> args;
        std::string request;
        std::vector<std::string> answer;
        int code;
        std::string out, err;
    };
    // A row is the command line, the one request it must send, the lines the daemon answers, and
    // then exit code, output and error. The reply's code decides: 0 and 20 are success, 1 opens a
    // stream of events, and 8001, 8002 and 8004 become kExitUsage, kExitConfig and kExitPrivilege,
    // with the message and the code on standard error.
    const std::vector<Case> cases = {
        {{"ping"},
         R"j({"id":1,"cmd":"ping"})j",
         {R"j({"id":1,"code":0,"msg":"lbdctl run (pid 9) is running"})j"},
         0,
         "lbdctl run (pid 9) is running\n",
         ""},
        {{"block", "2"},
         R"j({"id":1,"cmd":"block","port":2})j",
         {R"j({"id":1,"code":0,"msg":"blocked port 2"})j"},
         0,
         "blocked port 2\n",
         ""},
        {{"unblock", "3"},
         R"j({"id":1,"cmd":"unblock","port":3})j",
         {R"j({"id":1,"code":8001,"msg":"no port in slot 3"})j"},
         kExitUsage,
         "",
         "lbdctl: no port in slot 3 (8001)\n"},
        {{"reload"},
         R"j({"id":1,"cmd":"reload"})j",
         {R"j({"id":1,"code":8002,"msg":"c.yaml:2: bad"})j"},
         kExitConfig,
         "",
         "lbdctl: c.yaml:2: bad (8002)\n"},
        {{"reload"},
         R"j({"id":1,"cmd":"reload"})j",
         {R"j({"id":1,"code":8004,"msg":"reload is for root"})j"},
         kExitPrivilege,
         "",
         "lbdctl: reload is for root (8004)\n"},
        {{"check", "/etc/x.yaml"},
         R"j({"id":1,"cmd":"check","config":"/etc/x.yaml"})j",
         {R"j({"id":1,"code":20,"msg":"/etc/x.yaml: the configuration is good"})j"},
         0,
         "/etc/x.yaml: the configuration is good\n",
         ""},
        {{"status", "--json"},
         R"j({"id":1,"cmd":"status"})j",
         {R"j({"id":1,"code":0,"msg":"status","data":{"pid":9,"running":true,"ports":[]}})j"},
         0,
         "{\"pid\":9,\"ports\":[],\"running\":true}\n",
         ""},
        {{"events", "--count", "2"},
         R"j({"id":1,"cmd":"events"})j",
         {R"j({"id":1,"code":1,"msg":"following events"})j", acted, restored},
         0,
         "2023-11-14T22:13:20Z  acted: blocked port 2 (eth2)\n2023-11-14T22:14:20Z  restored: unblocked port 2 (eth2)\n",
         ""},
        {{"watch", "--count", "1"},
         R"j({"id":1,"cmd":"events"})j",
         {R"j({"id":1,"code":1,"msg":"following events"})j", restored, acted},
         0,
         "2023-11-14T22:13:20Z  loop: sent on port 0 (eth0), came back on port 2 (eth2)\n",
         ""},
        {{"events"},
         R"j({"id":1,"cmd":"events"})j",
         {R"j({"id":1,"code":1,"msg":"following events"})j"},
         kExitFailure,
         "",
         "lbdctl: lbdctl run stopped\n"},
    };
    // Two rows need care. In the watch row the restored event comes first and must be passed over
    // without counting, as it reports no loop; the acted one then fills --count 1 and is printed
    // as a loop line. In the last row the daemon's answer ends after the greeting, and with no
    // --count to fulfil that is a failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        FakeEnv env;
        env.io.locks["/run/lbdctl/lock"] = {9, "run"};
        env.ctl.listening = true;
        // The whole script comes back for whatever is asked; whether the request was right is
        // checked afterwards, from the recorded requests.
        env.ctl.answer = [&](const std::string &) { return c.answer; };
        Result r = run_lbdctl(env, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(env.ctl.requests, std::vector<std::string>{c.request});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(env.opened, 0);  // the module's socket is not even opened
    }
    FakeEnv none;
    Result r = run_lbdctl(none, {"reload"});
    EXPECT_EQ(r.code, kExitNoDaemon);
    EXPECT_EQ(r.err, "lbdctl: no lbdctl run is running: nothing listens on /run/lbdctl/ctl\n");
}

// The daemon's side: requests answered from within its loop, changes only for root or its own user, an
// operator's block recorded as an event, and every event published to the followers.
TEST(LbdctlCommand, TheDaemonAnswersItsSocket)
{
    TempDir tmp;
    const std::string cfg = tmp.write("c.yaml", "mac: 02:00:5e:10:00:01\nports:\n  - {slot: 0, ifname: eth0}\n"
                                                "  - {slot: 2, ifname: eth2, action: block}\n");
    const std::string bad = tmp.write("bad.yaml", "mac: 02:00:5e:10:00:01\nports:\n  - {slot: 9, ifname: eth0}\n");
    FakeEnv env;
    // The daemon runs under a user of its own, 995. The requests come from that user, from root
    // (0) and from another (1000), which is refused a block and may still ping, check, follow
    // events and read the status.
    env.myUid = 995;
    env.io.fakePorts.ports["eth0"] = {};
    env.io.fakePorts.ports["eth2"] = {};
    struct Ask {
        std::string line;
        unsigned uid;
        int code;
        std::string msg;  // the start of it
    };
    // The order counts, since the requests act on one daemon: number 3 blocks port 2, number 8
    // reloads while it is held, number 10 releases it. The ids run from 1, as the loop over the
    // replies expects id i + 1 at index i. A check with no config takes the file the daemon was
    // started with.
    const std::vector<Ask> asks = {
        {R"j({"id":1,"cmd":"ping"})j", 1000, kCtlOk, "lbdctl run (pid 4242) is running"},
        {R"j({"id":2,"cmd":"block","port":2})j", 1000, kCtlDenied, "block is for root or the daemon's own user"},
        {R"j({"id":3,"cmd":"block","port":2})j", 995, kCtlOk, "blocked port 2"},
        {R"j({"id":4,"cmd":"block","port":0})j", 0, kCtlNoSuchPort, "port 0 (eth0) is report-only"},
        {R"j({"id":5,"cmd":"unblock","port":4})j", 0, kCtlNoSuchPort, "no port in slot 4"},
        {R"j({"id":6,"cmd":"check","config":")j" + bad + "\"}", 1000, kCtlConfigError, bad + ":3:"},
        {R"j({"id":7,"cmd":"check"})j", 1000, kCtlConfigOk, cfg + ": the configuration is good"},
        {R"j({"id":8,"cmd":"reload"})j", 0, kCtlReconfigured, "reloaded " + cfg},
        {R"j({"id":9,"cmd":"events"})j", 1000, kCtlFollowing, "following events"},
        {R"j({"id":10,"cmd":"unblock","port":2})j", 0, kCtlOk, "unblocked port 2"},
    };
    std::vector<CtlReply> replies;
    nlohmann::json status;
    int eth2WhileHeld = -1;
    // Does nothing until the daemon has set its handler, and once replies has entries it has had
    // its turn, so all ten requests are answered within one wake, in order.
    env.onWake = [&](Wake &) {
        if (!env.ctl.handler || !replies.empty())
            return;
        for (const Ask &a : asks) {
            CtlRequest q;
            CtlReply e;
            // A fatal assertion leaves only the lambda, so the run goes on to its end; the count
            // of replies after it then stops the test.
            ASSERT_TRUE(parse_request(a.line, q, e)) << a.line;
            replies.push_back(env.ctl.handler(q, Peer{1, a.uid, a.uid}));
            // The port's state and the status are taken right after the reload, as the unblock two
            // requests later would hide whether the hold outlived it. The request is reset first,
            // so no id or port of the earlier one is carried along.
            if (q.id == 8) {
                eth2WhileHeld = env.io.fakePorts.ports["eth2"].state;
                q = CtlRequest{};
                q.cmd = "status";
                status = env.ctl.handler(q, Peer{1, 1000, 1000}).data;
            }
        }
    };
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "2"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    ASSERT_EQ(replies.size(), asks.size());
    for (std::size_t i = 0; i < asks.size(); i++) {
        SCOPED_TRACE(asks[i].line);
        EXPECT_EQ(replies[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(replies[i].code, asks[i].code);
        EXPECT_EQ(replies[i].msg.rfind(asks[i].msg, 0), 0u) << replies[i].msg;
    }
    // Held by the operator through the reload, given back by the unblock.
    EXPECT_EQ(eth2WhileHeld, kBlockedState);
    EXPECT_EQ(env.io.fakePorts.ports["eth2"].state, kPortForwarding);
    ASSERT_EQ(status["ports"].size(), 2u);
    EXPECT_EQ(status["ports"][1]["state"], "blocked");
    // An operator's block has no deadline, so until is null, where a hold after a loop report has
    // one.
    EXPECT_EQ(status["ports"][1]["until"], nullptr);
    EXPECT_EQ(status["ports"][1]["bridge"], (nlohmann::json{{"port_state", "disabled"}, {"link", "up"}}));
    EXPECT_NE(r.out.find("acted: blocked port 2 (eth2) until unblocked: an operator's block"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("restored: unblocked port 2 (eth2): an operator's unblock"), std::string::npos) << r.out;
    // Published as they were told: the block, and the unblock after it.
    ASSERT_EQ(env.ctl.published.size(), 2u);
    nlohmann::json ev = nlohmann::json::parse(env.ctl.published[1]);
    EXPECT_EQ(ev["event"]["event"], "restored");
    EXPECT_EQ(ev["priority"], LOG_NOTICE);
    EXPECT_EQ(ev["text"], "restored: unblocked port 2 (eth2): an operator's unblock");
}

// Under the service manager: ready once configured, the watchdog pinged from the loop at half its
// interval, stopping said; with standard error on the journal each event is one "<N>" line there, and
// neither syslog nor standard output gets it again.
TEST(LbdctlCommand, UnderTheServiceManager)
{
    TempDir tmp;
    const std::string cfg = tmp.write("c.yaml", "mac: 02:00:5e:10:00:01\nports:\n  - {slot: 0, ifname: eth0}\n"
                                                "  - {slot: 2, ifname: eth2, action: block}\n");
    FakeEnv env;
    env.io.fakePorts.ports["eth2"] = {};
    // 4,000,000 microseconds are 4000 ms, and half of that is a ping every 2000 ms. In 9 s that
    // makes 2000, 4000, 6000 and 8000; the next, at 10000, would come after the end.
    env.environment["WATCHDOG_USEC"] = "4000000";
    env.journalStream = true;
    env.wire.incoming.push_back(report_bytes(0, 2));
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "9"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    std::vector<std::int64_t> pings;
    for (const auto &[ms, state] : env.notified)
        if (state == "WATCHDOG=1")
            pings.push_back(ms);
    ASSERT_FALSE(env.notified.empty());
    EXPECT_EQ(env.notified.front().second, "READY=1\nSTATUS=probing 2 port(s)");
    EXPECT_EQ(env.notified.back().second, "STOPPING=1");
    EXPECT_EQ(pings, (std::vector<std::int64_t>{2000, 4000, 6000, 8000}));
    // The newline in front shows that the mark starts a line, which is where the journal reads a
    // priority: <4> is a warning. 60 s is the first wait when the file has no recover_after.
    EXPECT_NE(r.err.find("\n<4>acted: blocked port 2 (eth2) for 60 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("acted:"), std::string::npos) << r.out;
    EXPECT_TRUE(env.io.syslogged.empty());

    // A watchdog meant for another process is not pinged.
    FakeEnv other;
    other.environment["WATCHDOG_USEC"] = "4000000";
    // The fake's own pid is 4242 (the ping's answer above), so the pids differ and
    // watchdog_interval_ms() gives 0 although an interval is set.
    other.environment["WATCHDOG_PID"] = "1";
    ASSERT_EQ(run_lbdctl(other, {"run", cfg, "--duration", "5"}).code, kExitOk);
    for (const auto &n : other.notified)
        EXPECT_NE(n.second, "WATCHDOG=1");
}

// SIGHUP re-reads the file: a port that stays keeps its hold and its deadline, a file that does not parse
// changes nothing, a port that leaves is given back.
TEST(LbdctlCommand, ReloadKeepsHoldsAndABadFileKeepsTheConfigurationInUse)
{
    TempDir tmp;
    // recover_after is 30 s and the run lasts 16, so the hold cannot end by its deadline: if the
    // port is released, the configuration did it.
    const std::string head = "mac: 02:00:5e:10:00:01\nrecover_after: 30\nports:\n"
                             "  - {slot: 0, ifname: eth0, token: 00112233445566778899aabbccddeeff}\n";
    const std::string eth2 = "  - {slot: 2, ifname: eth2, action: block}\n";
    const std::string cfg = tmp.write("c.yaml", head + eth2);
    FakeEnv env;
    env.io.fakePorts.ports["eth0"] = {};
    env.io.fakePorts.ports["eth2"] = {};
    env.wire.incoming.push_back(report_bytes(0, 2));
    // Times on the fake's clock, and the text the file has from then on. Each entry is taken out
    // once used, so its reload happens once, at the first wake at or after its time.
    std::vector<std::pair<std::int64_t, std::string>> files = {
        {4000, head + eth2 + "interval: 2\n"},                          // same ports: kept as they are
        {8000, "mac: [\n"},                                             // does not parse
        {12000, head + "  - {slot: 2, ifname: eth2, action: down}\n"},  // eth2's action changes: given back
    };
    std::vector<int> eth2States;
    std::size_t tables = 0;
    env.onWake = [&](Wake &w) {
        if (!files.empty() && env.clockMs >= files.front().first) {
            // The file is written before the flag is set, and the stream closes within the
            // statement, so the reload finds the new text. The flag stands for the SIGHUP a real
            // daemon would get.
            std::ofstream(cfg) << files.front().second;
            files.erase(files.begin());
            w.reload = true;
            // Taken before the daemon acts on the flag, so each value shows the effect of what
            // came earlier: the third, at 12 s, still says blocked, although this reload is the
            // one that gives the port back.
            eth2States.push_back(env.io.fakePorts.ports["eth2"].state);
            // Counted afresh at each reload, so what remains is the number at the last one: the
            // rounds at 0, 4, 6, 8 and 10 s.
            tables = 0;
            for (const Bytes &m : env.wire.delivered)
                tables += type_of(m) == LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO;
        }
    };
    Result r = run_lbdctl(env, {"run", cfg, "--duration", "16"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Held from the first report, still held at the second and third reloads (after a good and a bad file).
    EXPECT_EQ(eth2States, (std::vector<int>{kBlockedState, kBlockedState, kBlockedState}));
    // A table every round (its tokens new), the one after a good reload at once: five by the last reload
    // (rounds at 0 and 4 s, the reload at 4 s bringing one forward, then every 2 s).
    EXPECT_EQ(tables, 5u);
    EXPECT_NE(r.err.find("lbdctl run: reload: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the configuration in use stays"), std::string::npos) << r.err;
    EXPECT_EQ(env.io.fakePorts.ports["eth2"].state, kPortForwarding);
    // One hold, until 30 s after it began, told once; given back when its action changed, not before.
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // A stamp such as 2023-11-14T22:13:20Z is 20 characters and two blanks follow, so the event's
    // text starts at 22. Lines that begin with "slot " are the list of ports, not events, and are
    // left out.
    for (std::string l; std::getline(in, l);)
        if (l.rfind("slot ", 0) != 0)
            lines.push_back(l.substr(22));
    // A hold released and taken again at a reload would show up as further lines.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("acted: blocked port 2 (eth2) for 30 s", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "restored: unblocked port 2 (eth2): the configuration no longer acts on it");
}

// /proc/net/stat/lbd as the module writes it: the names of lbd_counters.h, then a line of %08x per CPU.
std::string stat_file(const std::vector<std::map<int, unsigned>> &cpus)
{
    // The list in lbd_counters.h is expanded with a macro that keeps only the names, so the
    // columns follow its order and a new counter appears here by itself. The loop below finds
    // counts by id, which works as long as the ids are numbered from 0 in that same order.
    static const char *const names[] = {
#define LBD_COUNTER_NAME(id, name) name,
        LBD_COUNTERS(LBD_COUNTER_NAME)
#undef LBD_COUNTER_NAME
    };
    std::string t;
    for (const char *n : names)
        t += std::string(t.empty() ? "" : " ") + n;
    t += '\n';
    for (const auto &cpu : cpus) {
        // A counter the map leaves out is written as zero, so a test names only those it cares
        // about, and an empty map still makes a line and so a CPU. {LBD_CNT_FOREIGN, 0x10} comes
        // out as 00000010. The longest piece is a blank, 8 digits and the end mark, 10 bytes of
        // the 16.
        for (int i = 0; i < LBD_CNT_NUM; i++) {
            char buf[16];
            auto it = cpu.find(i);
            std::snprintf(buf, sizeof buf, "%s%08x", i ? " " : "", it == cpu.end() ? 0u : it->second);
            t += buf;
        }
        t += '\n';
    }
    return t;
}

TEST(LbdctlShow, CountersFileParsedFromItsHeader)
{
    std::string error;
    // Two columns over two lines, in hexadecimal of either case: a_1 is 0x1 + 0xff = 256 and b is
    // 0xff + 0 = 255. Each line after the names is one CPU, so there are two.
    std::optional<ModuleCounters> c = parse_module_counters("a_1 b\n1 fF\nff 0\n", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->names, (std::vector<std::string>{"a_1", "b"}));
    EXPECT_EQ(c->totals, (std::vector<std::uint64_t>{256, 255}));
    EXPECT_EQ(c->cpus, 2u);
    EXPECT_EQ(c->get("b"), 255u);
    // A name the file does not have gives an empty result, which differs from a counter that is
    // there and stands at 0, as report_sent does below.
    EXPECT_FALSE(c->get("c"));
    // The module's own layout, summed over three CPUs.
    c = parse_module_counters(stat_file({{{LBD_CNT_FOREIGN, 0x10}}, {{LBD_CNT_FOREIGN, 1}}, {}}), error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cpus, 3u);
    EXPECT_EQ(c->get("foreign"), 17u);
    EXPECT_EQ(c->get("report_sent"), 0u);
    EXPECT_EQ(c->names.size(), static_cast<std::size_t>(LBD_CNT_NUM));

    const struct {
        const char *text, *error;
    } bad[] = {
        {"", "the file is empty"},
        {"\n1\n", "line 1 names no counter"},
        {"a b\n", "no line of counts after the names"},
        {"a b\n1 2\n3\n", "line 3 has 1 counts, the first line names 2"},
        {"a b\n1 2 3\n", "line 2 has 3 counts, the first line names 2"},
        {"a b\n1 zz\n", "line 2: \"zz\" (b) is not a hexadecimal count"},
        {"a b\n1 -2\n", "line 2: \"-2\" (b) is not a hexadecimal count"},
        {"a b\n1 11112222333344445\n", "line 2: \"11112222333344445\" (b) is not a hexadecimal count"},
        {"a B\n1 2\n", "line 1: \"B\" is not a counter's name"},
        {"a a\n1 2\n", "line 1: \"a\" is named twice"},
        {"a b\n1 2\n\n3 4\n", "line 3 has 0 counts, the first line names 2"},
    };
    for (const auto &b : bad) {
        // Emptied for each row, so a message left from the row before cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(parse_module_counters(b.text, error)) << b.text;
        EXPECT_EQ(error, b.error) << b.text;
    }
}

// A state file in the layout of version 2, the one load_state() accepts. The type of saved changes
// with the action: the bridge state 3 for a port that blocks, true for one whose link is taken
// down. Slots 2 and 4 have no entry, which the test below relies on.
const char *kShowState = R"({"version": 2, "pid": 77, "running": true, "started": "2026-12-26T03:00:00Z",
  "started_unix": 1798254000, "updated": "2026-12-26T03:10:00Z", "updated_unix": 1798254600,
  "recover_after": 60, "recover_max": 3600, "ports": [
  {"slot": 0, "ifname": "eth0", "action": "block", "protect": false, "state": "blocked", "ifindex": 2,
   "saved": 3, "since": "2026-12-26T03:09:00Z", "since_unix": 1798254540, "until": "2026-12-26T03:10:00Z",
   "until_unix": 1798254600, "wait": 60, "times": 1},
  {"slot": 1, "ifname": "eth1", "action": "report", "protect": true, "state": "idle", "ifindex": 3,
   "saved": 3, "since": null, "since_unix": null, "until": null, "until_unix": null, "wait": 0, "times": 0},
  {"slot": 3, "ifname": "eth2", "action": "down", "protect": false, "state": "idle", "ifindex": 4,
   "saved": true, "since": null, "since_unix": null, "until": null, "until_unix": null, "wait": 0, "times": 0}
]}
)";

// The command joins three sources by slot: the module's counters, the daemon's state file and the
// bridge's port states. Each is a fake file or port, so the test can take one away or spoil it and
// see what the command makes of the rest.
TEST(LbdctlShow, CountersStateAndBridgeSideBySide)
{
    FakeEnv env;
    // Two CPUs, so the counts have to be added up: probes of slot 0 are 4 + 1 = 5, foreign is 0x1f
    // = 31 in decimal, and report_sent and report_held come from one CPU each.
    env.io.files[kModuleStatFile] =
        stat_file({{{LBD_CNT_PROBE_SEEN_0, 4}, {LBD_CNT_PROBE_SEEN_2, 1}, {LBD_CNT_REPORT_SENT, 2}},
                   {{LBD_CNT_PROBE_SEEN_0, 1}, {LBD_CNT_FOREIGN, 0x1f}, {LBD_CNT_REPORT_HELD, 3}}});
    env.io.files["/run/s.json"] = kShowState;
    env.io.fakePorts.ports["eth0"].state = kPortDisabled;
    env.io.fakePorts.ports["eth1"] = {};
    // eth2 is gone: the bridge's column says why it has no state. Slot 2 is none of the daemon's ports but
    // its probes came in; slot 4's did not and it is left out.
    Result r = run_lbdctl(env, {"show", "--state-file", "/run/s.json"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Compared whole, blanks included. Columns are as wide as their longest cell, so the bridge
    // column is stretched by eth2's reason, and a change of one word may shift what follows. The
    // probe counters are shown in the table and left out of the list under it.
    EXPECT_EQ(r.out, "lbdctl run (pid 77) running since 2026-12-26T03:00:00Z; state of 2026-12-26T03:10:00Z\n"
                     "slot  ifname  action  daemon     bridge                          probes seen\n"
                     "0     eth0    block   blocked    disabled                        5\n"
                     "1     eth1    report  protected  forwarding                      0\n"
                     "2     -       -       -          -                               1\n"
                     "3     eth2    down    idle       ? (there is no such interface)  0\n"
                     "module: counters of 2 CPU(s), summed (/proc/net/stat/lbd)\n"
                     "  foreign            31\n"
                     "  report_sent        2\n"
                     "  report_held        3\n"
                     "  lost_no_daemon     0\n"
                     "  lost_gone          0\n"
                     "  lost_full          0\n"
                     "  lost_other         0\n"
                     "  drop_wireless      0\n"
                     "  held_to_port       0\n"
                     "  probe_sent         0\n"
                     "  send_failed        0\n"
                     "  ctl_no_cap         0\n"
                     "  ctl_bad_len        0\n"
                     "  ctl_short_payload  0\n"
                     "  ctl_bad_type       0\n"
                     "  ctl_bad_pid        0\n"
                     "  ctl_bad_slot       0\n");
    EXPECT_EQ(r.err, "");

    Result j = run_lbdctl(env, {"show", "--state-file", "/run/s.json", "--json"});
    ASSERT_EQ(j.code, kExitOk) << j.err;
    save_json_output(j.out);
    nlohmann::json v = nlohmann::json::parse(j.out);
    EXPECT_EQ(v["module"]["cpus"], 2);
    // JSON keeps the probe counters under their names too, where the text has them in the ports'
    // table alone.
    EXPECT_EQ(v["module"]["counters"]["probe_seen0"], 5);
    EXPECT_EQ(v["module"]["counters"]["foreign"], 31);
    EXPECT_EQ(v["daemon"]["pid"], 77);
    EXPECT_EQ(v["daemon_alive"], true);
    ASSERT_EQ(v["ports"].size(), 4u);
    EXPECT_EQ(v["ports"][0], nlohmann::json::parse(R"({"slot":0,"ifname":"eth0","action":"block",
        "daemon_state":"blocked","bridge_state":"disabled","probes_seen":5})"));
    EXPECT_EQ(v["ports"][2], nlohmann::json::parse(R"({"slot":2,"ifname":null,"action":null,
        "daemon_state":null,"bridge_state":null,"probes_seen":1})"));

    // Neither the module nor a daemon: both said, every slot the module would count is absent too.
    FakeEnv none;
    // Still exit 0: having nothing to report is an answer. The table keeps its heading with no
    // rows, now only as wide as the heading's own words.
    r = run_lbdctl(none, {"show", "--state-file", "/run/s.json"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "lbdctl run: no state file /run/s.json (not running, or it keeps the file elsewhere)\n"
                     "slot  ifname  action  daemon  bridge  probes seen\n"
                     "module: not loaded (no /proc/net/stat/lbd)\n");
    j = run_lbdctl(none, {"show", "--state-file", "/run/s.json", "--json"});
    save_json_output(j.out);
    EXPECT_EQ(nlohmann::json::parse(j.out),
              nlohmann::json::parse(R"({"module":null,"daemon":null,"daemon_alive":false,"ports":[]})"));

    // A file that is not the module's counters is refused, naming what is wrong.
    env.io.files[kModuleStatFile] = "probe_seen0 foreign\n1\n";
    r = run_lbdctl(env, {"show", "--state-file", "/run/s.json"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lbdctl: /proc/net/stat/lbd is not the module's counters as this lbdctl reads them: line 2 "
                     "has 1 counts, the first line names 2\n");
    // The counters are good again, so the failure can come only from the state file: "[]" is valid
    // JSON but not an object.
    env.io.files[kModuleStatFile] = stat_file({{}});
    env.io.files["/run/s.json"] = "[]";
    EXPECT_EQ(run_lbdctl(env, {"show", "--state-file", "/run/s.json"}).code, kExitFailure);
}

}  // namespace
}  // namespace lbdctl
