/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: the kernel services the module core calls.
 *
 * The core (lbd_core.cpp) reaches its platform only through the functions below. They are a small C ABI
 * over opaque kernel types; two implementations exist: linux/ (the real kernel, C) and hosted/ (a model
 * of the same kernel in user space, C++). Each function states what the core relies on; an implementation
 * must give exactly that, and nothing the core does not rely on is promised.
 *
 * No function here may be called before the one it depends on (a socket before it is created, and so on);
 * the core keeps to that, and the implementations need not defend against it.
 */
#ifndef LBD_KERNEL_H
#define LBD_KERNEL_H

#include "lbd_counters.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct net_device;
struct nf_hook_state;
struct socket;
struct sock;
struct cred;
struct sockaddr_ll; /* the kernel's 20-byte packet address; the core and the kernel agree on its layout */

typedef __SIZE_TYPE__ lbdk_size_t;

/* ---- bridge netfilter hooks ---------------------------------------------------------------------- */

#define LBDK_NF_ACCEPT 1u
#define LBDK_NF_DROP 0u
#define LBDK_NFPROTO_BRIDGE 7
#define LBDK_NF_BR_PRE_ROUTING 0
#define LBDK_NF_BR_LOCAL_OUT 3
#define LBDK_NF_BR_POST_ROUTING 4

/* The frame at a bridge hook as the platform hands it to the core: one view per hook call, built by the
 * filter both platforms share (lbd_frame.h). `eth` holds the frame from its Ethernet header on, 14 + len
 * contiguous bytes that may be read (in place, or a copy of a buffer whose bytes are not linear); `len` is
 * the frame's bytes after those 14, at most LBDK_FRAME_MAX - 14 of them. `devName` is the receiving device's
 * name at pre-routing, the sending device's at local-out and post-routing (state->in / state->out); NULL
 * when the hook has no such device. Valid for the hook call only. */
#define LBDK_FRAME_MAX 44u /* the longest probe: the most of a frame the core ever reads */
struct lbdk_frame {
    const unsigned char *eth;
    unsigned int len;
    const char *devName;
};

/* A hook of the core. The platform calls it with priv = the frame's const struct lbdk_frame *, and only for
 * a frame whose EtherType, after at most one 802.1Q tag, may be 0x9900 (its high byte is 0x99: the core
 * checks the rest), or whose tag hides an inner EtherType that is not in the linear data; every other frame
 * it accepts without the call (lbd_frame.h). skb and state are the kernel's, passed through. */
typedef unsigned int lbdk_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

/* One hook registration as the core describes it. The kernel's own records (struct nf_hook_ops) live in
 * the implementation, which links them into its hook lists while they are registered. */
struct lbdk_hook_ops {
    lbdk_hookfn *hook;
    int pf;      /* protocol family, LBDK_NFPROTO_BRIDGE */
    int hooknum; /* LBDK_NF_BR_* */
    int priority;
};

/* Registers all n hooks in one call: 0, or a negative value with nothing registered. Process context. */
int lbdk_nf_register_hooks(const struct lbdk_hook_ops *ops, unsigned int n);
/* Unregisters the n hooks registered by the previous call. On return no new call of them starts, but calls
 * that began before may still be running on other CPUs: 4.4 waits for them inside its unregister, current
 * kernels (since about 4.14) do not. Process context. */
void lbdk_nf_unregister_hooks(const struct lbdk_hook_ops *ops, unsigned int n);
/* Returns once every hook call that began before it has returned (synchronize_net). Process context;
 * sleeps. (The loader waits so too before it frees the module's code and data, but only after fini.) */
void lbdk_synchronize_net(void);

/* ---- netlink --------------------------------------------------------------------------------------- */

/* The control channel's netlink unit: the module's parameter netlink_unit, which is by default the unit the
 * module was built for (NETLINK_LBD_CAP). Process context (init). */
