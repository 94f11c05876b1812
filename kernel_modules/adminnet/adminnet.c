// SPDX-License-Identifier: GPL-2.0-only
/*
 * adminnet (stand-in): the management VLAN, for kernels without the firmware's own module.
 *
 * The VLAN is the module parameter "vid" (0 = no management VLAN), settable at load
 * (insmod adminnet.ko vid=1) and at run time (echo 1 > /sys/module/adminnet/parameters/vid).
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/compiler.h>

#include "lbd_kernel.h"

static ushort vid;
module_param(vid, ushort, 0644);
MODULE_PARM_DESC(vid, "management VLAN ID, 0 = none");

/* Any context. A 16-bit store is atomic on every target, so a concurrent write gives old or new. */
unsigned short adminnet_get_vid(void)
{
	return READ_ONCE(vid);
}
EXPORT_SYMBOL(adminnet_get_vid);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("management VLAN (stand-in)");
