/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: what stands between a bridge hook and the module core: the filter that accepts, from the Ethernet
 * header alone, every frame that cannot be a probe, and the one view of the frame the core's hook gets.
 *
 * Both platforms run this same code at every hook call: the Linux glue (C, linux/lbd_services.c) and the
 * hosted kernel (C++, hosted/), so the tests and fuzzers on the hosted kernel go through the path the
 * kernel runs. Static inline, freestanding: no header of a kernel or a C library.
 *
 * The includer defines these first, for its own struct sk_buff and struct net_device (any hook context):
 *
 *   const unsigned char *lbd_frame_eth(const struct sk_buff *skb);
 *       the frame's Ethernet header. At a bridge hook its 14 bytes are always there and linear, and the
 *       frame's data (skb->len bytes) follows it.
 *   unsigned int lbd_frame_len(const struct sk_buff *skb);
 *       skb->len: the bytes after the 14-byte header.
 *   unsigned int lbd_frame_linear(const struct sk_buff *skb);
 *       how many of those can be read in place, right after the header (the linear data).
 *   int lbd_frame_copy(const struct sk_buff *skb, unsigned char *to, unsigned int n);
 *       copies the first n (<= skb->len) bytes after the header, wherever the buffer holds them (linear
 *       data, page fragments): 0, or non-zero when the buffer cannot give them.
 *   const char *lbd_frame_dev_name(const struct net_device *dev);
 *       a device's name, NULL for a NULL device.
 */
#ifndef LBD_FRAME_H
#define LBD_FRAME_H

#include "lbd_kernel.h"

#define LBD_FRAME_ETH_HLEN 14u
/* The filter compares EtherTypes as they lie in the frame, with constants in network order. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LBD_FRAME_NET16(x) ((unsigned short)((((x)&0xFFu) << 8) | ((x) >> 8)))
#else
#define LBD_FRAME_NET16(x) ((unsigned short)(x))
#endif
#define LBD_FRAME_ETH_P_LBD LBD_FRAME_NET16(0x9900u)
#define LBD_FRAME_ETH_P_8021Q LBD_FRAME_NET16(0x8100u)

/* A 16-bit field of the frame as it lies there, wherever it is aligned (the kernel's own Ethernet header is a
 * packed record for the same reason): one load where the CPU allows it, two byte loads otherwise. */
struct lbd_frame_u16 {
    unsigned short v;
} __attribute__((packed, may_alias));

static inline unsigned short lbd_frame_load16(const unsigned char *p) { return ((const struct lbd_frame_u16 *)p)->v; }

/*
 * Whether the core has to see the frame. The core accepts every frame whose EtherType, after at most one
 * 802.1Q tag, is not the probe's, whatever its configuration; that EtherType is read here, in place. The
 * header's 14 bytes are always linear at a bridge hook, so an untagged frame costs one load and compare;
 * a tagged one whose inner EtherType is not in the linear data goes to the core, which reads the view.
 */
static inline int lbd_frame_wanted(const struct sk_buff *skb)
{
    const unsigned char *pEth = lbd_frame_eth(skb);
    unsigned short type = lbd_frame_load16(pEth + 12);

    if (type == LBD_FRAME_ETH_P_LBD)
        return 1;
    if (type != LBD_FRAME_ETH_P_8021Q)
        return 0;
    if (lbd_frame_linear(skb) < 4)
        return 1;
    return lbd_frame_load16(pEth + 16) == LBD_FRAME_ETH_P_LBD;
}

/*
 * The frame's view, and the core's hook called with it as its priv argument. The view holds the frame's
 * first bytes up to LBDK_FRAME_MAX (never more than the frame has), in place when they are linear, copied
 * onto this stack otherwise. Out of line, so that the frames the filter accepts pay for none of this
 * (neither the stack buffer nor its initialisation).
 */
static __attribute__((__noinline__)) unsigned int lbd_frame_view_hook(lbdk_hookfn *hook, struct sk_buff *skb,
                                                                      const struct nf_hook_state *state,
                                                                      const struct net_device *dev)
{
    unsigned char copy[LBDK_FRAME_MAX];
    struct lbdk_frame frame;
    unsigned int len = lbd_frame_len(skb);

    if (len > LBDK_FRAME_MAX - LBD_FRAME_ETH_HLEN)
        len = LBDK_FRAME_MAX - LBD_FRAME_ETH_HLEN;
    frame.eth = lbd_frame_eth(skb);
    frame.len = len;
    frame.devName = lbd_frame_dev_name(dev);
    if (len > lbd_frame_linear(skb)) {
        __builtin_memcpy(copy, frame.eth, LBD_FRAME_ETH_HLEN);
        if (lbd_frame_copy(skb, copy + LBD_FRAME_ETH_HLEN, len) != 0)
            return LBDK_NF_ACCEPT;
        frame.eth = copy;
    }
    return hook(&frame, skb, state);
}

/*
 * One hook call: the filter, then, for a frame it lets through, the core's hook with the frame's view.
 * `dev` is the device the core judges the frame by: the receiving one at pre-routing, the sending one at
 * local-out and post-routing.
 */
static inline unsigned int lbd_frame_hook(lbdk_hookfn *hook, struct sk_buff *skb, const struct nf_hook_state *state,
                                          const struct net_device *dev)
{
    if (!lbd_frame_wanted(skb))
        return LBDK_NF_ACCEPT;
    return lbd_frame_view_hook(hook, skb, state, dev);
}

#endif /* LBD_FRAME_H */
