// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: netlink. Kernel sockets (one per unit), user sockets with port ids, capabilities and bounded
 * receive queues, and the kernel's message buffers.
 *
 * What is modelled, after Linux 4.4's af_netlink.c:
 *   - a user socket can only be created on a unit that has a kernel socket (netlink_create: otherwise
 *     -EPROTONOSUPPORT), and it holds a reference on the module that created the unit, so the module
 *     cannot be unloaded while one is open;
 *   - autobind gives the task's pid first, then the negative rover -4096, -4097, ...;
 *   - a user send goes to the kernel socket (destination port id 0) and runs its input on the sending
 *     thread, once, with a buffer of exactly the bytes sent, consumed afterwards; a send larger than the
 *     socket's send buffer (212992 - 32) is -EMSGSIZE; with no kernel socket any more it is -ECONNREFUSED;
 *   - netlink_unicast from the kernel never blocks here (the core passes MSG_DONTWAIT): no such port id is
 *     -ECONNREFUSED, a full receive queue is -EAGAIN, and the buffer is freed in both cases; a full queue
 *     also leaves ENOBUFS on the receiving socket (netlink_overrun), which its next read takes;
 *   - kernel buffers (alloc_skb(size, GFP_ATOMIC)) have exactly `size` bytes of tailroom (Linux may round
 *     up; nothing may rely on it), and their data is not zeroed (nor is it in Linux).
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "hk_kernel.h"

namespace hk::detail {
namespace {

constexpr std::size_t kSndBufMax = 212992 - 32; /* net.core.wmem_default, less netlink's 32 */

struct UserSock {
    int handle;
    int unit;
    std::uint32_t portid;
    cred creds;
    bool open = true;
    std::size_t limit = 256;
    std::deque<NlMessage> queue;
    bool overrun = false; /* sk_err = ENOBUFS, until a read takes it */
};

struct Unit {
    std::unique_ptr<sock> kernel;
    std::map<std::uint32_t, std::shared_ptr<UserSock>> bound;
};

std::mutex nlLock;
std::map<int, Unit> units;
std::map<int, std::shared_ptr<UserSock>> userSocks;
int nextHandle = 1;
std::uint32_t taskPid = 1000;
std::int32_t rover = -4096;
int maxUnits = 64;
unsigned kernelCreateFails;
std::vector<Unicast> unicastLog;
std::atomic<unsigned> skbsLive{0};

std::shared_ptr<UserSock> find_sock(int handle)
{
    auto it = userSocks.find(handle);
    return it == userSocks.end() ? nullptr : it->second;
}

void free_skb(sk_buff *skb)
{
    if (skb->kind != sk_buff::Netlink)
        bug("a frame buffer freed as a netlink buffer");
    if (skb->kernelAllocated)
        skbsLive.fetch_sub(1, std::memory_order_relaxed);
    delete[] skb->data;
    delete skb;
}

}  // namespace

void reset_netlink()
{
    std::lock_guard<std::mutex> g(nlLock);
    units.clear();
    userSocks.clear();
    nextHandle = 1;
    taskPid = 1000;
    rover = -4096;
    maxUnits = 64;
    kernelCreateFails = 0;
    unicastLog.clear();
    skbsLive.store(0);
}

void clear_netlink_faults()
{
    std::lock_guard<std::mutex> g(nlLock);
    kernelCreateFails = 0;
}

bool netlink_module_in_use()
{
    std::lock_guard<std::mutex> g(nlLock);
    for (auto &u : units)
        if (u.second.kernel && !u.second.bound.empty())
            return true;
    return false;
}

}  // namespace hk::detail

using namespace hk;
using namespace hk::detail;

/* ---- lbd_kernel.h: netlink ---------------------------------------------------------------------------------- */

extern "C" struct sock *lbdk_netlink_kernel_create(int unit, void (*input)(struct sk_buff *skb))
{
    might_sleep("netlink_kernel_create");
    std::lock_guard<std::mutex> g(nlLock);
    if (kernelCreateFails > 0) {
        kernelCreateFails--;
        return nullptr;
    }
    /* Beyond MAX_LINKS, or a unit that already has its kernel socket (port id 0 is taken): NULL, no log. */
    if (unit < 0 || unit >= maxUnits)
        return nullptr;
    Unit &u = units[unit];
    if (u.kernel)
        return nullptr;
    u.kernel.reset(new sock{unit, input});
    return u.kernel.get();
}

