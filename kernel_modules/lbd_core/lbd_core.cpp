// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd: loop-back detection, the kernel half.
 *
 * The daemon configures the module over netlink and asks it to send probes out of one port; the module
 * watches the bridge for its own probes coming back in through a port, reports the pair to the daemon at
 * most once per interval, and keeps its probes off the wrong ports and off plain wireless links.
 *
 * Freestanding C++: no exceptions, no RTTI, no heap, no global constructors, no runtime. Everything the
 * kernel provides is reached through lbd_kernel.h.
 *
 * Sharing. The control handler (process context) writes the configuration; the hooks (packet context, any
 * CPU) read it. Every write goes through lbd_cfg_write()/lbd_cfg_write_word(), inside the sequence-counted
 * write section of lbd_kernel.h; every hook reads what it needs inside a read_begin/read_retry loop, so no
 * hook ever acts on a port table, MAC or mesh name that is half replaced. Single bytes and words of the
 * configuration are loaded and stored as relaxed atomics (plain loads and stores on every target, and
 * race-free as far as the compiler and ThreadSanitizer are concerned).
 */
#include "lbd_core.h"
#include "lbd_kernel.h"
#include "lbd_module.h"

/* The kernel's packet address (linux/if_packet.h), laid out here because the core includes no kernel
 * header. The services pass it through to kernel_sendmsg unchanged. */
struct sockaddr_ll {
    unsigned short sll_family;
    unsigned short sll_protocol; /* network order */
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};
static_assert(sizeof(struct sockaddr_ll) == 20, "sockaddr_ll is 20 bytes");

namespace {

constexpr unsigned short kAfPacket = 17;
constexpr unsigned int kNlmsgHdrLen = LBD_NLMSG_HDRLEN;
static_assert(LBD_CNT_PROBE_SEEN_4 - LBD_CNT_PROBE_SEEN_0 + 1 == LBD_PORT_NUM, "one probe_seen counter per slot");

/* One logging helper: the module's line format, with the reporting function and its source line. */
#define LBD_ERROR(fmt, ...) lbdk_printk("<lbd_core>[error]%s(): %d  -> " fmt "\r\n", __func__, __LINE__, ##__VA_ARGS__)

}  // namespace

/* ---- module state ------------------------------------------------------------------------------------- */
/* All of it zero at load, gone at unload. Written only by the control handler, except l_timestamp (the
 * ingress hook) and l_lbd_cap_nlfd (init/fini). */

alignas(4) static LBD_PKT_INFO l_pktInfo[LBD_PORT_NUM];
static unsigned char l_ourMac[LBD_MAC_LEN];
static int l_lbdEnable;
static unsigned int l_lbdUserPid;
static LDB_MESH_IFNAME g_mesh_ifname;
static unsigned long l_timestamp[LBD_PORT_NUM][LBD_PORT_NUM];
static struct sock *l_lbd_cap_nlfd;

static const struct lbdk_hook_ops l_lbd_nfhook_ops[] = {
    {lbd_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, 0},
    {lbd_out_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_LOCAL_OUT, 0},
    {lbd_post_routing_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_POST_ROUTING, 0},
};
constexpr unsigned int kHookCount = sizeof(l_lbd_nfhook_ops) / sizeof(l_lbd_nfhook_ops[0]);
static_assert(kHookCount == 3, "three bridge hooks");

/* ---- the configuration: the one place it is written, and its readers' loads ---------------------------- */

