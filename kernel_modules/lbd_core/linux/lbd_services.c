// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd: the kernel services of lbd_kernel.h on Linux (4.4 and current kernels).
 *
 * Each function is the kernel call it names and little else; lbd_kernel.h states what the core relies on.
 * Version differences live in lbd_compat.h.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/capability.h>
#include <linux/net.h>
#include <linux/socket.h>
#include <linux/uio.h>
#include <linux/seqlock.h>
#include <linux/atomic.h>
#include <linux/cred.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

#include "lbd_core.h"
#include "lbd_kernel.h"
#include "lbd_compat.h"

/* ---- bridge netfilter hooks ---------------------------------------------------------------------- */

/* The kernel's records of the core's hooks. Written here before registration, then owned by the kernel
 * (which links them into its lists) until unregistration. Serialised by module load and unload. */
static struct nf_hook_ops lbd_nf_ops[3];
static unsigned int lbd_nf_count;

/*
 * What lbd_frame.h needs of a buffer at a bridge hook. At the three bridge hooks the bridge has pulled the
 * Ethernet header, which is linear: skb->data is right after it, and skb->len counts what follows, as the
 * bridge's own netfilter code relies on. Any hook context.
 */
static inline const unsigned char *lbd_frame_eth(const struct sk_buff *skb)
{
	return skb_mac_header(skb);
}

static inline unsigned int lbd_frame_len(const struct sk_buff *skb)
{
	return skb->len;
}

static inline unsigned int lbd_frame_linear(const struct sk_buff *skb)
{
	return skb_headlen(skb);
}

/* The bytes wherever they are: linear data, page fragments (skb_header_pointer's copy). */
static inline int lbd_frame_copy(const struct sk_buff *skb, unsigned char *to, unsigned int n)
{
	return skb_copy_bits(skb, 0, to, n);
}

static inline const char *lbd_frame_dev_name(const struct net_device *dev)
{
	return dev ? dev->name : NULL;
}

#include "lbd_frame.h"

/*
 * What the kernel calls for each of the core's hooks (the core's function is its private data): the filter
 * and the frame's view of lbd_frame.h, then the core's hook with that view. Every bridged frame meets the
 * hooks; nearly all of them are accepted by the filter from their EtherType, without a call into the core.
 * Pre-routing judges a frame by the device it came in on, the egress hooks by the one it leaves by.
 */
static unsigned int lbd_nf_hook_in(void *priv, struct sk_buff *skb,
				   const struct nf_hook_state *state)
{
	return lbd_frame_hook(priv, skb, state, state->in);
}

static unsigned int lbd_nf_hook_out(void *priv, struct sk_buff *skb,
				    const struct nf_hook_state *state)
{
	return lbd_frame_hook(priv, skb, state, state->out);
}

/* Process context (init). */
int lbdk_nf_register_hooks(const struct lbdk_hook_ops *ops, unsigned int n)
{
	unsigned int i;
	int ret;

	if (n > ARRAY_SIZE(lbd_nf_ops))
		return -EINVAL;
	memset(lbd_nf_ops, 0, sizeof(lbd_nf_ops));
	for (i = 0; i < n; i++) {
		lbd_nf_ops[i].hook =
			ops[i].hooknum == LBDK_NF_BR_PRE_ROUTING ? lbd_nf_hook_in : lbd_nf_hook_out;
		lbd_nf_ops[i].priv = (void *)ops[i].hook;
		lbd_nf_ops[i].pf = ops[i].pf;
		lbd_nf_ops[i].hooknum = ops[i].hooknum;
		lbd_nf_ops[i].priority = ops[i].priority;
	}
	ret = lbd_compat_register_hooks(lbd_nf_ops, n);
	lbd_nf_count = ret < 0 ? 0 : n;
	return ret;
}

/* Process context (init's unwind, fini). 4.4 waits here for hook calls running on other CPUs; current
 * kernels do not (lbdk_synchronize_net does). */
void lbdk_nf_unregister_hooks(const struct lbdk_hook_ops *ops, unsigned int n)
{
	(void)ops;
	if (lbd_nf_count == 0 || n != lbd_nf_count)
		return;
	lbd_compat_unregister_hooks(lbd_nf_ops, n);
	lbd_nf_count = 0;
}

/* Process context; sleeps. The hooks run under rcu_read_lock(), which synchronize_net() waits out. */
void lbdk_synchronize_net(void)
{
	synchronize_net();
}

/* ---- netlink --------------------------------------------------------------------------------------- */

/* Process context (init). */
struct sock *lbdk_netlink_kernel_create(int unit, void (*input)(struct sk_buff *skb))
{
	struct netlink_kernel_cfg cfg = {
		.groups = 0,
		.flags = 0,
		.input = input,
	};

