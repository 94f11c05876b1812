// SPDX-License-Identifier: GPL-2.0-only
/*
 * lanmux (stand-in): per-port VLAN membership, for kernels without the firmware's own module.
 *
 * The membership is the module parameter "vlans": entries separated by blanks (or ';'), one per
 * interface:
 *
 *     IFNAME=PVID[/VID,VID,...]        e.g.  "lan2=10/20,30 lan3=0/40 lan4=/7"
 *
 * PVID 0 (or empty) means the port has none. Writing the parameter replaces the whole list, at load
 * (insmod lanmux.ko vlans=...) or at run time (echo ... > /sys/module/lanmux/parameters/vlans); an empty
 * string clears it. An interface in no entry has no PVID and no tagged VLANs. Up to LANMUX_MAX_TAGGED
 * tagged VLANs are kept per entry (more than the 8 a caller has room for, so that limit is exercised).
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/spinlock.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include "lbd_core.h"
#include "lbd_kernel.h"

#define LANMUX_MAX_PORTS 16
#define LANMUX_MAX_TAGGED 16

struct lanmux_port {
	char name[LBD_IFNAMSIZ + 1];
	unsigned short pvid;
	unsigned int ntagged;
	unsigned short tagged[LANMUX_MAX_TAGGED];
};

static DEFINE_SPINLOCK(lanmux_lock);
static struct lanmux_port lanmux_ports[LANMUX_MAX_PORTS];
static unsigned int lanmux_nports;

/* Parses one "IFNAME=PVID[/VID,...]" word into *p. */
static int lanmux_parse_entry(char *word, struct lanmux_port *p)
{
	char *eq = strchr(word, '=');
	char *slash, *list, *vid;

	memset(p, 0, sizeof(*p));
	if (!eq || eq == word || eq - word > LBD_IFNAMSIZ)
		return -EINVAL;
	memcpy(p->name, word, eq - word);
	slash = strchr(eq + 1, '/');
	if (slash)
		*slash = '\0';
	if (eq[1] != '\0' && kstrtou16(eq + 1, 0, &p->pvid))
		return -EINVAL;
	if (!slash)
		return 0;
	list = slash + 1;
	while ((vid = strsep(&list, ",")) != NULL) {
		if (*vid == '\0')
			continue;
		if (p->ntagged == LANMUX_MAX_TAGGED || kstrtou16(vid, 0, &p->tagged[p->ntagged]))
			return -EINVAL;
		p->ntagged++;
	}
	return 0;
}

/* Process context (sysfs write or load). Parses into a copy, then swaps it in whole. */
static int lanmux_set_vlans(const char *val, const struct kernel_param *kp)
{
	static struct lanmux_port parsed[LANMUX_MAX_PORTS];
	static DEFINE_MUTEX(parse_mutex);
	char *buf, *cur, *word;
	unsigned int n = 0;
	int ret = 0;

	buf = kstrdup(val, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	mutex_lock(&parse_mutex);
	cur = strim(buf);
	while ((word = strsep(&cur, " \t\n;")) != NULL) {
		if (*word == '\0')
			continue;
		if (n == LANMUX_MAX_PORTS) {
			ret = -ENOSPC;
			break;
		}
		ret = lanmux_parse_entry(word, &parsed[n]);
		if (ret)
			break;
		n++;
	}
	if (!ret) {
		spin_lock_bh(&lanmux_lock);
		memcpy(lanmux_ports, parsed, sizeof(parsed[0]) * n);
		lanmux_nports = n;
		spin_unlock_bh(&lanmux_lock);
	}
	mutex_unlock(&parse_mutex);
	kfree(buf);
	return ret;
}

static int lanmux_get_vlans(char *buffer, const struct kernel_param *kp)
{
	unsigned int i, j;
	int len = 0;

	spin_lock_bh(&lanmux_lock);
	for (i = 0; i < lanmux_nports; i++) {
		const struct lanmux_port *p = &lanmux_ports[i];

		len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%s=%u", i ? " " : "", p->name,
				 p->pvid);
		for (j = 0; j < p->ntagged; j++)
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%c%u", j ? ',' : '/',
					 p->tagged[j]);
	}
	spin_unlock_bh(&lanmux_lock);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops lanmux_vlans_ops = {
	.set = lanmux_set_vlans,
	.get = lanmux_get_vlans,
};
module_param_cb(vlans, &lanmux_vlans_ops, NULL, 0644);
MODULE_PARM_DESC(vlans, "per-interface VLANs: IFNAME=PVID[/VID,...] ...");

/* Called with lanmux_lock held. `port` starts with a name of up to 16 bytes. */
static const struct lanmux_port *lanmux_find(const void *port)
{
	unsigned int i;

	for (i = 0; i < lanmux_nports; i++)
		if (strncmp(lanmux_ports[i].name, port, LBD_IFNAMSIZ) == 0)
			return &lanmux_ports[i];
	return NULL;
}

/* Any context. */
unsigned short lanmux_getPvid(void *port)
{
	const struct lanmux_port *p;
	unsigned short pvid = 0;

	if (!port)
		return 0;
	spin_lock_bh(&lanmux_lock);
	p = lanmux_find(port);
	if (p)
		pvid = p->pvid;
	spin_unlock_bh(&lanmux_lock);
	return pvid;
}
EXPORT_SYMBOL(lanmux_getPvid);

/* Any context. The caller's list has room for LBD_TAGGED_VLAN_MAX entries and says so nowhere else:
 * never write more. */
int lanmux_getTaggedVlan(void *port, unsigned short *vlanList)
{
	const struct lanmux_port *p;
	unsigned int i, n = 0;

	if (!port || !vlanList)
		return 0;
	spin_lock_bh(&lanmux_lock);
	p = lanmux_find(port);
	if (p) {
		n = min_t(unsigned int, p->ntagged, LBD_TAGGED_VLAN_MAX);
		for (i = 0; i < n; i++)
			vlanList[i] = p->tagged[i];
	}
	spin_unlock_bh(&lanmux_lock);
	return n;
}
EXPORT_SYMBOL(lanmux_getTaggedVlan);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("per-port VLAN membership (stand-in)");
