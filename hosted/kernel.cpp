// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: the kernel's core services: module loading, bridge hook lists, the clock, the log, the
 * configuration's sequence counter, compare-and-swap, allocation faults and the sibling modules.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "hk_kernel.h"
#include "trace.h"

/* What lbd_frame.h needs of a frame at a bridge hook: the model's buffer, a linear head of `linear` bytes
 * from the Ethernet header and the fragments after it. */
static inline const unsigned char *lbd_frame_eth(const struct sk_buff *skb) { return skb->data; }
static inline unsigned int lbd_frame_len(const struct sk_buff *skb) { return skb->len; }
static inline unsigned int lbd_frame_linear(const struct sk_buff *skb) { return skb->linear - hk::detail::kEthHlen; }
static inline const char *lbd_frame_dev_name(const struct net_device *dev) { return dev ? dev->name : nullptr; }

/* skb_copy_bits from the byte after the header: the rest of the head, then fragment by fragment. */
static inline int lbd_frame_copy(const struct sk_buff *skb, unsigned char *to, unsigned int n)
{
    if (n > skb->len)
        return -EFAULT;
    unsigned int part = std::min(n, skb->linear - hk::detail::kEthHlen);
    std::memcpy(to, skb->data + hk::detail::kEthHlen, part);
    for (const sk_buff::Frag &f : skb->frags) {
        if (part == n)
            break;
        unsigned int take = std::min(n - part, f.len);
        std::memcpy(to + part, f.bytes, take);
        part += take;
    }
    return 0;
}

#include "lbd_frame.h"

