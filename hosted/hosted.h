// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: the hosted kernel, as tests, fuzzers, benchmarks and the simulator drive it: the platform.
 *
 * The module core links against this library instead of a kernel: every function of lbd_kernel.h is
 * implemented here, in user space, modelling what Linux does for the module and nothing more. This header
 * is the other side of the platform: loading the module, talking to it over netlink as a daemon would,
 * the clock and the log, injecting faults and interleavings, the sibling modules, and observing what a
 * kernel would show (netlink buffers, log lines, packet socket sends, hook verdicts). The network the
 * module watches (devices, a bridge, wires, stations) is modelled in network.h.
 *
 * Handles are plain ints: devices are named by their ifindex (0 = no device), netlink user sockets by the
 * id nl_open returns. Everything is reset by hk::reset().
 *
 * What the platform leaves out (each is something the module does not rely on): netlink multicast groups
 * and acknowledgements; the receive queue of a netlink socket is bounded in messages, not bytes. Services
 * that may sleep abort the process when called from a hook or a write section, where Linux would complain
 * or deadlock.
 *
 * Threads: the netlink calls, run_hook(), run() and the clock may be used from several threads at once
 * (as hooks and the control handler run concurrently on Linux). Building the topology and configuring
 * faults are meant for a single thread, before the concurrent part starts.
 */
#ifndef LBD_HOSTED_H
#define LBD_HOSTED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef LBD_HOSTED
#define LBD_HOSTED 1 /* the state view of lbd_kernel.h */
#endif
#include "lbd_kernel.h"