namespace {

/* Replaces n bytes of the configuration. Process context; writers are serialised by the section. */
void lbd_cfg_write(void *pDst, const void *pSrc, lbdk_size_t n)
{
    unsigned char *pTo = static_cast<unsigned char *>(pDst);
    const unsigned char *pFrom = static_cast<const unsigned char *>(pSrc);

    lbdk_cfg_write_begin();
    for (lbdk_size_t i = 0; i < n; i++)
        __atomic_store_n(&pTo[i], pFrom[i], __ATOMIC_RELAXED);
    lbdk_cfg_write_end();
}

/* Replaces one word (the enable flag, the peer id) with a single store, so that a hook reading it outside
 * a read section sees the old or the new value, never a mix. */
template <typename T> void lbd_cfg_write_word(T *pDst, T value)
{
    lbdk_cfg_write_begin();
    __atomic_store_n(pDst, value, __ATOMIC_RELAXED);
    lbdk_cfg_write_end();
}

/* Every load of the shared state (the configuration, the stamps, the control socket) is one of these. */
template <typename T> inline T lbd_relaxed_load(const T *p)
{
#ifdef LBD_LOAD_POINTS
    if (__atomic_load_n(&lbdk_hosted_load_points, __ATOMIC_RELAXED))
        lbdk_hosted_before_load();
#endif
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* A 16-bit field of the table, in host order. */
inline unsigned short lbd_cfg_load16(const unsigned short *p)
{
    const unsigned char *pByte = reinterpret_cast<const unsigned char *>(p);
    unsigned char bytes[2] = {lbd_relaxed_load(&pByte[0]), lbd_relaxed_load(&pByte[1])};
    unsigned short v;
    __builtin_memcpy(&v, bytes, sizeof(v));
    return v;
}

/* n bytes of the configuration equal the given bytes. */
inline bool lbd_cfg_equal(const unsigned char *pCfg, const unsigned char *pBytes, lbdk_size_t n)
{
    for (lbdk_size_t i = 0; i < n; i++)
        if (lbd_relaxed_load(&pCfg[i]) != pBytes[i])
            return false;
    return true;
}

/* strncmp(name, cfgName, LBD_IFNAMSIZ) == 0, with cfgName in the configuration. */
inline bool lbd_cfg_name_equal(const char *pName, const char *pCfgName)
{
    for (int i = 0; i < LBD_IFNAMSIZ; i++) {
        char c = lbd_relaxed_load(&pCfgName[i]);
        if (c != pName[i])
            return false;
        if (c == '\0')
            return true;
    }
    return true;
}

/* ---- probe frames: the parts that need only the frame ---------------------------------------------------- */

/* The EtherType after at most one 802.1Q tag, and the header's length in *pHdrLen; 0 when the frame does not
 * hold the inner EtherType. len counts the bytes after the first 14. */
inline unsigned short lbd_frame_ethertype(const unsigned char *pEthHdr, unsigned int len, unsigned int *pHdrLen)
{
    unsigned short type = lbd_get_be16(pEthHdr + 12);

    *pHdrLen = LBD_ETH_HLEN;
    if (type != LBD_ETH_P_8021Q)
        return type;
    if (len < LBD_VLAN_ETH_HLEN - LBD_ETH_HLEN)
        return 0;
    *pHdrLen = LBD_VLAN_ETH_HLEN;
    return lbd_get_be16(pEthHdr + 16);
}

/* Whether the frame is of the probe's EtherType, after at most one tag. */
inline bool lbd_probe_type(const unsigned char *pEthHdr, unsigned int len)
{
    unsigned int hdrLen;

    return pEthHdr && lbd_frame_ethertype(pEthHdr, len, &hdrLen) == ETH_P_LBD;
}

/* The probe payload of a frame of the probe EtherType that holds the whole payload; NULL otherwise. */
inline const unsigned char *lbd_probe_payload(const unsigned char *pEthHdr, unsigned int len)
{
    unsigned int hdrLen;

    if (!pEthHdr || lbd_frame_ethertype(pEthHdr, len, &hdrLen) != ETH_P_LBD)
        return nullptr;
    if (len < hdrLen - LBD_ETH_HLEN + sizeof(LBD_PACKET_DATA))
        return nullptr;
    return pEthHdr + hdrLen;
}

/* The part of recognition that reads the configuration: the source is the device MAC, the slot is valid and
 * the token is the slot's. Call inside a read section. */
inline unsigned short lbd_match_payload(const unsigned char *pEthHdr, const unsigned char *pLbdData)
{
    if (!lbd_cfg_equal(l_ourMac, pEthHdr + LBD_MAC_LEN, LBD_MAC_LEN))
        return LBD_NO_PORT;
    unsigned short slot = lbd_get_be16(pLbdData + __builtin_offsetof(LBD_PACKET_DATA, index));
    if (slot >= LBD_PORT_NUM)
        return LBD_NO_PORT;
    if (!lbd_cfg_equal(l_pktInfo[slot].hmac, pLbdData + __builtin_offsetof(LBD_PACKET_DATA, hmac), LBD_HMAC_LEN))
        return LBD_NO_PORT;
    return slot;
}

/* Fills the addresses and the payload of a probe for a slot from the configuration. */
void lbd_fill_probe(unsigned char *pDa, unsigned char *pSa, LBD_PACKET_DATA *pLbdData, unsigned short portIndex)
{
    __builtin_memset(pDa, 0xFF, LBD_MAC_LEN);
    unsigned int seq;
    do {
        seq = lbdk_cfg_read_begin();
        for (int i = 0; i < LBD_MAC_LEN; i++) {
            pSa[i] = lbd_relaxed_load(&l_ourMac[i]);
            pLbdData->devMac[i] = pSa[i];
        }
        for (int i = 0; i < LBD_HMAC_LEN; i++)
            pLbdData->hmac[i] = lbd_relaxed_load(&l_pktInfo[portIndex].hmac[i]);
    } while (lbdk_cfg_read_retry(seq));
    lbd_put_be16(&pLbdData->index, portIndex);
}

}  // namespace

/* ---- lookups -------------------------------------------------------------------------------------------- */

/* Callers that may race with the control handler call this inside a read section. */
extern "C" unsigned short lbd_find_port_index_by_name(const char *ifName)
{
    if (!ifName)
        return LBD_NO_PORT;
    for (int slot = 0; slot < LBD_PORT_NUM; slot++)
        if (lbd_cfg_name_equal(ifName, l_pktInfo[slot].ifname))
            return lbd_cfg_load16(&l_pktInfo[slot].portIndex);
    return LBD_NO_PORT;
}

/* Only "plain wireless or not" decides a verdict. Call inside a read section. */
extern "C" int lbd_get_if_type(const char *pIntfName)
{
    if (!pIntfName)
        return LBD_IF_TYPE_UNKNOWN;
    if (pIntfName[0] == 'r')
        return lbd_cfg_name_equal(pIntfName, g_mesh_ifname.meshApName) ? LBD_IF_TYPE_MESH : LBD_IF_TYPE_WIRELESS;
    return lbd_cfg_name_equal(pIntfName, g_mesh_ifname.meshStaName) ? LBD_IF_TYPE_MESH : LBD_IF_TYPE_WIRED;
}

/* ---- probe frames ---------------------------------------------------------------------------------------- */

extern "C" void build_lbd_packet(LBD_PACKET *pPkt, unsigned short portIndex)
{
    if (!pPkt)
        return;
    __builtin_memset(pPkt, 0, sizeof(*pPkt));
    lbd_put_be16(&pPkt->type, ETH_P_LBD);
    lbd_fill_probe(pPkt->da, pPkt->sa, &pPkt->lbdData, portIndex);
}

extern "C" void build_lbd_vlan_packet(LBD_VLAN_PACKET *pPkt, unsigned short portIndex, unsigned short vlanid)
{
    if (!pPkt)
        return;
    __builtin_memset(pPkt, 0, sizeof(*pPkt));
    lbd_put_be16(&pPkt->vlan_proto, LBD_ETH_P_8021Q);
    lbd_put_be16(&pPkt->vlan_tci, static_cast<unsigned short>(vlanid & 0x0FFF));
    lbd_put_be16(&pPkt->vlan_encapsulated_proto, ETH_P_LBD);
    lbd_fill_probe(pPkt->da, pPkt->sa, &pPkt->lbdData, portIndex);
}

/* Reads the configuration; call inside a read section. */
extern "C" unsigned short lbd_match_own_probe(const unsigned char *pEthHdr, unsigned int len)
{
    const unsigned char *pLbdData = lbd_probe_payload(pEthHdr, len);

    return pLbdData ? lbd_match_payload(pEthHdr, pLbdData) : LBD_NO_PORT;
}

/* ---- sending probes -------------------------------------------------------------------------------------- */

/* Process context; may sleep in the send. */
extern "C" int send_one_lbd_pkt(struct socket *sock, struct sockaddr_ll *pAddr, void *pPkt, lbdk_size_t pktLen)
{
    if (!sock || !pAddr || !pPkt || pktLen == 0)
        return -1;
    int ret = lbdk_kernel_sendmsg(sock, pAddr, sizeof(*pAddr), pPkt, pktLen);
    if (ret >= 0 && static_cast<lbdk_size_t>(ret) == pktLen) {
        lbdk_count(LBD_CNT_PROBE_SENT);
        return 0;
    }
    lbdk_count(LBD_CNT_PROBE_SEND_FAILED);
    LBD_ERROR("send lbd packet failed, ret is %d", ret);
    return -1;
}

namespace {

void lbd_send_tagged(struct socket *sock, struct sockaddr_ll *pAddr, LBD_VLAN_PACKET *pPkt, unsigned short portIndex,
                     unsigned short vlanid)
{
    build_lbd_vlan_packet(pPkt, portIndex, vlanid);
    lbd_put_be16(&pAddr->sll_protocol, LBD_ETH_P_8021Q);
    send_one_lbd_pkt(sock, pAddr, pPkt, sizeof(*pPkt));
}

}  // namespace

/* Process context (the control handler's); may sleep. Sends whether or not detection is enabled. */
extern "C" void send_lbd(unsigned short portIndex)
{
    struct socket *sock = nullptr;
    unsigned short protocol;

    lbd_put_be16(&protocol, ETH_P_LBD);
    /* A packet socket needs CAP_NET_RAW of whoever creates it, and the sender needs only CAP_NET_ADMIN: the
     * module's own socket is created with the kernel's credentials, not with the sender's.
     * override_creds() takes a reference of its own on some kernels and none on others (from 6.14): ours is
     * what keeps the kernel's credentials alive while the task runs on them, and goes only after the revert. */
    const struct cred *pKernelCreds = lbdk_prepare_kernel_cred();
    int err = 1; /* no socket without the kernel's credentials */
    if (pKernelCreds) {
        const struct cred *pSenderCreds = lbdk_override_creds(pKernelCreds);
        err = lbdk_packet_socket_create(protocol, &sock);
        lbdk_revert_creds(pSenderCreds);
        lbdk_put_cred(pKernelCreds);
    }
    if (err != 0) {
        lbdk_count(LBD_CNT_PROBE_SEND_FAILED);
        LBD_ERROR("socket create failed");
        return;
    }

    /* lanmux reads the record's name to find the port's VLANs; it gets a consistent copy of the record, so a
     * table the daemon is replacing meanwhile can never hand it a name made of two. */
    LBD_PKT_INFO port;
    unsigned char *pPortBytes = reinterpret_cast<unsigned char *>(&port);
    const unsigned char *pCfgBytes = reinterpret_cast<const unsigned char *>(&l_pktInfo[portIndex]);
    unsigned int seq;
    do {
        seq = lbdk_cfg_read_begin();
        for (unsigned int i = 0; i < sizeof(port); i++)
            pPortBytes[i] = lbd_relaxed_load(&pCfgBytes[i]);
    } while (lbdk_cfg_read_retry(seq));
    LBD_PKT_INFO *pPort = &port;

    struct sockaddr_ll addr;
    __builtin_memset(&addr, 0, sizeof(addr));
    addr.sll_family = kAfPacket;
    addr.sll_ifindex = port.ifindex;

    LBD_VLAN_PACKET vlanPkt;
    unsigned short pvid = lanmux_getPvid(pPort);
    if (pvid == 0) {
        LBD_PACKET pkt;
        build_lbd_packet(&pkt, portIndex);
        lbd_put_be16(&addr.sll_protocol, ETH_P_LBD);
        send_one_lbd_pkt(sock, &addr, &pkt, sizeof(pkt));

        unsigned short mgmtVid = adminnet_get_vid();
        if (mgmtVid != 0)
            lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, mgmtVid);
    } else {
        lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, pvid);
    }

    /* lanmux gets no capacity: the list has room for LBD_TAGGED_VLAN_MAX, and no more is ever read. */
    unsigned short vlanList[LBD_TAGGED_VLAN_MAX] = {};
    int count = lanmux_getTaggedVlan(pPort, vlanList);
    if (count > LBD_TAGGED_VLAN_MAX)
        count = LBD_TAGGED_VLAN_MAX;
    for (int i = 0; i < count; i++)
        lbd_send_tagged(sock, &addr, &vlanPkt, portIndex, vlanList[i]);

    lbdk_sock_release(sock);
}

