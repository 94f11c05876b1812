// SPDX-License-Identifier: GPL-2.0-only
// capexec: runs a command as the lbdctl service does (a user of its own, one capability), for the VM check.
//
//   capexec UID CAPS COMMAND [ARG...]      CAPS: net_admin, net_raw, net_admin,net_raw or none
//
// Becomes UID (and GID UID, no supplementary groups) and keeps those capabilities alone: permitted,
// effective, inheritable and ambient hold them, and the bounding set holds nothing else, as with the unit's
// DynamicUser=, AmbientCapabilities= and CapabilityBoundingSet=. Then executes COMMAND.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "capexec: %s: %s\n", what, std::strerror(errno));
    std::exit(127);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<int> caps;
    bool ok = argc >= 4;
    if (ok && std::strcmp(argv[2], "none") != 0) {
        std::string list = argv[2];
        for (std::size_t at = 0; ok && at <= list.size();) {
            std::size_t end = list.find(',', at);
            std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (name == "net_admin")
                caps.push_back(CAP_NET_ADMIN);
            else if (name == "net_raw")
                caps.push_back(CAP_NET_RAW);
            else
                ok = false;
            at = end == std::string::npos ? list.size() + 1 : end + 1;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "usage: capexec UID net_admin|net_raw|net_admin,net_raw|none COMMAND [ARG...]\n");
        return 127;
    }
    auto kept = [&caps](int cap) { return std::find(caps.begin(), caps.end(), cap) != caps.end(); };
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));

    for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
        if (!kept(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            die("PR_CAPBSET_DROP");
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        die("PR_SET_KEEPCAPS");
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
        die("setuid");

    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int cap : caps) {
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].permitted |= bit;
        data[cap / 32].effective |= bit;
        data[cap / 32].inheritable |= bit;
    }
    if (syscall(SYS_capset, &hdr, data) != 0)
        die("capset");
    for (int cap : caps)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            die("PR_CAP_AMBIENT_RAISE");
    execvp(argv[3], argv + 3);
    die(argv[3]);
}
