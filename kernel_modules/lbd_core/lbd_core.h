/* SPDX-License-Identifier: GPL-2.0-only WITH Linux-syscall-note */
/*
 * lbd: loop-back detection, the protocol shared between the kernel module and its daemon.
 *
 * This header is the whole contract: the netlink message types and payloads of the control channel, and
 * the layout of the probe frames on the wire. It compiles as C (C99 and later) and as C++, and needs no
 * header at all: every field is a plain C integer type whose size is asserted below, which holds on every
 * Linux ABI (ILP32 and LP64 alike).
 *
 * Byte order:
 *   - control payloads (LBD_PKT_INFO, LDB_MESH_IFNAME, LBD_PORTS, the SEND_PKT slot, the ENABLE flag) are in
 *     the host's order: the daemon and the module share one machine;
 *   - probe frames (LBD_PACKET, LBD_VLAN_PACKET, LBD_PACKET_DATA) are in network order: the 16-bit fields
 *     marked "big-endian" hold the value as it stands on the wire. Read and write them byte by byte
 *     (see lbd_get_be16/lbd_put_be16 below), never as a host integer.
 */
#ifndef LBD_CORE_H
#define LBD_CORE_H

/* The netlink unit of the control channel. The target's kernel accepts units above the mainline limit
 * of 32; build with -DNETLINK_LBD_CAP=31 (or another free unit below 32) for a mainline kernel. */
#ifndef NETLINK_LBD_CAP
#define NETLINK_LBD_CAP 48
#endif

#define ETH_P_LBD 0x9900u       /* the probe's EtherType */
#define LBD_ETH_P_8021Q 0x8100u /* the one VLAN tag the module looks through */
#define LBD_PORT_NUM 5          /* port slots 0..4 */
#define LBD_NO_PORT 0xFFFFu     /* a failed port lookup */
#define LBD_IFNAMSIZ 16         /* interface names, as the kernel's IFNAMSIZ */
#define LBD_HMAC_LEN 16         /* a port's token */
#define LBD_MAC_LEN 6
#define LBD_REPORT_INTERVAL 10 /* seconds between two reports of one pair of ports */
#define LBD_TAGGED_VLAN_MAX 8  /* room of the list handed to lanmux_getTaggedVlan */
#define LBD_ETH_HLEN 14
#define LBD_VLAN_ETH_HLEN 18
#define LBD_NLMSG_HDRLEN 16

/* Control message types; the value is the netlink header's nlmsg_type. */
typedef enum _LBD_NL_MSG_TYPE {
    LBD_NL_MSG_TYPE_VOID = -1,            /* no type; never sent */
    LBD_NL_MSG_TYPE_SET_UP = 0,           /* no payload: the sender registers as the report receiver */
    LBD_NL_MSG_TYPE_SET_AP_MAC = 1,       /* 6 bytes: the device MAC */
    LBD_NL_MSG_TYPE_SET_LBD_PKT_INFO = 2, /* LBD_PKT_INFO[5]: the port table */
    LBD_NL_MSG_TYPE_SEND_PKT = 3,         /* unsigned short: send the probes of this slot */
    LBD_NL_MSG_TYPE_LOOP_INFO = 4,        /* LBD_PORTS: module to daemon, a loop report */
    LBD_NL_MSG_TYPE_ENABLE_LBD = 5,       /* int: non-zero enables detection */
    LBD_NL_MSG_TYPE_SET_MESH_IFNAME = 6,  /* LDB_MESH_IFNAME: the mesh interface names */
    LBD_NL_MSG_TYPE_CNT = 7               /* number of types */
} LBD_CAP_NL_MSG_TYPE;

/* One port's record, host order; the daemon sends five of them at once. */
typedef struct {
    char ifname[LBD_IFNAMSIZ];        /* interface of this port, NUL-terminated when shorter than 16 */
    unsigned short ifindex;           /* interface index the port's probes are sent on */
    unsigned short portIndex;         /* port returned when a frame is seen on ifname (= the slot) */
    unsigned char hmac[LBD_HMAC_LEN]; /* the port's token, carried in its probes */
} LBD_PKT_INFO;

/* The mesh interface names (the type's name is spelt LDB). */
typedef struct {
    char meshApName[LBD_IFNAMSIZ];
    char meshStaName[LBD_IFNAMSIZ];
} LDB_MESH_IFNAME;

/* A loop report's payload, host order. */
typedef struct {
    unsigned short txPortIndex; /* slot the probe was sent for */
    unsigned short rxPortIndex; /* port it came back in on */
} LBD_PORTS;

#if defined(__GNUC__) || defined(__clang__)
#define LBD_PACKED __attribute__((packed))
#else
#error "lbd_core.h needs a compiler that packs structures (GCC or Clang)"
#endif

/* The probe payload, network order. */
typedef struct LBD_PACKED {
    unsigned short reserved; /* 0 */
    unsigned char devMac[LBD_MAC_LEN];
    unsigned short index; /* the port slot, big-endian */
    unsigned char hmac[LBD_HMAC_LEN];
} LBD_PACKET_DATA;

/* The untagged probe: 40 bytes, never padded. */
typedef struct LBD_PACKED {
    unsigned char da[LBD_MAC_LEN]; /* broadcast */
    unsigned char sa[LBD_MAC_LEN]; /* the device MAC */
    unsigned short type;           /* 0x9900, big-endian */
    LBD_PACKET_DATA lbdData;
} LBD_PACKET;

