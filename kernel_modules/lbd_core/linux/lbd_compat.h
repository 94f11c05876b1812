/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: the kernel-version differences, all in one place.
 *
 * The target runs Linux 4.4; the VM and current devices run a current kernel. Only five things differ for
 * us: how the bridge hooks are registered (global lists on 4.4, per namespace since), whether struct
 * nf_hook_ops still carries its list head (4.4 only), the name of the wall-clock seconds call, where
 * init_task is declared, and the record of a /proc file's operations (file_operations before 5.6).
 *
 * Three more differ and need nothing here: 4.4's unregister waits for hook calls still running on other
 * CPUs and current kernels' does not, so the core waits itself, on every kernel (lbdk_synchronize_net);
 * override_creds() takes a reference of its own up to 6.13 and none from 6.14, so the core holds its own
 * until after revert_creds(); and a seqlock_t's readers wait on a preempted writer's lock on PREEMPT_RT
 * where they spin elsewhere, with the same calls since 4.4. docs/porting.md has the whole map.
 */
#ifndef LBD_COMPAT_H
#define LBD_COMPAT_H

#include <linux/version.h>
#include <linux/netfilter.h>
#include <linux/timekeeping.h>
#include <linux/cred.h>
#include <net/net_namespace.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 11, 0)
#include <linux/sched.h>
#else
#include <linux/sched/task.h>
#endif

/* The kernel's own credentials, as a fresh copy that the caller puts: init_task's, with every capability.
 * prepare_kernel_cred(NULL) means the same up to 6.1 and fails from 6.2 on; init_task works on all. */
static inline struct cred *lbd_compat_kernel_cred(void)
{
	return prepare_kernel_cred(&init_task);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 13, 0)
/* 4.4: struct nf_hook_ops { list, hook, dev, priv, pf, hooknum, priority }; one global set of hook lists.
 * The list head is the kernel's to fill; zero-initialised ops are what nf_register_hooks expects. */
static inline int lbd_compat_register_hooks(struct nf_hook_ops *ops, unsigned int n)
{
	return nf_register_hooks(ops, n);
}

static inline void lbd_compat_unregister_hooks(struct nf_hook_ops *ops, unsigned int n)
{
	nf_unregister_hooks(ops, n);
}

static inline unsigned long lbd_compat_seconds(void)
{
	return get_seconds();
}
#else
/* Current kernels: hooks belong to a namespace; the module lives in the initial one. */
static inline int lbd_compat_register_hooks(struct nf_hook_ops *ops, unsigned int n)
{
	return nf_register_net_hooks(&init_net, ops, n);
}

static inline void lbd_compat_unregister_hooks(struct nf_hook_ops *ops, unsigned int n)
{
	nf_unregister_net_hooks(&init_net, ops, n);
}

/* On 64-bit, ktime_get_real_seconds() reads the timekeeper's seconds with one plain load of a word, not
 * under the timekeeper's sequence count: the kernel means it so (a clock update or step racing with it gives
 * the second before or the one after, both right). KCSAN reports that load against the writer; data_race()
 * says the race is intended (data_race() came with 5.8; before, nothing checks). */
#ifndef data_race
#define data_race(expr) (expr)
#endif
static inline unsigned long lbd_compat_seconds(void)
{
	return (unsigned long)data_race(ktime_get_real_seconds());
}
#endif

/* A /proc file read through seq_file's single_open: struct file_operations before 5.6, struct proc_ops since. */
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/fs.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
typedef struct file_operations lbd_compat_proc_ops;
#define LBD_COMPAT_PROC_OPS(open_fn)                                                            \
	{                                                                                       \
		.owner = THIS_MODULE, .open = (open_fn), .read = seq_read, .llseek = seq_lseek, \
		.release = single_release,                                                      \
	}
#else
typedef struct proc_ops lbd_compat_proc_ops;
#define LBD_COMPAT_PROC_OPS(open_fn)                                                    \
	{                                                                               \
		.proc_open = (open_fn), .proc_read = seq_read, .proc_lseek = seq_lseek, \
		.proc_release = single_release,                                         \
	}
#endif

#endif /* LBD_COMPAT_H */