namespace hk::detail {
namespace {

thread_local int tlAtomic;          /* depth of softirq / bottom-half-disabled sections on this thread */
thread_local bool tlCfgWriter;      /* this thread is inside a configuration write section */
thread_local unsigned tlClockReads; /* lbdk_get_seconds calls on this thread */
thread_local bool tlReadSection;    /* this thread is between read_begin and the check of read_retry */

/* ---- hook lists ---- */
struct HookEntry {
    const lbdk_hook_ops *ops;
    int priority;
};
constexpr int kHookPoints = 6; /* NF_BR_PRE_ROUTING .. NF_BR_BROUTING */
constexpr std::size_t kMaxHooksAtPoint = 8;
std::shared_mutex hookLock; /* the lists themselves: a hook call copies its point's list under it */
std::vector<HookEntry> hookList[kHookPoints];

/* The hook calls' read-side critical sections, as RCU gives them in Linux: a call counts itself in the
 * counter of the current phase for as long as it runs; a grace period flips the phase and waits for the
 * old phase's counter to drain, twice, so that calls that began before it are waited for and calls that
 * begin meanwhile (in the other phase) cannot hold it up for ever. */
std::atomic<unsigned> rcuPhase{0};
std::atomic<unsigned> rcuReaders[2];
std::mutex gracePeriods;
std::atomic<unsigned> graceWaiters{0};
int hookFailErr;
unsigned hookFailAt;
bool hookFailArmed;

/* ---- interleavings on demand (hk::at) ---- */
constexpr int kPoints = 4;
std::atomic<bool> pointArmed[kPoints];
std::atomic<bool> momentInReadSection{false};
std::mutex pointLock;
struct PointAction {
    std::function<void()> action;
    unsigned nth = 0;
    unsigned calls = 0;
};
PointAction pointActions[kPoints];

/* ---- credentials ---- */
const cred rootCred{true, true}; /* a task of the tests themselves: uid 0, every capability */
thread_local const cred *tlCred = &rootCred;
std::atomic<unsigned> credFailCount{0};
/* Every copy prepare_kernel_cred made since the last reset. A freed one (usage 0) stays here, so that a
 * use after its last put is seen rather than being a use of freed memory. */
std::mutex credLock;
std::vector<std::unique_ptr<cred>> preparedCreds;
/* Any use of a freed copy is a bug: running a task on it, checking it, reverting from it, putting it again. */
void check_not_freed(const cred *c, const char *function)
{
    std::lock_guard<std::mutex> g(credLock);
    if (c && c->counted && c->usage <= 0)
        bug("%s: credentials used after their last put_cred", function);
}

std::mutex traceLock;
std::atomic<bool> traceOn{false}; /* read on every hook call: no lock unless tracing */
std::vector<HookCall> traceCalls;

/* ---- clock, log ---- */
std::atomic<unsigned long> clockSeconds{0};
std::mutex logLock;
std::vector<std::string> logLines;
bool logMirror = std::getenv("HK_LOG") != nullptr;

/* ---- configuration sequence counter ---- */
std::mutex cfgWriters;
std::atomic<unsigned> cfgSeq{0};

/* ---- allocation ---- */
std::atomic<unsigned> allocFailCount{0};
std::atomic<bool> allocFailAlways{false};
std::atomic<unsigned> allocCalls{0};

/* ---- module ---- */
bool moduleLoaded;
int netlinkUnitParam = NETLINK_LBD_CAP; /* the module parameter netlink_unit, for the next load */

/* ---- the module's counters: one copy per CPU, each thread counting on the CPU it runs on ---- */
std::atomic<unsigned long> counterSlots[kCpus][LBD_CNT_NUM];
std::atomic<unsigned> nextCpu{0};
thread_local int tlCpu = -1;

unsigned this_cpu()
{
    if (tlCpu < 0)
        tlCpu = static_cast<int>(nextCpu.fetch_add(1, std::memory_order_relaxed) % kCpus);
    return static_cast<unsigned>(tlCpu);
}

/* ---- siblings ---- */
struct LanmuxPort {
    std::uint16_t pvid = 0;
    std::vector<std::uint16_t> tagged;
    int count = 0;
};
std::mutex siblingLock;
std::map<std::string, LanmuxPort> lanmuxPorts;
std::uint16_t adminnetVid;
std::vector<SiblingCall> siblingCalls;

/* The interface name at the start of a port record. The record is the module's live table, which the
 * control handler may be replacing on another CPU: lanmux reads it without any lock, so the stand-in
 * loads it byte by byte as relaxed atomics (the plain loads of the real module, race-free for the
 * compiler and ThreadSanitizer). A name read while it is replaced can come out mixed, as on Linux. */
std::string record_name(const void *port)
{
    const char *p = static_cast<const char *>(port);
    std::string name;
    for (int i = 0; i < kIfNamSiz; i++) {
        char c = __atomic_load_n(&p[i], __ATOMIC_RELAXED);
        if (c == '\0')
            break;
        name.push_back(c);
    }
    return name;
}

void vlog(const char *fmt, va_list ap)
{
    /* printk keeps at most LOG_LINE_MAX (1024 - 32) bytes of one record. */
    char buf[1024 - 32];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(logLock);
    logLines.emplace_back(buf);
    if (logMirror)
        std::fprintf(stderr, "[hk] %s", buf);
}

}  // namespace

AtomicSection::AtomicSection() { tlAtomic++; }
AtomicSection::~AtomicSection() { tlAtomic--; }

void bug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "hosted kernel: BUG: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::abort();
}

void might_sleep(const char *function)
{
    /* Linux: "BUG: sleeping function called from invalid context" (or a deadlock on the spinning reader). */
    if (tlAtomic > 0)
        bug("%s may sleep and was called from atomic context (a hook or a write section)", function);
}

void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

namespace {

/* What the module's report decision did during one hook call, for the observer. The module reads the clock
 * for that decision alone; a pair's stamp that moved is a report decided, a clock read that moved none is
 * one held back. */
class ReportWatch {
public:
    ReportWatch() : on_(tracing()), reads_(tlClockReads)
    {
        if (on_)
            std::copy(stamps(), stamps() + kStamps, before_);
    }
    void report() const
    {
        if (!on_ || tlClockReads == reads_)
            return;
        TraceEvent e{TraceEvent::Report};
        e.held = true;
        for (unsigned i = 0; i < kStamps && e.held; i++)
            if (stamps()[i] != before_[i] && i / LBD_PORT_NUM <= i % LBD_PORT_NUM) {
                e.held = false;
                e.pair[0] = i / LBD_PORT_NUM;
                e.pair[1] = i % LBD_PORT_NUM;
                e.stamp = stamps()[i];
            }
        trace(e);
    }

private:
    static constexpr unsigned kStamps = LBD_PORT_NUM * LBD_PORT_NUM;
    static const unsigned long *stamps()
    {
        lbd_state_view v;
        lbd_hosted_state(&v);
        return v.timestamp;
    }
    bool on_;
    unsigned reads_;
    unsigned long before_[kStamps] = {};
};

}  // namespace

