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

/*
 * The EtherType is read byte by byte, never as one 16-bit load. The kernel promises no alignment for the
 * Ethernet header at a bridge hook. Most drivers reserve NET_IP_ALIGN (2) bytes in front of it
 * (skb_reserve(skb, NET_IP_ALIGN), netdev_alloc_skb_ip_align()) so that the IP header behind it is 4-byte
 * aligned, which leaves the Ethernet header 2-byte aligned; a frame the device sends through a packet
 * socket starts after its LL_RESERVED_SPACE() reserve, a multiple of 16; the receive path's untagging
 * (skb_vlan_untag) moves the header by 4 bytes and keeps its alignment. But NET_IP_ALIGN is 0 on x86, and
 * a driver may hand the stack a frame wherever its hardware put it, odd addresses included. A 16-bit load
 * at an odd address traps on MIPS (the kernel then emulates it, at the cost of an exception) and would
 * need an alignment test in front of it; the kernel's own `struct ethhdr` is packed for the same reason,
 * so that on a CPU without unaligned loads its EtherType is read with two byte loads.
 *
 * The high byte alone sorts the frames:
 *
 *   0x99 1001 1001   the probe's 0x9900
 *   0x81 1000 0001   802.1Q's 0x8100
 *   mask 1110 0111   the two bits where they differ cleared: 0x81 after the mask for both (and for the
 *                    rare 0x89xx and 0x91xx, which the test behind it lets pass)
 *
 * so a frame of any other EtherType (IPv4 0x0800, ARP 0x0806, IPv6 0x86DD, 802.1ad 0x88A8, ...) costs one
 * byte load, one mask and one compare, as many instructions on MIPS as on x86.
 */
#define LBD_FRAME_TYPE_MASK 0xE7u /* the EtherType's high byte with 0x99 and 0x81 made alike */
#define LBD_FRAME_TYPE_MASKED 0x81u
#define LBD_FRAME_TYPE_LBD 0x99u   /* the high byte of 0x9900 */
#define LBD_FRAME_TYPE_8021Q 0x81u /* the high byte of 0x8100 */

/*
 * Whether the core has to see the frame. The core accepts every frame whose EtherType, after at most one
 * 802.1Q tag, is not the probe's, whatever its configuration; the filter reads that EtherType in place and
 * lets through every frame that may be of it, and a few rare others, which the core then accepts: any
 * EtherType 0x99xx, and any 0x81xx whose inner high byte is 0x99 (the low bytes are the core's to check,
 * which keeps the tagged path as short as a plain compare of the two 16-bit EtherTypes). The header's 14
 * bytes are always linear at a bridge hook, so an untagged frame costs the mask test above; a tagged one
 * whose inner EtherType is not in the linear data goes to the core, which reads the view.
 */
static inline int lbd_frame_wanted(const struct sk_buff *skb)
{
    const unsigned char *pEth = lbd_frame_eth(skb);
    unsigned char hi = pEth[12];

    if ((hi & LBD_FRAME_TYPE_MASK) != LBD_FRAME_TYPE_MASKED)
        return 0;
    if (hi != LBD_FRAME_TYPE_8021Q)
        return hi == LBD_FRAME_TYPE_LBD;
    if (lbd_frame_linear(skb) < 4)
        return 1;
    return pEth[16] == LBD_FRAME_TYPE_LBD;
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