/* ---- the control handler ----------------------------------------------------------------------------------- */

namespace {

/* Payload bytes each daemon-to-module type needs; 0 for none. */
constexpr unsigned int lbd_payload_len(unsigned int type)
{
    switch (type) {
    case LBD_NL_MSG_TYPE_SET_AP_MAC: return LBD_MAC_LEN;
    case LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO: return sizeof(l_pktInfo);
    case LBD_NL_MSG_TYPE_SEND_PKT: return sizeof(unsigned short);
    case LBD_NL_MSG_TYPE_ENABLE_LBD: return sizeof(int);
    case LBD_NL_MSG_TYPE_SET_MESH_IFNAME: return sizeof(LDB_MESH_IFNAME);
    default: return 0;
    }
}

/* Copies one name of at most 15 characters, stopping after a NUL; the rest of pDst stays NUL. */
void lbd_copy_ifname(char *pDst, const unsigned char *pSrc)
{
    for (int i = 0; i < LBD_IFNAMSIZ - 1 && pSrc[i] != '\0'; i++)
        pDst[i] = static_cast<char>(pSrc[i]);
}

}  // namespace

/* Called by the netlink layer once per buffer, in the sending task's context; may sleep (send_lbd). Only the
 * buffer's first message is processed. Nothing is ever answered. */
