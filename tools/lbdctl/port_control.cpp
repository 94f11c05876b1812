// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the real system behind DaemonIo. Port states and links change over rtnetlink with messages
// built by libnl-3 and checked against the kernel's acknowledgement; states are read back from sysfs,
// because the bridge may not keep the state it was given (see kBlockedState).
#include "port_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

// Turns the daemon's decisions into system calls: rtnetlink requests for port states and links,
// commands started in the background, files replaced whole, and a lock file that names its owner.
// A builder makes each netlink message, and either rtnl_call() sends it or bytes_of() copies it
// out; both free the message and accept the null of a failed builder, so callers chain them
// without a check. Failures come back as a negative errno or as a reason in words. Between calls
// the daemon's object remembers the lock's descriptor and whether syslog is open.
extern char **environ;

namespace lbdctl {
namespace {

nl_msg *new_link_msg(int type, unsigned char family, int ifindex, unsigned flags, unsigned change)
{
    // NLM_F_ACK makes the kernel answer a success too; without it nl_wait_for_ack() in rtnl_call()
    // would have nothing to wait for.
    nl_msg *m = nlmsg_alloc_simple(type, NLM_F_REQUEST | NLM_F_ACK);
    if (!m)
        return nullptr;
    ifinfomsg ifi{};
    ifi.ifi_family = family;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = flags;
    ifi.ifi_change = change;
    // The padding to NLMSG_ALIGNTO lets an attribute added next, such as the nest of
    // port_state_msg(), start on an aligned offset.
    if (nlmsg_append(m, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0) {
        nlmsg_free(m);
        return nullptr;
    }
    return m;
}

nl_msg *port_state_msg(int ifindex, int state)
{
    nl_msg *m = new_link_msg(RTM_SETLINK, AF_BRIDGE, ifindex, 0, 0);
    if (!m)
        return nullptr;
    // NLA_F_NESTED tells the bridge that the attribute holds IFLA_BRPORT_* attributes; without it, it reads
    // the old binary form (a bare state byte).
    nlattr *nest = nla_nest_start(m, IFLA_PROTINFO | NLA_F_NESTED);
    if (!nest || nla_put_u8(m, IFLA_BRPORT_STATE, static_cast<std::uint8_t>(state)) < 0) {
        nlmsg_free(m);
        return nullptr;
    }
    // Closing the nest writes its length, which is known only once the state is inside.
    nla_nest_end(m, nest);
    return m;
}

// The change mask is IFF_UP both ways and the flags carry the wanted value: down is flags 0 with
// mask IFF_UP, which clears that one bit and leaves the others. No NLM_F_CREATE is set, so an
// index that has gone gives an error and not a new link.
nl_msg *link_up_msg(int ifindex, bool up)
{
    return new_link_msg(RTM_NEWLINK, AF_UNSPEC, ifindex, up ? IFF_UP : 0, IFF_UP);
}

Bytes bytes_of(nl_msg *m)
{
    Bytes b;
    if (!m)
        return b;
    nlmsghdr *h = nlmsg_hdr(m);
    const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(h);
    // The copy comes before the free because h points into the message; nlmsg_len counts the
    // header and everything after it.
    b.assign(p, p + h->nlmsg_len);
    nlmsg_free(m);
    return b;
}

// libnl calls this for an answer that carries an error. The value is a negative errno already, and
// it goes into the int that rtnl_call() passed as arg; NL_STOP then ends the wait.
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
    *static_cast<int *>(arg) = e->error;
    return NL_STOP;
}

// Sends one request on a fresh rtnetlink socket and waits for the kernel's answer: 0 or -errno (the
// kernel's own, which libnl's codes would blur).
int rtnl_call(nl_msg *m)
{
    // The builders return null when memory runs out; it becomes an error here.
    if (!m)
        return -ENOMEM;
    nl_sock *sk = nl_socket_alloc();
    if (!sk) {
        nlmsg_free(m);
        return -ENOMEM;
    }
    int kernelErr = 0;
    int r = nl_connect(sk, NETLINK_ROUTE);
    if (r == 0) {
        nl_socket_modify_err_cb(sk, NL_CB_CUSTOM, on_error, &kernelErr);
        errno = 0;
        // nl_send_auto() fills in the sequence number and port id that the builder left at 0.
        // errno is cleared first so that an old value is not taken for this call's.
        r = nl_send_auto(sk, m);
        if (r < 0)
            kernelErr = errno ? -errno : -EIO;
        else if (nl_wait_for_ack(sk) < 0 && kernelErr == 0)
            kernelErr = -EIO;
    } else {
        kernelErr = -EPROTONOSUPPORT;
    }
    nlmsg_free(m);
    nl_socket_free(sk);
    return kernelErr;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Keeps no state: names are resolved at each call, so an interface made again under the same name
// is found under its new index. A false or empty result comes with `reason` filled in.
class SystemPorts final : public PortControl {
public:
    std::optional<int> port_state(const std::string &ifname, std::string &reason) override
    {
        const std::string dev = "/sys/class/net/" + ifname;
        std::ifstream in(dev + "/brport/state");
        int state = -1;
        if (in >> state)
            return state;
        // Only a failed read is explained, from the outermost directory inwards, so the first
        // level that is missing names the cause.
        if (!exists("/sys/class/net"))
            reason = "cannot read its bridge state: /sys is not mounted";
        else if (!exists(dev))
            reason = "there is no such interface";
        else if (!exists(dev + "/brport"))
            reason = "not a bridge port";
        else
            reason = "cannot read " + dev + "/brport/state";
        return std::nullopt;
    }

    // Works in three steps: the name to an index, the request, then a read back through
    // port_state(). An acknowledgement alone does not count as success, because the state found
    // afterwards must equal the one asked for.
    bool set_port_state(const std::string &ifname, int state, std::string &reason) override
    {
        unsigned idx = if_nametoindex(ifname.c_str());
        if (idx == 0) {
            reason = "there is no such interface";
            return false;
        }
        int r = rtnl_call(port_state_msg(static_cast<int>(idx), state));
        if (r != 0) {
            reason = refusal_text(r);
            return false;
        }
        std::optional<int> now = port_state(ifname, reason);
        if (!now)
            return false;
        if (*now != state) {
            reason = std::string("the bridge did not keep the ") + port_state_name(state) + " state (it is " +
                     port_state_name(*now) + ")";
            return false;
        }
        return true;
    }

    // Tells the administrative flag IFF_UP, not whether there is a carrier: a port with its cable
    // out still counts as up.
    std::optional<bool> link_up(const std::string &ifname, std::string &reason) override
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            reason = std::string("cannot ask for its flags: ") + std::strerror(errno);
            return std::nullopt;
        }
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
        int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
        // Kept before close(), which may change errno.
        int e = errno;
        close(fd);
        if (r < 0) {
            reason =
                e == ENODEV ? "there is no such interface" : std::string("cannot read its flags: ") + std::strerror(e);
            return std::nullopt;
        }
        return (ifr.ifr_flags & IFF_UP) != 0;
    }