unsigned nf_hook(int hooknum, sk_buff *skb, const net_device *in, const net_device *out)
{
    if (hooknum < 0 || hooknum >= kHookPoints)
        bug("nf_hook: hook point %d", hooknum);
    const ReportWatch reportWatch;
    nf_hook_state state{hooknum, LBDK_NFPROTO_BRIDGE, in, out};
    unsigned verdict = LBDK_NF_ACCEPT;
    {
        AtomicSection softirq;
        /* rcu_read_lock(), then the list as it is now: a hook unregistered from here on is still called by
         * this call, as a CPU that has read the list before the unregister calls it on Linux. */
        const unsigned phase = rcuPhase.load() & 1u;
        rcuReaders[phase].fetch_add(1);
        HookEntry entries[kMaxHooksAtPoint];
        std::size_t n;
        {
            std::shared_lock<std::shared_mutex> g(hookLock);
            n = hookList[hooknum].size();
            std::copy(hookList[hooknum].begin(), hookList[hooknum].end(), entries);
        }
        for (std::size_t i = 0; i < n; i++) {
            /* As the Linux glue does: the filter, then the hook with the frame's view. Pre-routing judges a
             * frame by the device it came in on, every other point by the one it leaves by. */
            verdict = !skb->hasMac ? LBDK_NF_ACCEPT
                                   : lbd_frame_hook(entries[i].ops->hook, skb, &state,
                                                    hooknum == LBDK_NF_BR_PRE_ROUTING ? in : out);
            if (verdict == LBDK_NF_ACCEPT)
                continue;
            if (verdict != LBDK_NF_DROP)
                bug("hook at point %d returned verdict %u; only ACCEPT and DROP are modelled", hooknum, verdict);
            break;
        }
        rcuReaders[phase].fetch_sub(1); /* rcu_read_unlock() */
    }
    if (traceOn.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(traceLock);
        if (traceOn.load(std::memory_order_relaxed))
            traceCalls.push_back(HookCall{hooknum, in ? in->ifindex : 0, out ? out->ifindex : 0, verdict, skb->len});
    }
    reportWatch.report();
    if (tracing()) {
        Bytes seen = frame_bytes(skb);
        TraceEvent e{TraceEvent::Hook};
        e.hooknum = hooknum;
        e.in = in ? in->ifindex : 0;
        e.out = out ? out->ifindex : 0;
        e.verdict = verdict;
        e.frame = seen.data();
        e.size = seen.size();
        e.vlanPresent = skb->vlanPresent;
        e.vlanTci = skb->vlanTci;
        trace(e);
    }
    return verdict;
}

void at_point(Point point)
{
    const int p = static_cast<int>(point);
    if (!pointArmed[p].load(std::memory_order_relaxed))
        return;
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> g(pointLock);
        PointAction &a = pointActions[p];
        if (!a.action || ++a.calls != a.nth)
            return;
        action = std::move(a.action);
        a.action = nullptr;
        pointArmed[p].store(false, std::memory_order_relaxed);
        if (point == Point::StateLoad)
            __atomic_store_n(&lbdk_hosted_load_points, 0, __ATOMIC_RELAXED);
    }
    momentInReadSection.store(tlReadSection);
    /* Another CPU: a thread of its own, with none of this one's context (softirq, write section, creds). */
    std::thread other(action);
    other.join();
}

void grace_period()
{
    std::lock_guard<std::mutex> g(gracePeriods);
    graceWaiters.fetch_add(1);
    for (int flip = 0; flip < 2; flip++) {
        const unsigned old = rcuPhase.fetch_add(1) & 1u;
        while (rcuReaders[old].load() != 0)
            std::this_thread::yield();
    }
    graceWaiters.fetch_sub(1);
}

void module_gone()
{
    /* The module loader waits for a grace period before it frees a module's code and data, after its exit
     * and after a failed init (synchronize_rcu in free_module and do_init_module). What the exit itself
     * released is gone already. */
    grace_period();
}

void set_current_cred(const cred *c) { tlCred = c; }
const cred *current_cred()
{
    check_not_freed(tlCred, "current_cred");
    return tlCred;
}

}  // namespace hk::detail

using namespace hk;
using namespace hk::detail;