extern "C" void lbd_cap_nl_handle(struct sk_buff *pSkb)
{
    if (!pSkb) {
        LBD_ERROR("pSkb is null");
        return;
    }
    if (!lbdk_netlink_capable_net_admin(pSkb)) {
        lbdk_count(LBD_CNT_CTL_NO_CAP);
        return;
    }

    unsigned int skbLen = lbdk_skb_len(pSkb);
    if (skbLen < kNlmsgHdrLen) {
        lbdk_count(LBD_CNT_CTL_BAD_LEN);
        return;
    }

    /* The header, host order: nlmsg_len, nlmsg_type, nlmsg_flags, nlmsg_seq, nlmsg_pid. */
    const unsigned char *pData = lbdk_skb_data(pSkb);
    unsigned int nlmsgLen, nlmsgPid;
    unsigned short nlmsgType;
    __builtin_memcpy(&nlmsgLen, pData + 0, sizeof(nlmsgLen));
    __builtin_memcpy(&nlmsgType, pData + 4, sizeof(nlmsgType));
    __builtin_memcpy(&nlmsgPid, pData + 12, sizeof(nlmsgPid));
    if (nlmsgLen < kNlmsgHdrLen || nlmsgLen > skbLen) {
        lbdk_count(LBD_CNT_CTL_BAD_LEN);
        return;
    }

    const unsigned char *pPayload = pData + kNlmsgHdrLen;
    unsigned int payloadLen = nlmsgLen - kNlmsgHdrLen;
    if (payloadLen < lbd_payload_len(nlmsgType)) {
        lbdk_count(LBD_CNT_CTL_SHORT_PAYLOAD);
        LBD_ERROR("error nl msg len(%d) for type(%d)", static_cast<int>(nlmsgLen), nlmsgType);
        return;
    }

    switch (nlmsgType) {
    case LBD_NL_MSG_TYPE_SET_UP: {
        /* A socket registers itself: a non-zero id that is not the sender's own would redirect reports. */
        unsigned int senderPid = lbdk_netlink_sender_portid(pSkb);
        if (nlmsgPid != 0 && nlmsgPid != senderPid) {
            lbdk_count(LBD_CNT_CTL_BAD_PID);
            LBD_ERROR("error user pid(%d), not the sender's port id(%d)", static_cast<int>(nlmsgPid),
                      static_cast<int>(senderPid));
            break;
        }
        lbd_cfg_write_word(&l_lbdUserPid, nlmsgPid);
        if (nlmsgPid == 0)
            LBD_ERROR("error user pid(%d)", static_cast<int>(nlmsgPid));
        break;
    }
    case LBD_NL_MSG_TYPE_SET_AP_MAC: lbd_cfg_write(l_ourMac, pPayload, sizeof(l_ourMac)); break;
    case LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO: lbd_cfg_write(l_pktInfo, pPayload, sizeof(l_pktInfo)); break;
    case LBD_NL_MSG_TYPE_SEND_PKT: {
        unsigned short slot;
        __builtin_memcpy(&slot, pPayload, sizeof(slot));
        if (slot >= LBD_PORT_NUM) {
            lbdk_count(LBD_CNT_CTL_BAD_SLOT);
            LBD_ERROR("portIndex:%d", slot);
        } else {
            send_lbd(slot);
        }
        break;
    }
    case LBD_NL_MSG_TYPE_ENABLE_LBD: {
        int enable;
        __builtin_memcpy(&enable, pPayload, sizeof(enable));
        lbd_cfg_write_word(&l_lbdEnable, enable);
        break;
    }
    case LBD_NL_MSG_TYPE_SET_MESH_IFNAME: {
        LDB_MESH_IFNAME mesh;
        __builtin_memset(&mesh, 0, sizeof(mesh));
        lbd_copy_ifname(mesh.meshApName, pPayload);
        lbd_copy_ifname(mesh.meshStaName, pPayload + LBD_IFNAMSIZ);
        lbd_cfg_write(&g_mesh_ifname, &mesh, sizeof(mesh));
        break;
    }
    default: /* LBD_NL_MSG_TYPE_LOOP_INFO, and every value from LBD_NL_MSG_TYPE_CNT on */
        lbdk_count(LBD_CNT_CTL_BAD_TYPE);
        LBD_ERROR("error nl msg type(%d)", nlmsgType);
        break;
    }
}