extern "C" void lbdk_netlink_kernel_release(struct sock *sk)
{
    might_sleep("netlink_kernel_release");
    std::lock_guard<std::mutex> g(nlLock);
    auto it = units.find(sk->unit);
    if (it == units.end() || it->second.kernel.get() != sk)
        bug("netlink_kernel_release of a socket that is not open");
    /* User sockets still bound stay; their sends now find no kernel socket. */
    it->second.kernel.reset();
}

extern "C" const unsigned char *lbdk_skb_data(const struct sk_buff *skb)
{
    if (skb->kind != sk_buff::Netlink)
        bug("lbdk_skb_data on a frame");
    return skb->data;
}

extern "C" unsigned int lbdk_skb_len(const struct sk_buff *skb)
{
    if (skb->kind != sk_buff::Netlink)
        bug("lbdk_skb_len on a frame");
    return skb->len;
}

extern "C" int lbdk_netlink_capable_net_admin(const struct sk_buff *skb) { return skb->capNetAdmin ? 1 : 0; }
extern "C" unsigned int lbdk_netlink_sender_portid(const struct sk_buff *skb) { return skb->portid; }

extern "C" struct sk_buff *lbdk_nlmsg_alloc_atomic(unsigned int size)
{
    at_point(Point::ReportAlloc);
    if (alloc_fails())
        return nullptr;
    sk_buff *skb = new sk_buff{sk_buff::Netlink};
    skb->data = new unsigned char[size];
    std::memset(skb->data, 0xA5, size); /* alloc_skb does not clear the data */
    skb->size = size;
    skb->kernelAllocated = true;
    skbsLive.fetch_add(1, std::memory_order_relaxed);
    return skb;
}

extern "C" void *lbdk_nlmsg_put(struct sk_buff *skb, unsigned int portid, unsigned int seq, int type, int payload,
                                int flags)
{
    if (payload < 0)
        bug("nlmsg_put with a negative payload %d", payload);
    unsigned msgLen = LBD_NLMSG_HDRLEN + static_cast<unsigned>(payload);
    unsigned total = (msgLen + 3u) & ~3u; /* nlmsg_total_size() */
    if (skb->size - skb->len < total)
        return nullptr;
    unsigned char *nlh = skb->data + skb->len;
    std::uint32_t len32 = msgLen, seq32 = seq, pid32 = portid;
    std::uint16_t type16 = static_cast<std::uint16_t>(type), flags16 = static_cast<std::uint16_t>(flags);
    std::memcpy(nlh + 0, &len32, 4);
    std::memcpy(nlh + 4, &type16, 2);
    std::memcpy(nlh + 6, &flags16, 2);
    std::memcpy(nlh + 8, &seq32, 4);
    std::memcpy(nlh + 12, &pid32, 4);
    /* The alignment padding is cleared; the payload is left as it was. */
    std::memset(nlh + msgLen, 0, total - msgLen);
    skb->len += total;
    return nlh;
}

extern "C" void lbdk_netlink_cb_kernel(struct sk_buff *skb)
{
    skb->portid = 0;
    skb->dstGroup = 0;
    skb->markedKernel = true;
}

static_assert(LBDK_ECONNREFUSED == ECONNREFUSED && LBDK_EAGAIN == EAGAIN, "lbd_kernel.h's errno values");

extern "C" int lbdk_netlink_unicast(struct sock *sk, struct sk_buff *skb, unsigned int portid)
{
    if (skb->kind != sk_buff::Netlink)
        bug("netlink_unicast of a frame");
    if (!sk)
        bug("netlink_unicast on a NULL socket (an oops on Linux)");
    if (portid == 0)
        bug("netlink_unicast to port id 0 (the kernel socket itself) is not modelled");
    int result;
    {
        std::lock_guard<std::mutex> g(nlLock);
        auto u = units.find(sk->unit);
        std::shared_ptr<UserSock> dst;
        if (u != units.end()) {
            auto b = u->second.bound.find(portid);
            if (b != u->second.bound.end())
                dst = b->second;
        }
        if (!dst) {
            result = -ECONNREFUSED;
        } else if (dst->queue.size() >= dst->limit) {
            result = -EAGAIN; /* receive buffer full, MSG_DONTWAIT: netlink_overrun and drop */
            dst->overrun = true;
        } else {
            NlMessage m;
            m.bytes.assign(skb->data, skb->data + skb->len);
            m.senderPortid = skb->portid;
            m.dstGroup = skb->dstGroup;
            m.markedKernel = skb->markedKernel;
            dst->queue.push_back(std::move(m));
            result = static_cast<int>(skb->len);
        }
        unicastLog.push_back(Unicast{sk->unit, portid, skb->len, result});
    }
    free_skb(skb);
    return result;
}

extern "C" void lbdk_kfree_skb(struct sk_buff *skb) { free_skb(skb); }