/* The 802.1Q-tagged probe: 44 bytes. */
typedef struct LBD_PACKED {
    unsigned char da[LBD_MAC_LEN];
    unsigned char sa[LBD_MAC_LEN];
    unsigned short vlan_proto;              /* 0x8100, big-endian */
    unsigned short vlan_tci;                /* VLAN ID (12 bits), priority 0, big-endian */
    unsigned short vlan_encapsulated_proto; /* 0x9900, big-endian */
    LBD_PACKET_DATA lbdData;
} LBD_VLAN_PACKET;

#define LBD_PACKET_LEN 40
#define LBD_VLAN_PACKET_LEN 44

/* Network-order access to a 16-bit wire field, on any host order and any alignment. */
static inline unsigned short lbd_get_be16(const void *p)
{
    const unsigned char *b = (const unsigned char *)p;
    return (unsigned short)((b[0] << 8) | b[1]);
}

static inline void lbd_put_be16(void *p, unsigned short v)
{
    unsigned char *b = (unsigned char *)p;
    b[0] = (unsigned char)(v >> 8);
    b[1] = (unsigned char)v;
}

/* Every size and offset of the protocol, checked at compile time. */
#if defined(__cplusplus)
#define LBD_ASSERT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LBD_ASSERT(name, cond) _Static_assert(cond, #name)
#else
#define LBD_ASSERT(name, cond) typedef char lbd_assert_##name[(cond) ? 1 : -1]
#endif
#define LBD_OFF(type, field) __builtin_offsetof(type, field)

LBD_ASSERT(short_is_16, sizeof(unsigned short) == 2);
LBD_ASSERT(int_is_32, sizeof(int) == 4 && sizeof(unsigned int) == 4);
LBD_ASSERT(enum_is_int, sizeof(LBD_CAP_NL_MSG_TYPE) == sizeof(int));

LBD_ASSERT(pkt_info_size, sizeof(LBD_PKT_INFO) == 36);
LBD_ASSERT(pkt_info_ifname, LBD_OFF(LBD_PKT_INFO, ifname) == 0);
LBD_ASSERT(pkt_info_ifindex, LBD_OFF(LBD_PKT_INFO, ifindex) == 16);
LBD_ASSERT(pkt_info_portindex, LBD_OFF(LBD_PKT_INFO, portIndex) == 18);
LBD_ASSERT(pkt_info_hmac, LBD_OFF(LBD_PKT_INFO, hmac) == 20);
LBD_ASSERT(pkt_info_table, sizeof(LBD_PKT_INFO[LBD_PORT_NUM]) == 180);

LBD_ASSERT(mesh_size, sizeof(LDB_MESH_IFNAME) == 32);
LBD_ASSERT(mesh_ap, LBD_OFF(LDB_MESH_IFNAME, meshApName) == 0);
LBD_ASSERT(mesh_sta, LBD_OFF(LDB_MESH_IFNAME, meshStaName) == 16);

LBD_ASSERT(ports_size, sizeof(LBD_PORTS) == 4);
LBD_ASSERT(ports_tx, LBD_OFF(LBD_PORTS, txPortIndex) == 0);
LBD_ASSERT(ports_rx, LBD_OFF(LBD_PORTS, rxPortIndex) == 2);

LBD_ASSERT(data_size, sizeof(LBD_PACKET_DATA) == 26);
LBD_ASSERT(data_reserved, LBD_OFF(LBD_PACKET_DATA, reserved) == 0);
LBD_ASSERT(data_devmac, LBD_OFF(LBD_PACKET_DATA, devMac) == 2);
LBD_ASSERT(data_index, LBD_OFF(LBD_PACKET_DATA, index) == 8);
LBD_ASSERT(data_hmac, LBD_OFF(LBD_PACKET_DATA, hmac) == 10);

LBD_ASSERT(packet_size, sizeof(LBD_PACKET) == LBD_PACKET_LEN);
LBD_ASSERT(packet_da, LBD_OFF(LBD_PACKET, da) == 0);
LBD_ASSERT(packet_sa, LBD_OFF(LBD_PACKET, sa) == 6);
LBD_ASSERT(packet_type, LBD_OFF(LBD_PACKET, type) == 12);
LBD_ASSERT(packet_data, LBD_OFF(LBD_PACKET, lbdData) == 14);

LBD_ASSERT(vpacket_size, sizeof(LBD_VLAN_PACKET) == LBD_VLAN_PACKET_LEN);
LBD_ASSERT(vpacket_da, LBD_OFF(LBD_VLAN_PACKET, da) == 0);
LBD_ASSERT(vpacket_sa, LBD_OFF(LBD_VLAN_PACKET, sa) == 6);
LBD_ASSERT(vpacket_proto, LBD_OFF(LBD_VLAN_PACKET, vlan_proto) == 12);
LBD_ASSERT(vpacket_tci, LBD_OFF(LBD_VLAN_PACKET, vlan_tci) == 14);
LBD_ASSERT(vpacket_encap, LBD_OFF(LBD_VLAN_PACKET, vlan_encapsulated_proto) == 16);
LBD_ASSERT(vpacket_data, LBD_OFF(LBD_VLAN_PACKET, lbdData) == 18);

#undef LBD_OFF

#endif /* LBD_CORE_H */
