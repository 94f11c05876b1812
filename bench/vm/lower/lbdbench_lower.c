// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbdbench_lower: the least a module with lbd's three bridge hooks (pre-routing, local-out, post-routing)
 * can cost a frame that is not a probe: each hook reads the frame's EtherType, looking through one 802.1Q
 * tag as lbd must (the inner EtherType only where the linear data holds it), compares it with the probe's,
 * and does nothing else. Both loads are made without assuming an aligned Ethernet header (the kernel's
 * packed struct ethhdr, get_unaligned), as lbd's are. A frame of the probe's EtherType is counted, so that
 * the compare stays in the code, and accepted, so that foreign probe-type traffic crosses the bridge as
 * with lbd. Against lbdbench_noop (the same hooks, no load and no compare) it shows what looking at the
 * frame costs at all; against lbd, what lbd's hooks cost above that.
 */
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_vlan.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>
#include <asm/unaligned.h>

static unsigned long
	lower_probes; /* frames of the probe's EtherType seen (racy: a benchmark's count) */

static unsigned int lower_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const struct ethhdr *eth = eth_hdr(skb);
	__be16 proto = eth->h_proto;

	if (proto == htons(ETH_P_8021Q) && skb_headlen(skb) >= VLAN_HLEN)
		proto = get_unaligned((const __be16 *)((const u8 *)eth + ETH_HLEN + 2));
	if (proto == htons(0x9900))
		lower_probes++;
	return NF_ACCEPT;
}

static const struct nf_hook_ops lower_ops[] = {
	{.hook = lower_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_PRE_ROUTING, .priority = 0},
	{.hook = lower_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_LOCAL_OUT, .priority = 0},
	{.hook = lower_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_POST_ROUTING, .priority = 0},
};

static int __init lower_init(void)
{
	return nf_register_net_hooks(&init_net, lower_ops, ARRAY_SIZE(lower_ops));
}

static void __exit lower_exit(void)
{
	nf_unregister_net_hooks(&init_net, lower_ops, ARRAY_SIZE(lower_ops));
	pr_info("lbdbench_lower: %lu frames of the probe's EtherType\n", lower_probes);
}

module_init(lower_init);
module_exit(lower_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(
	"one EtherType load and compare per bridge hook, through one 802.1Q tag: the lower bound of the lbd benchmark");