	return netlink_kernel_create(&init_net, unit, &cfg);
}

void lbdk_netlink_kernel_release(struct sock *sk)
{
	netlink_kernel_release(sk);
}

const unsigned char *lbdk_skb_data(const struct sk_buff *skb)
{
	return skb->data;
}

unsigned int lbdk_skb_len(const struct sk_buff *skb)
{
	return skb->len;
}

int lbdk_netlink_capable_net_admin(const struct sk_buff *skb)
{
	return netlink_capable(skb, CAP_NET_ADMIN) ? 1 : 0;
}

unsigned int lbdk_netlink_sender_portid(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).portid;
}

/* Any context: never sleeps. */
struct sk_buff *lbdk_nlmsg_alloc_atomic(unsigned int size)
{
	return alloc_skb(size, GFP_ATOMIC);
}

void *lbdk_nlmsg_put(struct sk_buff *skb, unsigned int portid, unsigned int seq, int type,
		     int payload, int flags)
{
	return nlmsg_put(skb, portid, seq, type, payload, flags);
}

void lbdk_netlink_cb_kernel(struct sk_buff *skb)
{
	NETLINK_CB(skb).portid = 0;
	NETLINK_CB(skb).dst_group = 0;
}

/* Any context: MSG_DONTWAIT, so a full receiver drops the report instead of blocking the hook. */
int lbdk_netlink_unicast(struct sock *sk, struct sk_buff *skb, unsigned int portid)
{
	BUILD_BUG_ON(LBDK_ECONNREFUSED != ECONNREFUSED || LBDK_EAGAIN != EAGAIN);
	return netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
}

void lbdk_kfree_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

/* ---- packet sockets ---------------------------------------------------------------------------------- */

/* Process context; may sleep. */
int lbdk_packet_socket_create(unsigned short protocol_be, struct socket **res)
{
	return sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, protocol_be, res);
}

/* Process context; may sleep (flags 0). */
int lbdk_kernel_sendmsg(struct socket *sock, struct sockaddr_ll *addr, int addrlen, void *buf,
			lbdk_size_t len)
{
	struct msghdr msg = {
		.msg_name = addr,
		.msg_namelen = addrlen,
		.msg_flags = 0,
	};
	struct kvec vec = {
		.iov_base = buf,
		.iov_len = len,
	};

	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

void lbdk_sock_release(struct socket *sock)
{
	sock_release(sock);
}

/* Process context; may sleep (the allocation). */
const struct cred *lbdk_prepare_kernel_cred(void)
{
	return lbd_compat_kernel_cred();
}

/* Up to 6.13 override_creds() takes a reference of its own, which revert_creds() drops; from 6.14 neither
 * touches the count. The caller holds its own reference across both, which is right either way. */
const struct cred *lbdk_override_creds(const struct cred *c)
{
	return override_creds(c);
}

void lbdk_revert_creds(const struct cred *saved)
{
	revert_creds(saved);
}

void lbdk_put_cred(const struct cred *c)
{
	put_cred(c);
}

/* ---- time, log, synchronisation ---------------------------------------------------------------------- */

unsigned long lbdk_get_seconds(void)
{
	return lbd_compat_seconds();
}

void lbdk_printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

/*
 * The configuration's sequence lock. Writers are the control handler, in the sending task's context;
 * readers are the hooks (softirq, or a task with bottom halves off) and the control handler itself,
 * lock-free on any CPU.
 *
 * A seqlock_t: the count tied to the spinlock that orders two daemons' writes, taken with bottom halves
 * off, so a hook can never interrupt the writer on its own CPU and spin on a count that cannot move. On a
 * preemptible (PREEMPT_RT) kernel the spinlock sleeps and the writer may be preempted with the count odd:
 * there a reader that finds it odd takes the lock, waits for the writer (boosting it) instead of spinning,
 * and lockdep knows the write side is serialised by that lock. Nothing in the section sleeps. The same
 * four calls exist, with the same meaning, from 4.4 on.
 */
static DEFINE_SEQLOCK(lbd_cfg_lock);

void lbdk_cfg_write_begin(void)
{
	write_seqlock_bh(&lbd_cfg_lock);
}

void lbdk_cfg_write_end(void)
{
	write_sequnlock_bh(&lbd_cfg_lock);
}

unsigned int lbdk_cfg_read_begin(void)
{
	return read_seqbegin(&lbd_cfg_lock);
}

int lbdk_cfg_read_retry(unsigned int seq)
{
	return read_seqretry(&lbd_cfg_lock, seq) ? 1 : 0;
}

int lbdk_cmpxchg_ulong(unsigned long *p, unsigned long old_value, unsigned long new_value)
{
	return cmpxchg(p, old_value, new_value) == old_value;
}