/* ---- loop reports -------------------------------------------------------------------------------------- */

/* Packet-receive context, any CPU: never sleeps. */
extern "C" int lbd_send_message_to_user(char *data, unsigned int len, LBD_CAP_NL_MSG_TYPE msgType)
{
    unsigned int userPid = lbd_relaxed_load(&l_lbdUserPid);
    if (userPid == 0) {
        lbdk_count(LBD_CNT_REPORT_LOST_NO_DAEMON);
        LBD_ERROR("l_lbdUserPid not init.");
        return -1;
    }

    /* Set before any report can be asked for and kept until no hook runs (fini); checked all the same. */
    struct sock *pNlfd = lbd_relaxed_load(&l_lbd_cap_nlfd);
    if (!pNlfd)
        return -1;

    unsigned int msgSize = (kNlmsgHdrLen + len + 3u) & ~3u;
    struct sk_buff *pSkb = lbdk_nlmsg_alloc_atomic(msgSize);
    if (!pSkb) {
        lbdk_count(LBD_CNT_REPORT_LOST_OTHER);
        LBD_ERROR("pSkb is NULL.");
        return -1;
    }
    unsigned char *pNlh = static_cast<unsigned char *>(lbdk_nlmsg_put(pSkb, 0, 0, msgType, static_cast<int>(len), 0));
    if (!pNlh) {
        lbdk_count(LBD_CNT_REPORT_LOST_OTHER);
        lbdk_kfree_skb(pSkb);
        return -1;
    }
    __builtin_memcpy(pNlh + kNlmsgHdrLen, data, len);
    __builtin_memcpy(pNlh, &msgSize, sizeof(msgSize));
    lbdk_netlink_cb_kernel(pSkb);
    /* The buffer is the netlink layer's now; a gone or full daemon socket loses the report. */
    int ret = lbdk_netlink_unicast(pNlfd, pSkb, userPid);
    if (ret >= 0)
        lbdk_count(LBD_CNT_REPORT_SENT);
    else if (ret == -LBDK_ECONNREFUSED)
        lbdk_count(LBD_CNT_REPORT_LOST_GONE);
    else if (ret == -LBDK_EAGAIN)
        lbdk_count(LBD_CNT_REPORT_LOST_FULL);
    else
        lbdk_count(LBD_CNT_REPORT_LOST_OTHER);
    return 0;
}

