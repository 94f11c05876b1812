// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbdbench_lower: the least a module with lbd's three bridge hooks (pre-routing, local-out, post-routing)
 * can cost a frame that is not a probe: each hook loads the frame's EtherType and compares it with the
 * probe's, and does nothing else. A frame of the probe's EtherType is dropped, so that the compare stays in
 * the code; the benchmark sends none. Against lbdbench_noop (the same hooks, no load and no compare) it
 * shows what looking at the frame costs at all; against lbd, what lbd's hooks cost above that.
 */
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/if_ether.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>

static unsigned int lower_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return eth_hdr(skb)->h_proto == htons(0x9900) ? NF_DROP : NF_ACCEPT;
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
}

module_init(lower_init);
module_exit(lower_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(
	"one EtherType load and compare per bridge hook: the lower bound of the lbd benchmark");