/* ---- the test-facing side ---------------------------------------------------------------------------------- */

namespace hk {

int nl_open(int unit, NlOptions options)
{
    std::lock_guard<std::mutex> g(nlLock);
    if (unit < 0 || unit >= maxUnits)
        return -EPROTONOSUPPORT;
    auto u = units.find(unit);
    if (u == units.end() || !u->second.kernel)
        return -EPROTONOSUPPORT;
    auto &bound = u->second.bound;
    std::uint32_t portid = options.portid;
    if (portid != 0) {
        if (bound.count(portid))
            return -EADDRINUSE;
    } else {
        portid = taskPid;
        while (portid == 0 || bound.count(portid)) {
            portid = static_cast<std::uint32_t>(rover--);
            if (rover > -4097)
                rover = -4097;
        }
    }
    auto s = std::make_shared<UserSock>();
    s->handle = nextHandle++;
    s->unit = unit;
    s->portid = portid;
    s->creds = cred{options.capNetAdmin, options.capNetRaw};
    bound[portid] = s;
    userSocks[s->handle] = s;
    return s->handle;
}

std::uint32_t nl_portid(int handle)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto s = find_sock(handle);
    return s ? s->portid : 0;
}

int nl_send(int handle, const void *data, std::size_t len)
{
    void (*input)(sk_buff *) = nullptr;
    sk_buff *skb;
    cred task;
    {
        std::lock_guard<std::mutex> g(nlLock);
        auto s = find_sock(handle);
        if (!s || !s->open)
            return -EBADF;
        if (len > kSndBufMax)
            return -EMSGSIZE;
        auto u = units.find(s->unit);
        if (u == units.end() || !u->second.kernel)
            return -ECONNREFUSED;
        input = u->second.kernel->input;
        skb = new sk_buff{sk_buff::Netlink};
        skb->data = new unsigned char[len]; /* exactly the bytes sent: a read past them is caught */
        if (len)
            std::memcpy(skb->data, data, len);
        skb->size = skb->len = static_cast<unsigned>(len);
        skb->portid = s->portid;
        skb->capNetAdmin = s->creds.capNetAdmin;
        task = s->creds;
    }
    /* The input runs in the sender's context, without the netlink table locked. A kernel socket without
     * an input refuses the buffer (netlink_unicast_kernel). */
    if (!input) {
        free_skb(skb);
        return -ECONNREFUSED;
    }
    const cred *own = current_cred();
    set_current_cred(&task);
    input(skb);
    if (current_cred() != &task)
        bug("the input handler returned with the sending task's credentials overridden");
    set_current_cred(own);
    free_skb(skb);
    return static_cast<int>(len);
}

int nl_send(int handle, const Bytes &bytes) { return nl_send(handle, bytes.data(), bytes.size()); }

bool nl_recv(int handle, NlMessage *out)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto s = find_sock(handle);
    if (!s || s->queue.empty())
        return false;
    *out = std::move(s->queue.front());
    s->queue.pop_front();
    return true;
}

int nl_take_error(int handle)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto s = find_sock(handle);
    if (!s || !s->overrun)
        return 0;
    s->overrun = false;
    return -ENOBUFS;
}

std::size_t nl_queued(int handle)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto s = find_sock(handle);
    return s ? s->queue.size() : 0;
}

void nl_set_queue_limit(int handle, std::size_t messages)
{
    std::lock_guard<std::mutex> g(nlLock);
    if (auto s = find_sock(handle))
        s->limit = messages;
}

void nl_close(int handle)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto s = find_sock(handle);
    if (!s)
        return;
    s->open = false;
    s->queue.clear();
    auto u = units.find(s->unit);
    if (u != units.end())
        u->second.bound.erase(s->portid);
    userSocks.erase(handle);
}

void set_task_pid(std::uint32_t pid)
{
    std::lock_guard<std::mutex> g(nlLock);
    taskPid = pid;
}

void set_netlink_max_units(int n)
{
    std::lock_guard<std::mutex> g(nlLock);
    maxUnits = n;
}

std::vector<Unicast> unicasts()
{
    std::lock_guard<std::mutex> g(nlLock);
    return unicastLog;
}

bool netlink_kernel_socket(int unit)
{
    std::lock_guard<std::mutex> g(nlLock);
    auto u = units.find(unit);
    return u != units.end() && u->second.kernel != nullptr;
}

void fail_netlink_kernel_create(unsigned count)
{
    std::lock_guard<std::mutex> g(nlLock);
    kernelCreateFails = count;
}

unsigned skbs_live() { return skbsLive.load(); }

}  // namespace hk