namespace hk {

using Bytes = std::vector<std::uint8_t>;

/* ---- kernel lifecycle --------------------------------------------------------------------------------- */

/* A fresh kernel: no hooks, netlink units, devices, sockets, wires or queued frames; clock 0; log empty;
 * faults cleared; sibling stand-ins unconfigured; records cleared. A module still loaded is unloaded first
 * (its fini() runs), as if the machine rebooted. */
void reset();

/* Loads the module: zeroes its state (a fresh .bss) and calls init(); returns init()'s result (-EEXIST,
 * without calling init(), when it is loaded already). A failed init() leaves it not loaded (after the
 * loader's grace period, as for an unload). */
int load();
/* Unloads the module: calls fini(), waits for a grace period as the loader does before it frees a module
 * (so a hook call still running after fini() returned may finish, but meets whatever fini() released
 * already), and returns 0 (-ENOENT when it is not loaded). Like rmmod, it refuses
 * with -EBUSY (fini() not called) while a user netlink socket is open on a unit whose kernel socket the
 * module created: Linux's netlink_create() takes a reference on the module that owns the unit. Close the
 * sockets first. */
int unload();
bool loaded();

/* The module parameter netlink_unit for the next load (modprobe lbd netlink_unit=N); reset() restores the
 * default, the unit the core was built for (NETLINK_LBD_CAP). */
void set_netlink_unit_param(int unit);

/* Number of hooks registered at a bridge hook point (LBDK_NF_BR_*). */
unsigned hooks_registered(int hooknum);
/* Whether a netlink kernel socket exists for `unit`. */
bool netlink_kernel_socket(int unit);

/* The module's state, for test-only reads (lbd_hosted_state()). */
lbd_state_view state();

/* ---- the module's counters (lbd_counters.h) ------------------------------------------------------------ */

/* The kernel has kCpus CPUs; each thread runs on one of them, the next one round-robin when it first counts,
 * or the one set_cpu() gives it. Each CPU has its own copy of the counters (per-CPU data), zero at load
 * and kept after an unload (where Linux's file is gone: tests read them while the module is loaded). */
constexpr unsigned kCpus = 4;
void set_cpu(unsigned cpu);
/* Every counter, indexed by enum lbd_counter: per CPU (one row each, as the lines of /proc/net/stat/lbd)
 * and summed over the CPUs. */
std::vector<std::vector<unsigned long>> counters_per_cpu();
std::vector<unsigned long> counters();
/* Their names, in the same order. */
const std::vector<std::string> &counter_names();

/* ---- netlink ------------------------------------------------------------------------------------------ */

struct NlOptions {
    bool capNetAdmin = true;  /* the sending task holds CAP_NET_ADMIN */
    std::uint32_t portid = 0; /* 0: auto-assigned at bind, as the kernel does (see set_task_pid) */
    bool capNetRaw = true;    /* the sending task holds CAP_NET_RAW (its input handler runs on its credentials) */
};

/* A user socket on `unit`, bound: a handle > 0, or -EPROTONOSUPPORT when the unit has no kernel socket (or
 * is beyond the unit limit), -EADDRINUSE when the chosen port id is taken on that unit. */
int nl_open(int unit, NlOptions options = {});
std::uint32_t nl_portid(int sock);
/* Sends one buffer to the kernel (destination port id 0). The unit's input handler runs synchronously, on
 * this thread, once, with an exact-size heap copy that is freed after the call. Returns len, or
 * -ECONNREFUSED when the unit has no kernel socket any more, -EMSGSIZE above the send buffer, -EBADF for a
 * closed socket. */
int nl_send(int sock, const void *data, std::size_t len);
int nl_send(int sock, const Bytes &bytes);

struct NlMessage {
    Bytes bytes;                /* the buffer as the kernel queued it (skb->len bytes) */
    std::uint32_t senderPortid; /* NETLINK_CB(skb).portid: 0 for the kernel */
    std::uint32_t dstGroup;
    bool markedKernel; /* lbdk_netlink_cb_kernel() was called on it */
};
/* Takes the oldest queued message; false when the queue is empty. */
bool nl_recv(int sock, NlMessage *out);
/* The error the socket holds, taken by reading it (Linux's sock_error, which a recv() returns before any
 * queued message): -ENOBUFS once after the kernel dropped a message for a full receive queue, else 0. */
int nl_take_error(int sock);
std::size_t nl_queued(int sock);
/* The receive queue's bound in messages (default 256; Linux bounds by bytes against sk_rcvbuf, which for
 * reports of one size is a bound in messages). A message beyond it is dropped: -EAGAIN to the sender. */
void nl_set_queue_limit(int sock, std::size_t messages);
/* Closes the socket: its port id is free again, queued messages are gone, later unicasts to its port id
 * give -ECONNREFUSED. */
void nl_close(int sock);
/* The pid of the task that opens sockets: an auto-bound socket gets it as port id, and when that is taken
 * the kernel's negative rover (-4096, -4097, ...) is used. Default 1000. */
void set_task_pid(std::uint32_t pid);
/* The highest netlink unit + 1 the kernel accepts (default 64, the target's raised limit; 32 is mainline). */
void set_netlink_max_units(int n);

/* Every lbdk_netlink_unicast call, in order. */
struct Unicast {
    int unit;
    std::uint32_t portid;
    unsigned len;
    int result;
};
std::vector<Unicast> unicasts();

/* ---- clock and log ------------------------------------------------------------------------------------ */

void set_seconds(unsigned long seconds);
void advance(long seconds); /* negative steps the clock back */
unsigned long seconds();

/* One entry per lbdk_printk call, exactly as formatted (the module's lines end in "\r\n"). Set HK_LOG=1 in
 * the environment to mirror them to stderr. */
std::vector<std::string> log();
void log_clear();
std::size_t log_count(const std::string &needle); /* entries containing needle */
bool log_contains(const std::string &needle);

/* ---- faults ------------------------------------------------------------------------------------------- */

/* The next lbdk_nf_register_hooks call fails with `err` (negative) when it reaches its op `atOp`; the ops
 * before it, already registered, are unregistered again, as nf_register_hooks() rolls back. */
void fail_hook_register(int err = -12 /* -ENOMEM */, unsigned atOp = 0);
/* The next `count` netlink kernel socket creations return NULL. */
void fail_netlink_kernel_create(unsigned count = 1);
/* The next `count` atomic allocations return NULL; or all of them while `always`. */
void fail_alloc(unsigned count);
void fail_alloc_always(bool always);
/* The next `count` packet socket creations return `err` (negative). A creation also fails, with -EPERM,
 * when the calling task's current credentials lack CAP_NET_RAW (packet_create). */
void fail_packet_socket(int err = -12, unsigned count = 1);
/* The next `count` kernel_sendmsg calls return `result` (a negative error, or a count shorter than the
 * frame) and put nothing on the wire. */
void fail_sendmsg(int result, unsigned count = 1);
/* The next `count` lbdk_prepare_kernel_cred calls return NULL (no memory). */
void fail_kernel_creds(unsigned count = 1);
/* The copies of the kernel's credentials prepared and not yet freed by their last put_cred. */
unsigned kernel_creds_held();
void clear_faults();

unsigned alloc_calls(); /* lbdk_nlmsg_alloc_atomic calls, failed ones included */
unsigned skbs_live();   /* netlink buffers allocated and not yet freed or consumed */

/* ---- interleavings on demand -------------------------------------------------------------------------- */

/* Points in the kernel's services where a test can make another CPU act at a moment of its choosing. */
enum class Point {
    ReportAlloc,    /* lbdk_nlmsg_alloc_atomic, before it allocates: a hook on its report path */
    ReadRetry,      /* lbdk_cfg_read_retry, before it checks: a read section whose loads are done */
    CompareAndSwap, /* lbdk_cmpxchg_ulong, before it compares */
    /* Before each load the module makes of its shared state (its configuration, the report stamps, the
     * control socket), inside a read section or not. On Linux another CPU's stores may land between any two
     * of a reader's loads; with this point, and ReadRetry, a test can put a write at every moment of a read
     * section: after its begin, between any two of its loads, before its check, and after it. (Only with a
     * core built with LBD_LOAD_POINTS, as the tests' is: elsewhere the point is never reached.) */
    StateLoad,
};
/* The `nth` call (from 1) at `point` after this, on whichever thread makes it, runs `action` on a thread of
 * its own and waits for it to return before it goes on; once. The calling thread keeps its context in the
 * meantime (a hook stays in its softirq, its read section and its hook call), so the action sees the kernel
 * as another CPU would at that moment: it may send netlink messages, load and unload. An empty action, or
 * hk::reset(), disarms the point. */
void at(Point point, std::function<void()> action, unsigned nth = 1);
/* Whether the last moment an action ran at (hk::at) fell inside a read section of the thread that reached
 * it: between its lbdk_cfg_read_begin and the check of its lbdk_cfg_read_retry. */
bool moment_in_read_section();
/* Threads inside lbdk_synchronize_net, waiting for hook calls to return. */
unsigned grace_period_waiters();

/* ---- packet sockets: what the module sends --------------------------------------------------------------- */

struct PacketSend {
    int socket; /* id of the packet socket (1, 2, ... in creation order) */
    Bytes addr; /* the address as given: addrlen bytes */
    int addrlen;
    Bytes frame; /* the bytes given */
    int result;  /* what lbdk_kernel_sendmsg returned */
};
std::vector<PacketSend> packet_sends();
void clear_packet_sends();
/* sll_ifindex / sll_protocol (host order) / sll_family of a recorded address (0 when it is too short). */
int sll_ifindex(const PacketSend &send);
std::uint16_t sll_protocol(const PacketSend &send);
std::uint16_t sll_family(const PacketSend &send);

unsigned packet_sockets_created();
unsigned packet_sockets_released();
std::vector<std::uint16_t> packet_socket_protocols(); /* protocol of each created socket, host order */

/* ---- sibling modules ---------------------------------------------------------------------------------- */

/* lanmux, per interface name (the record's first 16 bytes): the PVID (default 0) and the tagged list with
 * the count returned (default: the list's size; may be negative or above 8). The stand-in writes at most
 * 8 entries, whatever it returns. */
void lanmux_set_pvid(const std::string &ifname, std::uint16_t pvid);
void lanmux_set_tagged(const std::string &ifname, const std::vector<std::uint16_t> &list);
void lanmux_set_tagged(const std::string &ifname, const std::vector<std::uint16_t> &list, int count);
/* adminnet: the management VLAN (default 0). */
void adminnet_set_vid(std::uint16_t vid);

struct SiblingCall {
    std::string function; /* "lanmux_getPvid", "lanmux_getTaggedVlan", "adminnet_get_vid" */
    std::string ifname;   /* read from the record address; empty for adminnet_get_vid */
};
std::vector<SiblingCall> sibling_calls();
void clear_sibling_calls();

/* ---- bridge hooks on one frame --------------------------------------------------------------------------- */

/* How a buffer holds a frame, as Linux's do: a linear head, then page fragments. `linear` is how many bytes
 * from the Ethernet header on the head holds (0 = the whole frame; never fewer than the 14-byte header,
 * which is linear at every bridge hook); the rest lies in fragments of the sizes in `frags`, in order (a
 * size of 0 is skipped), and what they leave over is one last fragment. Every part is its own exact-size
 * heap block, so ASan catches a read past any of them. A plain number converts: receive(i, f, 20) is a
 * 20-byte head and one fragment with the rest. For example, {14, {1, 1}} splits a 40-byte probe into a
 * 14-byte head and fragments of 1, 1 and 24 bytes. run_hook() takes up to 64 fragments (Linux holds 17 in
 * the buffer itself and more in a fragment list, which skb_copy_bits reads alike). */
struct Layout {
    Layout(std::size_t linearBytes = 0, std::vector<std::size_t> fragSizes = {})
        : linear(linearBytes), frags(std::move(fragSizes))
    {}
    std::size_t linear;
    std::vector<std::size_t> frags;
};

/* Every hook call, in order: the point, the in and out devices (ifindex, 0 = NULL), the hook's verdict,
 * and skb->len. Recorded only while enabled. */
struct HookCall {
    int hooknum;
    int in;
    int out;
    unsigned verdict;
    unsigned len;
};
void set_hook_trace(bool on);
std::vector<HookCall> hook_trace();

/* Runs the hooks registered at `hooknum` on one frame through the same call path the bridge uses (the
 * filter and the frame's view of lbd_frame.h, then the hook), and returns the verdict (LBDK_NF_ACCEPT when
 * none is registered). The frame is given as the hook sees it: its 14-byte Ethernet header first (a frame
 * shorter than 14 bytes has none, and no hook is called for it), skb->len = size - 14. `in` and `out` are
 * ifindexes (0 = NULL). `layout`: how the buffer holds the frame (see Layout). */
unsigned run_hook(int hooknum, const std::uint8_t *frame, std::size_t size, int in, int out, const Layout &layout = {});
unsigned run_hook(int hooknum, const Bytes &frame, int in, int out, const Layout &layout = {});

}  // namespace hk

#endif /* LBD_HOSTED_H */
