// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbdbench_noop: the kernel floor of the VM benchmark. Three bridge hooks at the points lbd uses
 * (pre-routing, local-out, post-routing) that accept every frame and do nothing else, so that a run with
 * this module loaded shows what netfilter itself costs per frame once a point has a hook, apart from what
 * lbd's hooks do.
 */
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <net/net_namespace.h>

static unsigned int noop_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	return NF_ACCEPT;
}

static const struct nf_hook_ops noop_ops[] = {
	{.hook = noop_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_PRE_ROUTING, .priority = 0},
	{.hook = noop_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_LOCAL_OUT, .priority = 0},
	{.hook = noop_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_POST_ROUTING, .priority = 0},
};

static int __init noop_init(void)
{
	return nf_register_net_hooks(&init_net, noop_ops, ARRAY_SIZE(noop_ops));
}

static void __exit noop_exit(void)
{
	nf_unregister_net_hooks(&init_net, noop_ops, ARRAY_SIZE(noop_ops));
}

module_init(noop_init);
module_exit(noop_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("do-nothing bridge hooks: the floor of the lbd benchmark");
