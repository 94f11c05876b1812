// SPDX-License-Identifier: GPL-2.0-only
// Wire order of the probe's 16-bit fields on any host: the same bytes on little- and big-endian machines,
// at any alignment. Built and run on x86_64 and, cross-built, on little- and big-endian MIPS.
#include <gtest/gtest.h>

#include <cstring>

#include "lbd_core.h"

namespace {

struct Be16Case {
    unsigned short value;
    unsigned char wire[2];
};

// Values whose two bytes differ show a swap; 0x9900 and 0x8100 are the EtherTypes the module uses.
const Be16Case kBe16Cases[] = {
    {0x9900, {0x99, 0x00}}, {0x8100, {0x81, 0x00}}, {0x0001, {0x00, 0x01}}, {0x0004, {0x00, 0x04}},
    {0x1234, {0x12, 0x34}}, {0xFF00, {0xFF, 0x00}}, {0x00FF, {0x00, 0xFF}}, {0x0FFF, {0x0F, 0xFF}},
    {0x0000, {0x00, 0x00}}, {0xFFFF, {0xFF, 0xFF}},
};

TEST(ByteOrder, Be16IsMostSignificantByteFirstAtEveryAlignment)
{
    for (const Be16Case &c : kBe16Cases) {
        for (unsigned offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value << " offset " << offset);
            unsigned char buf[8];
            std::memset(buf, 0xA5, sizeof buf);
            lbd_put_be16(buf + offset, c.value);
            EXPECT_EQ(c.wire[0], buf[offset]);
            EXPECT_EQ(c.wire[1], buf[offset + 1]);
            for (unsigned i = 0; i < sizeof buf; ++i) {
                if (i != offset && i != offset + 1) {
                    EXPECT_EQ(0xA5, buf[i]) << "byte " << i << " written";
                }
            }
            EXPECT_EQ(c.value, lbd_get_be16(buf + offset));
            EXPECT_EQ(c.value, lbd_get_be16(c.wire));
        }
    }
}

// The packed frame types put their wire fields where the wire has them, and the helpers reach them
// through the (unaligned) members.
TEST(ByteOrder, TaggedProbeFieldsLandOnTheirWireBytes)
{
    LBD_VLAN_PACKET pkt;
    std::memset(&pkt, 0, sizeof pkt);
    lbd_put_be16(&pkt.vlan_proto, LBD_ETH_P_8021Q);
    lbd_put_be16(&pkt.vlan_tci, 0x0123);
    lbd_put_be16(&pkt.vlan_encapsulated_proto, ETH_P_LBD);
    lbd_put_be16(&pkt.lbdData.index, 3);

    unsigned char bytes[LBD_VLAN_PACKET_LEN];
    std::memcpy(bytes, &pkt, sizeof bytes);
    const unsigned char tag[] = {0x81, 0x00, 0x01, 0x23, 0x99, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes + 12, tag, sizeof tag));
    EXPECT_EQ(0x00, bytes[18 + 8]);
    EXPECT_EQ(0x03, bytes[18 + 9]);

    EXPECT_EQ(ETH_P_LBD, lbd_get_be16(&pkt.vlan_encapsulated_proto));
    EXPECT_EQ(3u, lbd_get_be16(&pkt.lbdData.index));
}

TEST(ByteOrder, UntaggedProbeFieldsLandOnTheirWireBytes)
{
    LBD_PACKET pkt;
    std::memset(&pkt, 0, sizeof pkt);
    lbd_put_be16(&pkt.type, ETH_P_LBD);
    lbd_put_be16(&pkt.lbdData.index, 0x0102);

    unsigned char bytes[LBD_PACKET_LEN];
    std::memcpy(bytes, &pkt, sizeof bytes);
    EXPECT_EQ(0x99, bytes[12]);
    EXPECT_EQ(0x00, bytes[13]);
    EXPECT_EQ(0x01, bytes[14 + 8]);
    EXPECT_EQ(0x02, bytes[14 + 9]);
}

#if defined(__mips__)
// The cross builds must really be the target's ABI: 32-bit longs and pointers, and the byte order the
// toolchain file asked for.
TEST(ByteOrder, CrossBuildHasTheTargetAbi)
{
    EXPECT_EQ(4u, sizeof(unsigned long));
    EXPECT_EQ(4u, sizeof(void *));
    const unsigned int one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
#if defined(__MIPSEL__)
    EXPECT_EQ(1, first);
#elif defined(__MIPSEB__)
    EXPECT_EQ(0, first);
#else
#error "MIPS build with no byte order"
#endif
}
#endif

}  // namespace