/* Any CPU. The two entries of a pair always hold the same stamp, so the decision is taken on one of them
 * with a compare-and-swap: of several CPUs that see the same loop at once, exactly one reports it. */
extern "C" int need_send_to_user_and_update(LBD_PORTS *pPorts)
{
    unsigned int tx = pPorts->txPortIndex, rx = pPorts->rxPortIndex;
    if (tx >= LBD_PORT_NUM || rx >= LBD_PORT_NUM)
        return 0;

    unsigned int lo = tx < rx ? tx : rx, hi = tx < rx ? rx : tx;
    unsigned long now = lbdk_get_seconds();
    unsigned long last = lbd_relaxed_load(&l_timestamp[lo][hi]);
    if (now - last < LBD_REPORT_INTERVAL || !lbdk_cmpxchg_ulong(&l_timestamp[lo][hi], last, now)) {
        lbdk_count(LBD_CNT_REPORT_HELD);
        return 0;
    }
    __atomic_store_n(&l_timestamp[hi][lo], now, __ATOMIC_RELAXED);
    return 1;
}

/* ---- the bridge hooks ----------------------------------------------------------------------------------- */

namespace {

/* The frame's view the platform hands every hook (lbd_kernel.h). */
inline const struct lbdk_frame *lbd_frame_of(void *priv) { return static_cast<const struct lbdk_frame *>(priv); }

/* For a frame at a hook while detection is enabled: whether it is one of the module's own probes, its slot,
 * and the port whose record names the frame's device, all read from one consistent configuration. */
__attribute__((always_inline)) inline bool lbd_own_probe_at(const struct lbdk_frame *pFrame, LBD_PORTS *pPorts)
{
    const unsigned char *pEthHdr = pFrame->eth;
    const unsigned char *pLbdData = lbd_probe_payload(pEthHdr, pFrame->len);
    if (!pLbdData)
        return false;

    const char *pDevName = pFrame->devName;
    unsigned int seq;
    do {
        seq = lbdk_cfg_read_begin();
        pPorts->txPortIndex = lbd_match_payload(pEthHdr, pLbdData);
        pPorts->rxPortIndex = pPorts->txPortIndex == LBD_NO_PORT ? LBD_NO_PORT : lbd_find_port_index_by_name(pDevName);
    } while (lbdk_cfg_read_retry(seq));
    return pPorts->txPortIndex != LBD_NO_PORT;
}

}  // namespace