    // Unlike set_port_state() this reads nothing back: the kernel's acknowledgement is the answer.
    bool set_link_up(const std::string &ifname, bool up, std::string &reason) override
    {
        unsigned idx = if_nametoindex(ifname.c_str());
        if (idx == 0) {
            reason = "there is no such interface";
            return false;
        }
        int r = rtnl_call(link_up_msg(static_cast<int>(idx), up));
        if (r != 0) {
            reason = refusal_text(r);
            return false;
        }
        return true;
    }
};

// The directories above `path`, as mkdir -p makes them (0755).
void make_parents(const std::string &path)
{
    // The search starts at 1 to pass over a leading slash: "/run/lbd/state" makes "/run" and then
    // "/run/lbd", never the last part. Results are ignored, since a directory that exists is no
    // error and a real failure shows when the file is opened.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

// The directory entry of a file just renamed into `path`, on the disk (a no-op on /run's tmpfs).
void sync_parent(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    // "state" gives ".", "/state" gives "/", and "/run/lbd/state" gives "/run/lbd".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

class SystemDaemonIo final : public DaemonIo {
public:
    ~SystemDaemonIo() override
    {
        if (logOpen_)
            closelog();
    }

    PortControl &ports() override { return ports_; }

    void syslog(int priority, const std::string &line) override
    {
        if (!logOpen_) {
            // openlog() keeps the pointer to the name, so it has to be a string that outlives the
            // call, as a literal does.
            openlog("lbdctl", LOG_PID, LOG_DAEMON);
            logOpen_ = true;
        }
        ::syslog(priority, "%s", line.c_str());
    }

    // Starts the command through the shell and returns at once, with its pid or a negative errno.
    // Its end is collected later by reap().
    int spawn(const std::string &command, const std::vector<std::string> &environment) override
    {
        // The daemon's environment with the event's fields over it.
        std::set<std::string> names;
        for (const std::string &n : environment)
            names.insert(n.substr(0, n.find('=')));
        std::vector<std::string> env;
        // An inherited variable that the event also sets is left out, so the command never sees
        // one name twice.
        for (char **e = environ; e && *e; e++) {
            std::string v = *e;
            if (!names.count(v.substr(0, v.find('='))))
                env.push_back(v);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        // env has to be complete before its pointers are taken: another push_back could move the
        // strings and leave envp dangling. Both must live until posix_spawn() returns.
        std::vector<char *> envp;
        for (std::string &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string cmd = command;
        char sh[] = "/bin/sh", dashC[] = "-c";
        char *argv[] = {sh, dashC, cmd.data(), nullptr};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Standard output goes wherever standard error goes, so a command's output stays out of
        // the daemon's own standard output.
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        // Nothing of the daemon's own (the netlink sockets above all) goes with the command.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // A child inherits blocked and ignored signals. The empty mask and the default actions let
        // a command be stopped as usual, whatever the daemon set for itself; both take effect only
        // through the flags below.
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &all);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int r = posix_spawn(&pid, sh, &fa, &at, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        // posix_spawn() returns its error number and does not set errno for it.
        return r == 0 ? static_cast<int>(pid) : -r;
    }

    std::vector<std::pair<int, int>> reap() override
    {
        std::vector<std::pair<int, int>> done;
        int status = 0;
        pid_t pid;
        // Loops because several children that end together may raise a single SIGCHLD. With
        // WNOHANG the call gives 0 while others still run and -1 when none is left, and either
        // ends the loop.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            done.emplace_back(static_cast<int>(pid), status);
        return done;
    }

    // Readers see the old content or the new, never a part: the text goes to a temporary file in
    // the same directory, reaches the disk, and only then takes the name by rename().
    int replace_file(const std::string &path, const std::string &content) override
    {
        std::string tmp = path + ".tmp." + std::to_string(getpid());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The directory of its own under /run is made the first time (the service has systemd make it).
        if (fd < 0 && errno == ENOENT) {
            make_parents(path);
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (fd < 0)
            return -errno;
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so EIO stands for it.
                int e = n < 0 ? errno : EIO;
                close(fd);
                unlink(tmp.c_str());
                return -e;
            }
            done += static_cast<std::size_t>(n);
        }
        if (fsync(fd) != 0 || close(fd) != 0) {
            int e = errno;
            unlink(tmp.c_str());
            return -e;
        }
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            int e = errno;
            unlink(tmp.c_str());
            return -e;
        }
        sync_parent(path);
        return 0;
    }

    // `content` is assigned only after the file was opened, so it keeps its value when that fails.
    // An empty file gives an empty string and 0.
    int read_file(const std::string &path, std::string &content) override
    {
        std::ifstream in(path);
        if (!in)
            return -(errno ? errno : ENOENT);
        std::ostringstream s;
        s << in.rdbuf();
        content = s.str();
        return 0;
    }

    int pid() override { return static_cast<int>(getpid()); }

    // Signal 0 sends nothing and only asks; EPERM means that the process exists under another
    // user. Zero and negative numbers are refused first because kill() takes them for groups of
    // processes.
    bool process_alive(int pid) override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

    int take_lock(const std::string &path, const std::string &role, LockOwner &holder) override
    {
        make_parents(path);  // systemd makes the directory for the service; an initramfs may lack even /run
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -errno;
        // The lock decides, not the file's existence or its text: the kernel drops it when the
        // process ends, even by a crash, so a file left behind stops nobody.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            if (e == EWOULDBLOCK)
                holder = owner_in(fd);
            close(fd);
            return -e;
        }
        // Held until the process ends: the descriptor is never closed (nor inherited: O_CLOEXEC).
        std::string pid = std::to_string(getpid()) + " " + role + "\n";
        // Written only once the lock is held, or a second process would wipe the owner's line.
        // Truncating first leaves no tail of a longer line.
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            int e = errno ? errno : EIO;
            close(fd);
            return -e;
        }
        lockFd_ = fd;
        return 0;
    }

    std::optional<LockOwner> lock_holder(const std::string &path) override
    {
        // flock() belongs to the open file, so a second open here would collide with this
        // process's own lock and report it as somebody else's.
        if (lockFd_ >= 0)
            return std::nullopt;  // this process holds it
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return std::nullopt;  // never made: no daemon ran since boot
        std::optional<LockOwner> holder;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            holder = owner_in(fd);
        close(fd);
        return holder;
    }

private:
    // "PID ROLE\n"
    static LockOwner owner_in(int fd)
    {
        char buf[32] = {};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        LockOwner o;
        // An owner that has the lock but has not written its line yet is reported with the default
        // fields.
        if (n <= 0)
            return o;
        o.pid = std::atoi(buf);
        std::string text(buf, static_cast<std::size_t>(n));
        std::size_t sp = text.find(' ');
        if (sp != std::string::npos)
            o.role = text.substr(sp + 1, text.find('\n') - sp - 1);
        return o;
    }

    int lockFd_ = -1;
    SystemPorts ports_;
    bool logOpen_ = false;
};

}  // namespace

// Uses the same builder as set_port_state(), so these bytes are the request that is sent, before
// the socket fills in its fields. Empty when memory ran out.
Bytes port_state_request(int ifindex, int state) { return bytes_of(port_state_msg(ifindex, state)); }

Bytes link_up_request(int ifindex, bool up) { return bytes_of(link_up_msg(ifindex, up)); }

std::unique_ptr<DaemonIo> make_system_daemon_io() { return std::make_unique<SystemDaemonIo>(); }

}  // namespace lbdctl
