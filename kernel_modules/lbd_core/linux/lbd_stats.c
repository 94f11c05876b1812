// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd: the module's counters (lbd_counters.h), kept per CPU and shown in /proc/net/stat/lbd of the initial
 * namespace, in the layout of the kernel's own files there (lnstat reads them): one line of counter names,
 * then one line per possible CPU with that CPU's counts in hexadecimal, in the same order. A reader sums
 * the lines for the module's totals. The file exists while the module is loaded; counts start at zero at
 * every load.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/cpumask.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <net/net_namespace.h>

#include "lbd_kernel.h"
#include "lbd_compat.h"
#include "lbd_stats.h"

struct lbd_counts {
	unsigned long v[LBD_CNT_NUM];
};

static DEFINE_PER_CPU(struct lbd_counts, lbd_counts);

static const char *const lbd_counter_names[LBD_CNT_NUM] = {
#define LBD_COUNTER_NAME(id, name) [LBD_CNT_##id] = name,
	LBD_COUNTERS(LBD_COUNTER_NAME)
#undef LBD_COUNTER_NAME
};

/* Any context: this CPU's own copy, one instruction on most architectures, never a lock. */
void lbdk_count(enum lbd_counter counter)
{
	this_cpu_inc(lbd_counts.v[counter]);
}

/* Process context (a read of the file). The counts of another CPU may move meanwhile: each is read once. */
static int lbd_stats_show(struct seq_file *seq, void *v)
{
	unsigned int c;
	int cpu;

	for (c = 0; c < LBD_CNT_NUM; c++)
		seq_printf(seq, "%s%s", c ? " " : "", lbd_counter_names[c]);
	seq_putc(seq, '\n');
	for_each_possible_cpu (cpu) {
		const struct lbd_counts *counts = per_cpu_ptr(&lbd_counts, cpu);

		for (c = 0; c < LBD_CNT_NUM; c++)
			seq_printf(seq, "%s%08lx", c ? " " : "", READ_ONCE(counts->v[c]));
		seq_putc(seq, '\n');
	}
	return 0;
}

static int lbd_stats_open(struct inode *inode, struct file *file)
{
	return single_open(file, lbd_stats_show, NULL);
}

static const lbd_compat_proc_ops lbd_stats_ops = LBD_COMPAT_PROC_OPS(lbd_stats_open);

/* Process context, at load: 0, or -ENOMEM. */
int lbd_stats_init(void)
{
	return proc_create("lbd", 0444, init_net.proc_net_stat, &lbd_stats_ops) ? 0 : -ENOMEM;
}

/* Process context, at unload; returns once no read of the file is running. */
void lbd_stats_exit(void)
{
	remove_proc_entry("lbd", init_net.proc_net_stat);
}
