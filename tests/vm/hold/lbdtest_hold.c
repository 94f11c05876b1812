// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbdtest_hold: a fixture of the VM tests, never part of a device. It holds the first report lbd makes
 * after this module is loaded: a kprobe on lbd's report allocation (lbdk_nlmsg_alloc_atomic) spins there
 * for hold_ms milliseconds, once, in the hook's own context. A test can then unload lbd while one of its
 * hooks is on its report path, every time. It logs "lbdtest_hold: holding a report" when it starts to
 * hold and "lbdtest_hold: released" when it lets the hook go on.
 */
#include <linux/module.h>
#include <linux/kprobes.h>
#include <linux/delay.h>
#include <linux/atomic.h>

static unsigned int hold_ms = 1000;
module_param(hold_ms, uint, 0444);
MODULE_PARM_DESC(hold_ms, "how long the first report is held, in milliseconds");

static atomic_t armed = ATOMIC_INIT(1);

/* Any context lbd reports from: packet receive, softirq. */
static int hold_pre(struct kprobe *p, struct pt_regs *regs)
{
	if (!atomic_xchg(&armed, 0))
		return 0;
	pr_info("lbdtest_hold: holding a report for %u ms\n", hold_ms);
	mdelay(hold_ms);
	pr_info("lbdtest_hold: released\n");
	return 0;
}

static struct kprobe hold_probe = {
	.symbol_name = "lbdk_nlmsg_alloc_atomic",
	.pre_handler = hold_pre,
};

static int __init hold_init(void)
{
	return register_kprobe(&hold_probe);
}

static void __exit hold_exit(void)
{
	unregister_kprobe(&hold_probe);
}

module_init(hold_init);
module_exit(hold_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test fixture: holds lbd's first report");
