// SPDX-License-Identifier: GPL-2.0-only
// The filter in front of the core's hooks (lbd_frame.h) on frames that start at every address modulo 4,
// odd ones included: its verdict for each EtherType, the view the core's hook gets, and no read outside the
// linear head. A driver may hand the bridge a frame at any address, and MIPS traps a 16-bit load at an odd
// one (qemu-user raises SIGBUS, so `make test-mips` fails on such a load on both byte orders); ASan catches
// a read past the head.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hk_kernel.h"

// What lbd_frame.h needs, over the hosted kernel's buffer (as hosted/kernel.cpp defines it), for frames
// this test places itself: the head `linear` bytes from the Ethernet header at `data`, nothing paged.
static inline const unsigned char *lbd_frame_eth(const struct sk_buff *skb) { return skb->data; }
static inline unsigned int lbd_frame_len(const struct sk_buff *skb) { return skb->len; }
static inline unsigned int lbd_frame_linear(const struct sk_buff *skb) { return skb->linear - hk::detail::kEthHlen; }
static inline const char *lbd_frame_dev_name(const struct net_device *dev) { return dev ? dev->name : nullptr; }
static inline int lbd_frame_copy(const struct sk_buff *skb, unsigned char *to, unsigned int n)
{
    // Bytes past the head are the test's pattern: a copy the filter asks for is visible in the view.
    if (n > skb->len)
        return -1;
    unsigned int part = n < lbd_frame_linear(skb) ? n : lbd_frame_linear(skb);
    std::memcpy(to, skb->data + hk::detail::kEthHlen, part);
    std::memset(to + part, 0xEE, n - part);
    return 0;
}

#include "lbd_frame.h"

namespace {

struct FilterCase {
    const char *what;
    std::vector<unsigned char> after;  // the bytes from offset 12 (EtherType) on, in the linear head
    unsigned int pagedLen;             // bytes after the head, not linear
    int wanted;
};

// Two bytes of an EtherType whose halves differ show a load in the wrong byte order (0x0099 against
// 0x9900); the masked neighbours of 0x99 and 0x81 (0x89, 0x91) must not pass. The filter lets the core
// decide on the low bytes: 0x99xx reaches it, as a tagged 0x99xx does.
const FilterCase kCases[] = {
    {"IPv4", {0x08, 0x00, 0x45, 0x00}, 0, 0},
    {"ARP", {0x08, 0x06, 0x00, 0x01}, 0, 0},
    {"IPv6", {0x86, 0xDD, 0x60, 0x00}, 0, 0},
    {"802.1ad", {0x88, 0xA8, 0x00, 0x0A, 0x99, 0x00}, 0, 0},
    {"old QinQ 0x9100", {0x91, 0x00, 0x00, 0x0A, 0x99, 0x00}, 0, 0},
    {"0x8900", {0x89, 0x00, 0x00, 0x0A, 0x99, 0x00}, 0, 0},
    {"IPX 0x8137", {0x81, 0x37, 0x00, 0x0A, 0x08, 0x00}, 0, 0},
    {"0x9901 (the core checks the low byte)", {0x99, 0x01, 0x00, 0x00}, 0, 1},
    {"0x0099 (the probe's, swapped)", {0x00, 0x99, 0x00, 0x00}, 0, 0},
    {"0x0081 (802.1Q's, swapped)", {0x00, 0x81, 0x00, 0x0A, 0x99, 0x00}, 0, 0},
    {"probe", {0x99, 0x00, 0x00, 0x02}, 0, 1},
    {"probe, header alone", {0x99, 0x00}, 0, 1},
    {"802.1Q, probe inside", {0x81, 0x00, 0x00, 0x0A, 0x99, 0x00}, 0, 1},
    {"802.1Q, IPv4 inside", {0x81, 0x00, 0x00, 0x0A, 0x08, 0x00}, 0, 0},
    {"802.1Q, 0x0099 inside", {0x81, 0x00, 0x00, 0x0A, 0x00, 0x99}, 0, 0},
    {"802.1Q, 0x9901 inside (the core checks it)", {0x81, 0x00, 0x00, 0x0A, 0x99, 0x01}, 0, 1},
    {"802.1Q twice, probe behind the second tag", {0x81, 0x00, 0x00, 0x0A, 0x81, 0x00, 0x00, 0x0B, 0x99, 0x00}, 0, 0},
    // The inner EtherType is not in the head: the core decides, from the view.
    {"802.1Q, tag in the head, inner type paged", {0x81, 0x00, 0x00, 0x0A}, 2, 1},
    {"802.1Q, header alone, the rest paged", {0x81, 0x00}, 30, 1},
};

struct Seen {
    int calls = 0;
    std::vector<unsigned char> eth;
    unsigned int len = 0;
    const char *devName = nullptr;
};
Seen gSeen;

unsigned int recordingHook(void *priv, struct sk_buff *, const struct nf_hook_state *)
{
    const auto *frame = static_cast<const lbdk_frame *>(priv);
    ++gSeen.calls;
    gSeen.eth.assign(frame->eth, frame->eth + LBD_FRAME_ETH_HLEN + frame->len);
    gSeen.len = frame->len;
    gSeen.devName = frame->devName;
    return LBDK_NF_DROP;
}

TEST(FrameFilter, VerdictAndViewAtEveryAlignment)
{
    net_device dev{};
    std::strcpy(dev.name, "lan2");
    nf_hook_state state{};
    for (const FilterCase &c : kCases) {
        for (unsigned offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << c.what << ", header at offset " << offset);
            // The head ends where the block does: a read past it is a heap overflow under ASan.
            unsigned int linear = 12 + static_cast<unsigned int>(c.after.size());
            std::unique_ptr<unsigned char[]> block(new unsigned char[offset + linear]);
            unsigned char *eth = block.get() + offset;
            for (unsigned i = 0; i < 12; ++i)
                eth[i] = static_cast<unsigned char>(0x10 + i);
            std::memcpy(eth + 12, c.after.data(), c.after.size());
            sk_buff skb{sk_buff::Frame};
            skb.data = eth;
            skb.hasMac = true;
            skb.linear = linear;
            skb.len = linear - LBD_FRAME_ETH_HLEN + c.pagedLen;

            EXPECT_EQ(c.wanted, lbd_frame_wanted(&skb));
            gSeen = Seen{};
            unsigned int verdict = lbd_frame_hook(recordingHook, &skb, &state, &dev);
            if (!c.wanted) {
                EXPECT_EQ(LBDK_NF_ACCEPT, verdict);
                EXPECT_EQ(0, gSeen.calls);
                continue;
            }
            ASSERT_EQ(1, gSeen.calls);
            EXPECT_EQ(LBDK_NF_DROP, verdict) << "the core's verdict is the hook's";
            EXPECT_STREQ("lan2", gSeen.devName);
            // The view: the frame's first bytes, in place or copied, never more than LBDK_FRAME_MAX.
            unsigned int want =
                skb.len < LBDK_FRAME_MAX - LBD_FRAME_ETH_HLEN ? skb.len : LBDK_FRAME_MAX - LBD_FRAME_ETH_HLEN;
            EXPECT_EQ(want, gSeen.len);
            ASSERT_EQ(LBD_FRAME_ETH_HLEN + want, gSeen.eth.size());
            for (unsigned i = 0; i < gSeen.eth.size(); ++i) {
                unsigned char expected = i < linear ? eth[i] : 0xEE;
                EXPECT_EQ(expected, gSeen.eth[i]) << "view byte " << i;
            }
        }
    }
}

}  // namespace