/* Pre-routing, packet-receive context, any CPU. Never drops or changes a frame. priv: the frame's view, with
 * the receiving device. */
extern "C" unsigned int lbd_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
    (void)skb;
    (void)state;
    if (!lbd_relaxed_load(&l_lbdEnable))
        return LBDK_NF_ACCEPT;

    const struct lbdk_frame *pFrame = lbd_frame_of(priv);
    LBD_PORTS ports; /* sent for, came back in on */
    if (lbd_own_probe_at(pFrame, &ports)) {
        lbdk_count(static_cast<enum lbd_counter>(LBD_CNT_PROBE_SEEN_0 + ports.txPortIndex));
        if (need_send_to_user_and_update(&ports))
            lbd_send_message_to_user(reinterpret_cast<char *>(&ports), sizeof(ports), LBD_NL_MSG_TYPE_LOOP_INFO);
    } else if (lbd_probe_type(pFrame->eth, pFrame->len)) {
        lbdk_count(LBD_CNT_FOREIGN);
    }
    return LBDK_NF_ACCEPT;
}

/* Local-out, the device's own transmit path: once per bridge port a frame the device sends would leave by.
 * A probe leaves only through the interface of the port it was built for. priv: the frame's view, with the
 * sending device. */
extern "C" unsigned int lbd_out_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
    (void)skb;
    (void)state;
    if (!lbd_relaxed_load(&l_lbdEnable))
        return LBDK_NF_ACCEPT;

    LBD_PORTS ports; /* built for, would leave by */
    if (!lbd_own_probe_at(lbd_frame_of(priv), &ports) || ports.rxPortIndex == ports.txPortIndex)
        return LBDK_NF_ACCEPT;
    lbdk_count(LBD_CNT_HELD_TO_PORT);
    return LBDK_NF_DROP;
}