/* ---- lbd_kernel.h: hooks -------------------------------------------------------------------------------- */

extern "C" int lbdk_nf_register_hooks(const struct lbdk_hook_ops *ops, unsigned int n)
{
    might_sleep("nf_register_hooks");
    std::unique_lock<std::shared_mutex> g(hookLock);
    for (unsigned i = 0; i < n; i++) {
        if (ops[i].pf != LBDK_NFPROTO_BRIDGE || ops[i].hooknum < 0 || ops[i].hooknum >= kHookPoints)
            bug("nf_register_hooks: pf %d hook %d is not a bridge hook point", ops[i].pf, ops[i].hooknum);
        if (hookFailArmed && i == hookFailAt) {
            hookFailArmed = false;
            /* nf_register_hooks() unregisters the ops it registered before the failing one. */
            for (unsigned j = 0; j < i; j++) {
                auto &list = hookList[ops[j].hooknum];
                list.erase(
                    std::find_if(list.begin(), list.end(), [&](const HookEntry &e) { return e.ops == &ops[j]; }));
            }
            return hookFailErr;
        }
        /* Sorted by priority; an op goes after those of equal priority (nf_register_net_hook). */
        auto &list = hookList[ops[i].hooknum];
        auto pos =
            std::find_if(list.begin(), list.end(), [&](const HookEntry &e) { return ops[i].priority < e.priority; });
        if (list.size() == kMaxHooksAtPoint)
            bug("nf_register_hooks: more than %zu hooks at point %d are not modelled", kMaxHooksAtPoint,
                ops[i].hooknum);
        list.insert(pos, HookEntry{&ops[i], ops[i].priority});
    }
    return 0;
}

extern "C" void lbdk_synchronize_net(void)
{
    might_sleep("synchronize_net");
    grace_period();
}

extern "C" void lbdk_nf_unregister_hooks(const struct lbdk_hook_ops *ops, unsigned int n)
{
    might_sleep("nf_unregister_hooks");
    /* As nf_unregister_net_hooks() on current kernels: the ops leave the lists, and hook calls that
     * copied a list before are not waited for. */
    std::unique_lock<std::shared_mutex> g(hookLock);
    for (unsigned i = 0; i < n; i++) {
        bool found = false;
        if (ops[i].hooknum >= 0 && ops[i].hooknum < kHookPoints) {
            auto &list = hookList[ops[i].hooknum];
            auto it = std::find_if(list.begin(), list.end(), [&](const HookEntry &e) { return e.ops == &ops[i]; });
            if (it != list.end()) {
                list.erase(it);
                found = true;
            }
        }
        if (!found)
            log_line("WARNING: nf_unregister_net_hook: hook not found!\n");
    }
}

/* ---- lbd_kernel.h: time, log, synchronisation ------------------------------------------------------------ */

extern "C" unsigned long lbdk_get_seconds(void)
{
    tlClockReads++;
    return clockSeconds.load(std::memory_order_relaxed);
}

extern "C" void lbdk_printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

/* The sequence counter, in the form ThreadSanitizer understands: no fences, only acquire/release
 * operations on the counter. The writer's opening increment is an acquire RMW, so no store of the section
 * moves above it; its closing increment is a release. A reader closes with a read-don't-modify-write
 * (fetch_add(0) with release), so none of its loads moves below the check. The data itself is read and
 * written by the core with relaxed atomics. */
extern "C" void lbdk_cfg_write_begin(void)
{
    might_sleep("cfg_write_begin");
    cfgWriters.lock();
    tlCfgWriter = true;
    tlAtomic++; /* bottom halves off: no hook runs on this CPU until write_end */
    cfgSeq.fetch_add(1, std::memory_order_acq_rel);
}

extern "C" void lbdk_cfg_write_end(void)
{
    if (!tlCfgWriter)
        bug("cfg_write_end without cfg_write_begin");
    cfgSeq.fetch_add(1, std::memory_order_release);
    tlAtomic--;
    tlCfgWriter = false;
    cfgWriters.unlock();
}

extern "C" unsigned int lbdk_cfg_read_begin(void)
{
    /* A reader on the writer's own CPU would spin for ever: Linux keeps hooks off it, so it is a bug. */
    if (tlCfgWriter)
        bug("cfg_read_begin inside this thread's own write section");
    for (;;) {
        unsigned s = cfgSeq.load(std::memory_order_acquire);
        if (!(s & 1u)) {
            tlReadSection = true;
            return s;
        }
        std::this_thread::yield();
    }
}

