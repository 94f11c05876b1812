/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * lbd: the module's own functions with C linkage.
 *
 * The platform calls init/fini (lbd_kernel.h), the control handler and the three hooks; the tests, fuzzers
 * and benchmarks also call the builders, the recognition predicate and the lookups directly.
 */
#ifndef LBD_MODULE_H
#define LBD_MODULE_H

#include "lbd_core.h"
#include "lbd_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface classes of the egress filter. */
enum { LBD_IF_TYPE_UNKNOWN = 0, LBD_IF_TYPE_WIRELESS = 1, LBD_IF_TYPE_MESH = 2, LBD_IF_TYPE_WIRED = 3 };

/* The control socket's input handler: called once per buffer a user task sends, in that task's context. */
void lbd_cap_nl_handle(struct sk_buff *pSkb);

/* The bridge hooks: pre-routing, local-out, post-routing. Packet-processing context, any CPU. */
unsigned int lbd_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);
unsigned int lbd_out_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);
unsigned int lbd_post_routing_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

/* The port whose record names ifName (its portIndex field), or LBD_NO_PORT. */
unsigned short lbd_find_port_index_by_name(const char *ifName);
int lbd_get_if_type(const char *pIntfName);

/* Probe frames for a slot (< LBD_PORT_NUM), from the module's state. */
void build_lbd_packet(LBD_PACKET *pPkt, unsigned short portIndex);
void build_lbd_vlan_packet(LBD_VLAN_PACKET *pPkt, unsigned short portIndex, unsigned short vlanid);
/* The slot of one of the module's own probes, or LBD_NO_PORT: pEthHdr is the frame's Ethernet header and
 * len the number of bytes after its first 14 that may be read in place. */
unsigned short lbd_match_own_probe(const unsigned char *pEthHdr, unsigned int len);

/* Sends the probes of one slot (< LBD_PORT_NUM); process context, may sleep. */
void send_lbd(unsigned short portIndex);
int send_one_lbd_pkt(struct socket *sock, struct sockaddr_ll *pAddr, void *pPkt, lbdk_size_t pktLen);

/* The loop report path, from packet-receive context. */
int need_send_to_user_and_update(LBD_PORTS *pPorts);
int lbd_send_message_to_user(char *data, unsigned int len, LBD_CAP_NL_MSG_TYPE msgType);

#ifdef __cplusplus
}
#endif

#endif /* LBD_MODULE_H */
