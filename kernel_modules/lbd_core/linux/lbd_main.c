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
#include <linux/stringify.h>

#include "lbd_kernel.h"

/* Both come from the build (Kbuild), from the same variables as the core's own unit. */
#if !defined(LBD_VERSION) || !defined(NETLINK_LBD_CAP)
#error "build lbd_main.c through Kbuild: LBD_VERSION and NETLINK_LBD_CAP are not defined"
#endif

/* Process context, at insmod. The core reports failure as -1 and has already logged why and undone
 * what it had registered; the loader wants an errno. */
static int __init lbd_module_init(void)
{
	return init() == 0 ? 0 : -EINVAL;
}

/* Process context, at rmmod: unregisters the hooks, waits for hook calls still running, and closes the
 * socket. */
static void __exit lbd_module_exit(void)
{
	fini();
}

module_init(lbd_module_init);
module_exit(lbd_module_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("loop-back detection on the bridge");
MODULE_SOFTDEP("pre: adminnet lanmux");
MODULE_VERSION(LBD_VERSION);
/* The control channel's unit, which the daemon must use too: "modinfo -F netlink_unit lbd". */
MODULE_INFO(netlink_unit, __stringify(NETLINK_LBD_CAP));