extern "C" int lbdk_cfg_read_retry(unsigned int seq)
{
    at_point(Point::ReadRetry);
    const int retry = cfgSeq.fetch_add(0, std::memory_order_acq_rel) != seq;
    tlReadSection = false;
    return retry;
}

/* The moments between the core's loads (lbd_kernel.h): a StateLoad point while one is armed. */
extern "C" {
int lbdk_hosted_load_points;
}

extern "C" void lbdk_hosted_before_load(void) { at_point(Point::StateLoad); }

/* this_cpu_inc: only this CPU writes its copy; relaxed atomics, because two test threads may share one. */
extern "C" void lbdk_count(enum lbd_counter counter)
{
    if (static_cast<unsigned>(counter) >= LBD_CNT_NUM)
        bug("lbdk_count(%d): no such counter", static_cast<int>(counter));
    counterSlots[this_cpu()][counter].fetch_add(1, std::memory_order_relaxed);
}

extern "C" int lbdk_netlink_unit(void) { return netlinkUnitParam; }

extern "C" int lbdk_cmpxchg_ulong(unsigned long *p, unsigned long old_value, unsigned long new_value)
{
    at_point(Point::CompareAndSwap);
    return __atomic_compare_exchange_n(p, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* ---- lbd_kernel.h: credentials --------------------------------------------------------------------------- */

/* Linux from 6.14: override_creds and revert_creds leave the reference count alone, so only the caller's
 * own reference keeps the credentials it overrides with alive. */
extern "C" const struct cred *lbdk_prepare_kernel_cred(void)
{
    might_sleep("prepare_kernel_cred");
    unsigned n = credFailCount.load();
    while (n > 0)
        if (credFailCount.compare_exchange_weak(n, n - 1))
            return nullptr;
    auto c = std::make_unique<cred>(cred{true, true}); /* the kernel's own (init_task's): every capability */
    c->counted = true;
    c->usage = 1;
    std::lock_guard<std::mutex> g(credLock);
    preparedCreds.push_back(std::move(c));
    return preparedCreds.back().get();
}

extern "C" const struct cred *lbdk_override_creds(const struct cred *c)
{
    check_not_freed(c, "override_creds");
    const cred *old = tlCred;
    tlCred = c;
    return old;
}

extern "C" void lbdk_revert_creds(const struct cred *saved)
{
    if (!tlCred->counted)
        bug("revert_creds on a task that is not running on overridden credentials");
    check_not_freed(tlCred, "revert_creds");
    tlCred = saved;
}

extern "C" void lbdk_put_cred(const struct cred *c)
{
    std::lock_guard<std::mutex> g(credLock);
    if (!c->counted)
        bug("put_cred on credentials nobody prepared");
    if (c->usage <= 0)
        bug("put_cred: credentials used after their last put_cred");
    /* Linux's __put_cred: BUG_ON(cred == current->cred) */
    if (c->usage == 1 && c == tlCred)
        bug("put_cred frees the credentials the task runs on");
    const_cast<cred *>(c)->usage--;
}

/* ---- lbd_kernel.h: the sibling modules -------------------------------------------------------------------- */

extern "C" unsigned short lanmux_getPvid(void *port)
{
    std::string name = record_name(port);
    std::lock_guard<std::mutex> g(siblingLock);
    siblingCalls.push_back(SiblingCall{"lanmux_getPvid", name});
    auto it = lanmuxPorts.find(name);
    return it == lanmuxPorts.end() ? 0 : it->second.pvid;
}

extern "C" int lanmux_getTaggedVlan(void *port, unsigned short *vlanList)
{
    std::string name = record_name(port);
    std::lock_guard<std::mutex> g(siblingLock);
    siblingCalls.push_back(SiblingCall{"lanmux_getTaggedVlan", name});
    auto it = lanmuxPorts.find(name);
    if (it == lanmuxPorts.end())
        return 0;
    /* The list has room for LBD_TAGGED_VLAN_MAX entries; the stand-in keeps to it whatever it returns. */
    std::size_t n = std::min<std::size_t>(it->second.tagged.size(), LBD_TAGGED_VLAN_MAX);
    for (std::size_t i = 0; i < n; i++)
        vlanList[i] = it->second.tagged[i];
    return it->second.count;
}

extern "C" unsigned short adminnet_get_vid(void)
{
    std::lock_guard<std::mutex> g(siblingLock);
    siblingCalls.push_back(SiblingCall{"adminnet_get_vid", ""});
    return adminnetVid;
}

/* ---- lbd_kernel.h: atomic allocation (the netlink buffers themselves are in netlink.cpp) -------------------- */

namespace hk::detail {
/* The fault decision of one atomic allocation: true = this allocation fails. */
bool alloc_fails()
{
    allocCalls.fetch_add(1, std::memory_order_relaxed);
    if (allocFailAlways.load(std::memory_order_relaxed))
        return true;
    unsigned n = allocFailCount.load(std::memory_order_relaxed);
    while (n > 0) {
        if (allocFailCount.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}
}  // namespace hk::detail

/* ---- the test-facing side ---------------------------------------------------------------------------------- */

namespace hk {

void reset()
{
    if (moduleLoaded) {
        fini();
        moduleLoaded = false;
        module_gone();
    }
    {
        std::unique_lock<std::shared_mutex> g(hookLock);
        for (auto &list : hookList)
            list.clear();
        hookFailArmed = false;
    }
    {
        std::lock_guard<std::mutex> g(traceLock);
        traceOn = false;
        traceCalls.clear();
    }
    clockSeconds.store(0);
    log_clear();
    allocFailCount.store(0);
    allocFailAlways.store(false);
    allocCalls.store(0);
    credFailCount.store(0);
    {
        std::lock_guard<std::mutex> g(credLock);
        preparedCreds.clear();
    }
    {
        std::lock_guard<std::mutex> g(pointLock);
        for (int p = 0; p < kPoints; p++) {
            pointActions[p] = PointAction{};
            pointArmed[p].store(false);
        }
        __atomic_store_n(&lbdk_hosted_load_points, 0, __ATOMIC_RELAXED);
        momentInReadSection.store(false);
    }
    {
        std::lock_guard<std::mutex> g(siblingLock);
        lanmuxPorts.clear();
        adminnetVid = 0;
        siblingCalls.clear();
    }
    netlinkUnitParam = NETLINK_LBD_CAP;
    reset_netlink();
    reset_net();
}

int load()
{
    might_sleep("load");
    if (moduleLoaded)
        return -EEXIST;
    /* A fresh .bss: a kernel gives every load zeroed data, its per-CPU data included. */
    lbd_hosted_zero_state();
    for (auto &cpu : counterSlots)
        for (auto &c : cpu)
            c.store(0, std::memory_order_relaxed);
    int r = init();
    moduleLoaded = r == 0;
    if (!moduleLoaded)
        module_gone();
    return r;
}

int unload()
{
    might_sleep("unload");
    if (!moduleLoaded)
        return -ENOENT;
    if (netlink_module_in_use())
        return -EBUSY;
    fini();
    moduleLoaded = false;
    module_gone();
    return 0;
}

bool loaded() { return moduleLoaded; }

void set_netlink_unit_param(int unit) { netlinkUnitParam = unit; }

void set_cpu(unsigned cpu)
{
    if (cpu >= kCpus)
        bug("set_cpu(%u): the kernel has %u CPUs", cpu, kCpus);
    tlCpu = static_cast<int>(cpu);
}

std::vector<std::vector<unsigned long>> counters_per_cpu()
{
    std::vector<std::vector<unsigned long>> rows(kCpus, std::vector<unsigned long>(LBD_CNT_NUM));
    for (unsigned cpu = 0; cpu < kCpus; cpu++)
        for (unsigned c = 0; c < LBD_CNT_NUM; c++)
            rows[cpu][c] = counterSlots[cpu][c].load(std::memory_order_relaxed);
    return rows;
}

std::vector<unsigned long> counters()
{
    std::vector<unsigned long> sum(LBD_CNT_NUM);
    for (const std::vector<unsigned long> &row : counters_per_cpu())
        for (unsigned c = 0; c < LBD_CNT_NUM; c++)
            sum[c] += row[c];
    return sum;
}

const std::vector<std::string> &counter_names()
{
    static const std::vector<std::string> names = {
#define HK_COUNTER_NAME(id, name) name,
        LBD_COUNTERS(HK_COUNTER_NAME)
#undef HK_COUNTER_NAME
    };
    return names;
}

unsigned hooks_registered(int hooknum)
{
    if (hooknum < 0 || hooknum >= kHookPoints)
        return 0;
    std::shared_lock<std::shared_mutex> g(hookLock);
    return static_cast<unsigned>(hookList[hooknum].size());
}

lbd_state_view state()
{
    lbd_state_view v;
    lbd_hosted_state(&v);
    return v;
}

void set_seconds(unsigned long s) { clockSeconds.store(s); }
void advance(long s) { clockSeconds.fetch_add(static_cast<unsigned long>(s)); }
unsigned long seconds() { return clockSeconds.load(); }

std::vector<std::string> log()
{
    std::lock_guard<std::mutex> g(logLock);
    return logLines;
}

void log_clear()
{
    std::lock_guard<std::mutex> g(logLock);
    logLines.clear();
}

std::size_t log_count(const std::string &needle)
{
    std::lock_guard<std::mutex> g(logLock);
    return static_cast<std::size_t>(std::count_if(
        logLines.begin(), logLines.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
}

bool log_contains(const std::string &needle) { return log_count(needle) > 0; }

void fail_hook_register(int err, unsigned atOp)
{
    std::unique_lock<std::shared_mutex> g(hookLock);
    hookFailArmed = true;
    hookFailErr = err;
    hookFailAt = atOp;
}

void fail_alloc(unsigned count) { allocFailCount.store(count); }

void clear_faults()
{
    {
        std::unique_lock<std::shared_mutex> g(hookLock);
        hookFailArmed = false;
    }
    allocFailCount.store(0);
    allocFailAlways.store(false);
    credFailCount.store(0);
    clear_netlink_faults();
    clear_net_faults();
}
void fail_alloc_always(bool always) { allocFailAlways.store(always); }
void fail_kernel_creds(unsigned count) { credFailCount.store(count); }
unsigned kernel_creds_held()
{
    std::lock_guard<std::mutex> g(credLock);
    unsigned n = 0;
    for (const auto &c : preparedCreds)
        n += c->usage > 0;
    return n;
}

void at(Point point, std::function<void()> action, unsigned nth)
{
    const int p = static_cast<int>(point);
    if (p < 0 || p >= kPoints || nth == 0)
        bug("hk::at: point %d, call %u", p, nth);
    std::lock_guard<std::mutex> g(pointLock);
    pointArmed[p].store(static_cast<bool>(action));
    if (point == Point::StateLoad)
        __atomic_store_n(&lbdk_hosted_load_points, action ? 1 : 0, __ATOMIC_RELAXED);
    pointActions[p] = PointAction{std::move(action), nth, 0};
}

bool moment_in_read_section() { return momentInReadSection.load(); }
unsigned grace_period_waiters() { return graceWaiters.load(); }
unsigned alloc_calls() { return allocCalls.load(); }

void set_hook_trace(bool on)
{
    std::lock_guard<std::mutex> g(traceLock);
    traceOn = on;
}

std::vector<HookCall> hook_trace()
{
    std::lock_guard<std::mutex> g(traceLock);
    return traceCalls;
}

void lanmux_set_pvid(const std::string &ifname, std::uint16_t pvid)
{
    std::lock_guard<std::mutex> g(siblingLock);
    lanmuxPorts[ifname].pvid = pvid;
}

void lanmux_set_tagged(const std::string &ifname, const std::vector<std::uint16_t> &list)
{
    lanmux_set_tagged(ifname, list, static_cast<int>(list.size()));
}

void lanmux_set_tagged(const std::string &ifname, const std::vector<std::uint16_t> &list, int count)
{
    std::lock_guard<std::mutex> g(siblingLock);
    lanmuxPorts[ifname].tagged = list;
    lanmuxPorts[ifname].count = count;
}

void adminnet_set_vid(std::uint16_t vid)
{
    std::lock_guard<std::mutex> g(siblingLock);
    adminnetVid = vid;
}

std::vector<SiblingCall> sibling_calls()
{
    std::lock_guard<std::mutex> g(siblingLock);
    return siblingCalls;
}

void clear_sibling_calls()
{
    std::lock_guard<std::mutex> g(siblingLock);
    siblingCalls.clear();
}

}  // namespace hk
