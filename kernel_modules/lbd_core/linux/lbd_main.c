// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd: the module object. Load and unload run the core's init() and fini(); everything else the module
 * does starts from the hooks and the control socket those register.
 *
 * The core calls lanmux_getPvid, lanmux_getTaggedVlan and adminnet_get_vid, so modpost records both
 * sibling modules in the module's depends field and the loader refuses lbd until they are loaded. The
 * order of that field is the linker's symbol order; the order in which modprobe loads the siblings,
 * adminnet then lanmux, is the soft dependency below.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/moduleparam.h>
#include <linux/stringify.h>

#include "lbd_kernel.h"
#include "lbd_stats.h"

/* Both come from the build (Kbuild), from the same variables as the core's own unit. */
#if !defined(LBD_VERSION) || !defined(NETLINK_LBD_CAP)
#error "build lbd_main.c through Kbuild: LBD_VERSION and NETLINK_LBD_CAP are not defined"
#endif

/* The control channel's unit: the build's unless the loader is given another ("modprobe lbd
 * netlink_unit=N", or an options line in modprobe.d). Read once, by init(). */
static int lbd_netlink_unit = NETLINK_LBD_CAP;
module_param_named(netlink_unit, lbd_netlink_unit, int, 0444);
MODULE_PARM_DESC(netlink_unit,
		 "netlink unit of the control channel (default " __stringify(NETLINK_LBD_CAP) ")");

int lbdk_netlink_unit(void)
{
	return lbd_netlink_unit;
}

/* Process context, at insmod. The counters' file first, so that it shows every count from the first
 * frame on. The core reports failure as -1 and has already logged why and undone what it had registered;
 * the loader wants an errno. */
static int __init lbd_module_init(void)
{
	int err = lbd_stats_init();

	if (err)
		return err;
	if (init() != 0) {
		lbd_stats_exit();
		return -EINVAL;
	}
	return 0;
}

/* Process context, at rmmod: unregisters the hooks, waits for hook calls still running, and closes the
 * socket; then the counters' file goes. */
static void __exit lbd_module_exit(void)
{
	fini();
	lbd_stats_exit();
}

module_init(lbd_module_init);
module_exit(lbd_module_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("loop-back detection on the bridge");
MODULE_SOFTDEP("pre: adminnet lanmux");
MODULE_VERSION(LBD_VERSION);
/* The unit the module was built for, which the daemon must use too unless the module is loaded with another
 * (netlink_unit above): "modinfo -F netlink_unit lbd". */
MODULE_INFO(netlink_unit, __stringify(NETLINK_LBD_CAP));