/* Post-routing, the transmit and forwarding paths: no frame of the probe EtherType, whoever sent it,
 * leaves through a plain wireless interface while detection is enabled. priv: the frame's view, with the
 * sending device. */
extern "C" unsigned int lbd_post_routing_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
    (void)skb;
    (void)state;
    if (!lbd_relaxed_load(&l_lbdEnable))
        return LBDK_NF_ACCEPT;

    const struct lbdk_frame *pFrame = lbd_frame_of(priv);
    if (!lbd_probe_type(pFrame->eth, pFrame->len))
        return LBDK_NF_ACCEPT;

    const char *pOutName = pFrame->devName;
    int ifType;
    unsigned int seq;
    do {
        seq = lbdk_cfg_read_begin();
        ifType = lbd_get_if_type(pOutName);
    } while (lbdk_cfg_read_retry(seq));

    if (ifType != LBD_IF_TYPE_WIRELESS)
        return LBDK_NF_ACCEPT;
    lbdk_count(LBD_CNT_DROP_WIRELESS);
    return LBDK_NF_DROP;
}

/* ---- start and stop ------------------------------------------------------------------------------------- */

/* Process context, at load. */
extern "C" int init(void)
{
    /* Cleared before the control socket opens, so that a mesh-name message handled right after is kept. */
    static const LDB_MESH_IFNAME noMeshNames = {};
    lbd_cfg_write(&g_mesh_ifname, &noMeshNames, sizeof(g_mesh_ifname));

    if (lbdk_nf_register_hooks(l_lbd_nfhook_ops, kHookCount) < 0) {
        LBD_ERROR("register l_lbd_nfhook fail");
        return -1;
    }
    struct sock *pNlfd = lbdk_netlink_kernel_create(lbdk_netlink_unit(), lbd_cap_nl_handle);
    __atomic_store_n(&l_lbd_cap_nlfd, pNlfd, __ATOMIC_RELAXED);
    if (!pNlfd) {
        LBD_ERROR("create netlink socket fail");
        lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);
        return -1;
    }
    return 0;
}

/* Process context, at unload: the hooks first, so that no report can be on its way when the socket goes.
 * Current kernels unregister without waiting for hook calls already running on other CPUs, and one of
 * those may be on its report path: the wait for them comes before the socket goes. */
extern "C" void fini(void)
{
    lbdk_nf_unregister_hooks(l_lbd_nfhook_ops, kHookCount);
    lbdk_synchronize_net();
    struct sock *pNlfd = lbd_relaxed_load(&l_lbd_cap_nlfd);
    if (pNlfd) {
        __atomic_store_n(&l_lbd_cap_nlfd, static_cast<struct sock *>(nullptr), __ATOMIC_RELAXED);
        lbdk_netlink_kernel_release(pNlfd);
    }
}

#ifdef LBD_HOSTED
extern "C" void lbd_hosted_state(struct lbd_state_view *view)
{
    view->pktInfo = l_pktInfo;
    view->ourMac = l_ourMac;
    view->lbdEnable = &l_lbdEnable;
    view->lbdUserPid = &l_lbdUserPid;
    view->meshIfname = &g_mesh_ifname;
    view->timestamp = &l_timestamp[0][0];
    view->capNlfd = &l_lbd_cap_nlfd;
}

extern "C" void lbd_hosted_zero_state(void)
{
    __builtin_memset(l_pktInfo, 0, sizeof(l_pktInfo));
    __builtin_memset(l_ourMac, 0, sizeof(l_ourMac));
    l_lbdEnable = 0;
    l_lbdUserPid = 0;
    __builtin_memset(&g_mesh_ifname, 0, sizeof(g_mesh_ifname));
    __builtin_memset(l_timestamp, 0, sizeof(l_timestamp));
    l_lbd_cap_nlfd = nullptr;
}
#endif