int lbdk_netlink_unit(void);
/* Creates the kernel socket of netlink unit `unit` in the initial namespace, with no groups and no flags.
 * `input` is called once for each buffer a user task sends to the unit, in that task's context; the buffer
 * is freed after the call returns. NULL on failure. */
struct sock *lbdk_netlink_kernel_create(int unit, void (*input)(struct sk_buff *skb));
/* Releases the kernel socket (through the socket object that backs it). */
void lbdk_netlink_kernel_release(struct sock *sk);

/* A received netlink buffer, read in place: its bytes and their number (netlink buffers are linear). */
const unsigned char *lbdk_skb_data(const struct sk_buff *skb);
unsigned int lbdk_skb_len(const struct sk_buff *skb);
/* Non-zero when the task that sent the buffer holds CAP_NET_ADMIN. */
int lbdk_netlink_capable_net_admin(const struct sk_buff *skb);
/* The netlink port id of the socket that sent the buffer, as the kernel recorded it (not the header's). */
unsigned int lbdk_netlink_sender_portid(const struct sk_buff *skb);

/* A buffer for one netlink message of `size` bytes, with an allocation that never sleeps; NULL if none. */
struct sk_buff *lbdk_nlmsg_alloc_atomic(unsigned int size);
/* Places a netlink header (nlmsg_len = 16 + payload) at the buffer's end and returns it, its payload
 * right after it; NULL when the buffer lacks room. */
void *lbdk_nlmsg_put(struct sk_buff *skb, unsigned int portid, unsigned int seq, int type, int payload, int flags);
/* Marks a buffer as sent by the kernel: sender port id 0, destination group 0. */
void lbdk_netlink_cb_kernel(struct sk_buff *skb);
/* The two errors of a unicast the core tells apart, as the architecture numbers them (MIPS has its own
 * errno values); both implementations assert that these are the kernel's. */
#if defined(__mips__)
#define LBDK_ECONNREFUSED 146
#else
#define LBDK_ECONNREFUSED 111
#endif
#define LBDK_EAGAIN 11
/* Delivers the buffer to one user socket without blocking; takes ownership of the buffer whatever the
 * result; returns the kernel's result (bytes queued, or a negative error): -LBDK_ECONNREFUSED when no socket
 * holds the port id, -LBDK_EAGAIN when its receive queue is full. Any context. */
int lbdk_netlink_unicast(struct sock *sk, struct sk_buff *skb, unsigned int portid);
/* Frees a buffer the caller still owns. */
void lbdk_kfree_skb(struct sk_buff *skb);

/* ---- packet sockets ---------------------------------------------------------------------------------- */

/* An in-kernel AF_PACKET SOCK_RAW socket in the initial namespace; `protocol_be` in network order.
 * 0 with *res set, or a negative error. Like every packet socket, it needs CAP_NET_RAW of the calling
 * task's current credentials (-EPERM otherwise). May sleep. */
int lbdk_packet_socket_create(unsigned short protocol_be, struct socket **res);
/* The calling task on the kernel's own credentials (all capabilities) for a while, as Linux's calls do it:
 *   prepare_kernel_cred: a new copy of the kernel's credentials with one reference, the caller's; NULL when
 *     out of memory. Process context; may sleep.
 *   override_creds(c): the calling task runs on c; returns the credentials it ran on. It takes no reference
 *     on c (from 6.14 Linux's does not; before, it takes one that revert_creds drops), so the caller's
 *     reference must outlive the override.
 *   revert_creds(saved): the task runs on `saved` again (override_creds' return, on the same task).
 *   put_cred(c): drops a reference; the last one frees c, which nothing may use after. */
const struct cred *lbdk_prepare_kernel_cred(void);
const struct cred *lbdk_override_creds(const struct cred *c);
void lbdk_revert_creds(const struct cred *saved);
void lbdk_put_cred(const struct cred *c);
/* kernel_sendmsg with a message named by `addr` (addrlen bytes), no control data, flags 0, and the one
 * vector {buf, len}: the bytes sent, or a negative error. The frame goes out whole, Ethernet header
 * included, to addr's sll_ifindex. May sleep. */
