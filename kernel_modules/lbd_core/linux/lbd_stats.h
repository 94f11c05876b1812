/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: /proc/net/stat/lbd, the file of the module's counters (lbd_stats.c), for the module's start and stop.
 */
#ifndef LBD_STATS_H
#define LBD_STATS_H

int lbd_stats_init(void);
void lbd_stats_exit(void);

#endif /* LBD_STATS_H */
