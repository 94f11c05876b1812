// SPDX-License-Identifier: GPL-2.0-only
/*
 * hk: the hosted kernel's own records, shared by its source files and by nobody else.
 *
 * The opaque kernel types of lbd_kernel.h are defined here, as far as the module or the model touches
 * them.
 */
#ifndef LBD_HK_KERNEL_H
#define LBD_HK_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "network.h"
#include "lbd_core.h"

namespace hk::detail {
constexpr int kIfNamSiz = 16;
constexpr unsigned kEthHlen = 14;
constexpr unsigned kVlanHlen = 4;
}  // namespace hk::detail

/* A network device. The name comes first, as in the kernel's record. */
struct net_device {
    char name[hk::detail::kIfNamSiz];
    int ifindex = 0;
    bool up = true;
    bool isBridge = false;
    int master = 0;         /* ifindex of the bridge this device is a port of; 0 = none */
    int portState = 3;      /* bridge port state, BR_STATE_*: 3 forwarding, 2 learning, 0 disabled, ... */
    bool kernelStp = false; /* a bridge: the kernel's STP owns its port states */
    int wire = 0;           /* the wire the device is on; 0 = none */
};

/* A socket buffer: either a netlink buffer (linear bytes) or a frame at a bridge hook. */
struct sk_buff {
    enum Kind { Netlink, Frame } kind;

    /* Netlink: `data` holds `size` bytes, of which `len` are used (tailroom = size - len). */
    unsigned char *data = nullptr;
    unsigned int size = 0;
    unsigned int len = 0;     /* netlink: bytes; frame: bytes after the 14-byte Ethernet header */
    std::uint32_t portid = 0; /* NETLINK_CB(skb).portid */
    std::uint32_t dstGroup = 0;
    bool capNetAdmin = false;
    bool markedKernel = false;
    bool kernelAllocated = false;

    /* Frame: the first `linear` bytes from the Ethernet header are in `data` (an exact-size heap block),
     * the rest in `frags`, in order, each its own exact-size heap block (page fragments). `hasMac` false
     * means no Ethernet header at all. */
    struct Frag {
        unsigned char *bytes;
        unsigned int len;
    };
    bool hasMac = false;
    unsigned int linear = 0;
    std::vector<Frag> frags{};
    bool vlanPresent = false; /* the receive path moved an outer tag into metadata */
    std::uint16_t vlanProto = 0;
    std::uint16_t vlanTci = 0;
};

struct nf_hook_state {
    int hook;
    int pf;
    const net_device *in;
    const net_device *out;
};

/* A netlink kernel socket. */
struct sock {
    int unit;
    void (*input)(sk_buff *skb);
};

/* A task's credentials, as far as the module's services check them. A copy made by prepare_kernel_cred is
 * reference counted (`usage`); at its last put it is freed, and any use of it after that is a bug. */
struct cred {
    bool capNetAdmin;
    bool capNetRaw;
    bool counted = false; /* a prepared copy, not a task's own */
    long usage = 0;
};

/* An in-kernel packet socket. */
struct socket {
    int id;
    std::uint16_t protocol; /* host order */
};

namespace hk::detail {

/* Context checks: a hook runs in softirq context, a configuration write section keeps bottom halves off;
 * neither may call a function that sleeps. */
struct AtomicSection {
    AtomicSection();
    ~AtomicSection();
    AtomicSection(const AtomicSection &) = delete;
    AtomicSection &operator=(const AtomicSection &) = delete;
};
void might_sleep(const char *function);
[[noreturn]] void bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Runs the hooks of one point on a frame, in priority order: the verdict (ACCEPT when none is
 * registered, or all accept; DROP at the first that drops). */
unsigned nf_hook(int hooknum, sk_buff *skb, const net_device *in, const net_device *out);

/* hk::at: runs the action armed for this call at `point`, if any, on another thread, and waits for it. */
void at_point(Point point);
/* A grace period: returns once every hook call that began before it has returned. */
void grace_period();
/* The module loader's wait before it frees a module (after fini, or a failed init). */
void module_gone();

/* The credentials the calling thread runs on (a task of the tests: every capability), and the ones a
 * netlink send runs its input handler on (the sending socket's task). */
const cred *current_cred();
void set_current_cred(const cred *c);

/* Frames. `parts`: the sizes of the buffer's linear part and of each fragment (frame_parts()). */
std::vector<std::size_t> frame_parts(std::size_t size, const Layout &layout);
sk_buff *frame_skb(const std::uint8_t *frame, std::size_t size, const std::vector<std::size_t> &parts);
void free_frame_skb(sk_buff *skb);
Bytes frame_bytes(const sk_buff *skb); /* the header and everything after it, as in the buffer */

/* The log, for the model's own lines (a WARN). */
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Per-source-file resets, called by hk::reset(). */
void reset_netlink();
void reset_net();
bool netlink_module_in_use();
void clear_netlink_faults();
void clear_net_faults();
bool alloc_fails(); /* one atomic allocation: true = it fails (counted either way) */

}  // namespace hk::detail

#endif /* LBD_HK_KERNEL_H */