int lbdk_kernel_sendmsg(struct socket *sock, struct sockaddr_ll *addr, int addrlen, void *buf, lbdk_size_t len);
void lbdk_sock_release(struct socket *sock);

/* ---- time, log, synchronisation ---------------------------------------------------------------------- */

/* Wall-clock seconds since the epoch (get_seconds on 4.4). */
unsigned long lbdk_get_seconds(void);

/* Appends one line to the kernel log at the default level; printf-style. */
void lbdk_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The configuration's consistent-read scheme, a sequence counter:
 *   - writers (the control handler, process context, may sleep outside the section) bracket every change
 *     with write_begin/write_end. Writers are serialised among themselves, and the section keeps packet
 *     processing off the writer's CPU, so no hook can spin on a writer it interrupted. Nothing inside a
 *     write section sleeps.
 *   - readers (the hooks, any context) take no lock: they read inside
 *         do { seq = lbdk_cfg_read_begin(); ... } while (lbdk_cfg_read_retry(seq));
 *     and use what they read only when read_retry returns 0. */
void lbdk_cfg_write_begin(void);
void lbdk_cfg_write_end(void);
unsigned int lbdk_cfg_read_begin(void);
int lbdk_cfg_read_retry(unsigned int seq);

/* Adds one to a counter of lbd_counters.h, in this CPU's own copy of the counters (this_cpu_inc): no lock,
 * no atomic operation, and a read sums the copies. Any context. */
void lbdk_count(enum lbd_counter counter);

/* Atomically: if *p equals old, store new and return non-zero; otherwise return 0. Any context. */
int lbdk_cmpxchg_ulong(unsigned long *p, unsigned long old_value, unsigned long new_value);

/* ---- the sibling modules -------------------------------------------------------------------------------- */

/* lanmux: the port's PVID (0 = none), and its tagged VLANs written to a list with room for
 * LBD_TAGGED_VLAN_MAX entries (no capacity is passed): the count written, 0 or negative = none.
 * `port` is the address of the port's LBD_PKT_INFO record, which begins with its interface name. */
unsigned short lanmux_getPvid(void *port);
int lanmux_getTaggedVlan(void *port, unsigned short *vlanList);
/* adminnet: the management VLAN ID, 0 = none. */
unsigned short adminnet_get_vid(void);

/* ---- the module's entry points, called by the platform -------------------------------------------------- */

int init(void);  /* at load: 0 when running, -1 when the load fails */
void fini(void); /* at unload */

#ifdef LBD_HOSTED
/* ---- the hosted kernel only: the loader's view of the module's static state ----------------------------
 * A real kernel gives every load a fresh, zeroed copy of the module's data; the hosted kernel links the core
 * once per process, so its loader zeroes the state itself before each init(). Tests read the state through
 * the view where nothing a kernel shows would tell. */
struct lbd_state_view {
    void *pktInfo;         /* LBD_PKT_INFO[LBD_PORT_NUM] */
    unsigned char *ourMac; /* 6 bytes */
    int *lbdEnable;
    unsigned int *lbdUserPid;
    void *meshIfname;         /* LDB_MESH_IFNAME */
    unsigned long *timestamp; /* [LBD_PORT_NUM][LBD_PORT_NUM], row = sent-on slot */
    struct sock **capNlfd;
};
void lbd_hosted_state(struct lbd_state_view *view);
void lbd_hosted_zero_state(void);

/* The moments between the core's loads of its shared state. On Linux another CPU's stores may land between
 * any two loads of a reader, inside a read section or not; a test of the hosted kernel chooses one of those
 * moments (hk::at). Built with LBD_LOAD_POINTS, the core calls lbdk_hosted_before_load() before each such
 * load while lbdk_hosted_load_points is non-zero (a relaxed atomic). */
extern int lbdk_hosted_load_points;
void lbdk_hosted_before_load(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* LBD_KERNEL_H */
