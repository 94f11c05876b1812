// SPDX-License-Identifier: GPL-2.0-only
// The hosted kernel's netlink, module loader and synchronisation services, checked against what Linux
// does: synchronous input with the sender's credentials, port-id assignment, bounded receive queues that
// drop as netlink_unicast reports, buffers always consumed, and a module pinned by its users' sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hosted.h"
#include "lbd_core.h"

namespace {

constexpr int kUnit = 30;

struct Input {
    std::vector<unsigned char> bytes;
    unsigned portid;
    int cap;
};
std::vector<Input> g_inputs;

void test_input(sk_buff *skb)
{
    const unsigned char *d = lbdk_skb_data(skb);
    g_inputs.push_back(Input{std::vector<unsigned char>(d, d + lbdk_skb_len(skb)), lbdk_netlink_sender_portid(skb),
                             lbdk_netlink_capable_net_admin(skb)});
}

class HostedNetlink : public testing::Test {
protected:
    void SetUp() override
    {
        hk::reset();
        g_inputs.clear();
        kernel = lbdk_netlink_kernel_create(kUnit, test_input);
        ASSERT_NE(nullptr, kernel);
    }
    void TearDown() override { hk::reset(); }

    // One report-sized message from the kernel to `portid`, as the module builds it.
    int report_to(unsigned portid)
    {
        sk_buff *skb = lbdk_nlmsg_alloc_atomic(20);
        EXPECT_NE(nullptr, skb);
        unsigned char *nlh = static_cast<unsigned char *>(lbdk_nlmsg_put(skb, 0, 0, 4, 4, 0));
        EXPECT_NE(nullptr, nlh);
        std::memset(nlh + 16, 0x42, 4);
        lbdk_netlink_cb_kernel(skb);
        return lbdk_netlink_unicast(kernel, skb, portid);
    }

    sock *kernel = nullptr;
};

// The input runs on the sender's thread, once per buffer, with exactly the bytes sent (any length,
// empty included), the sender's port id as the kernel recorded it and its capability.
TEST_F(HostedNetlink, InputRunsSynchronouslyWithTheSendersBytesPortidAndCapability)
{
    int admin = hk::nl_open(kUnit);
    int user = hk::nl_open(kUnit, hk::NlOptions{false, 777});
    ASSERT_GT(admin, 0);
    ASSERT_GT(user, 0);
    unsigned char msg[3] = {1, 2, 3};
    EXPECT_EQ(3, hk::nl_send(admin, msg, 3));
    ASSERT_EQ(1u, g_inputs.size());
    EXPECT_EQ(std::vector<unsigned char>(msg, msg + 3), g_inputs[0].bytes);
    EXPECT_EQ(hk::nl_portid(admin), g_inputs[0].portid);
    EXPECT_EQ(1, g_inputs[0].cap);
    EXPECT_EQ(0, hk::nl_send(user, msg, 0));
    ASSERT_EQ(2u, g_inputs.size());
    EXPECT_TRUE(g_inputs[1].bytes.empty());
    EXPECT_EQ(777u, g_inputs[1].portid);
    EXPECT_EQ(0, g_inputs[1].cap);
}

// Autobind gives the task's pid, then the kernel's negative rover; a chosen id in use is refused; a unit
// without a kernel socket has no user sockets, and once its kernel socket is gone a send is refused.
TEST_F(HostedNetlink, PortidsAndUnitsWithoutKernelSocket)
{
    hk::set_task_pid(4321);
    int a = hk::nl_open(kUnit), b = hk::nl_open(kUnit), c = hk::nl_open(kUnit);
    EXPECT_EQ(4321u, hk::nl_portid(a));
    EXPECT_EQ(static_cast<std::uint32_t>(-4096), hk::nl_portid(b));
    EXPECT_EQ(static_cast<std::uint32_t>(-4097), hk::nl_portid(c));
    EXPECT_EQ(-EADDRINUSE, hk::nl_open(kUnit, hk::NlOptions{true, 4321}));
    EXPECT_EQ(-EPROTONOSUPPORT, hk::nl_open(kUnit + 1));
    EXPECT_EQ(nullptr, lbdk_netlink_kernel_create(kUnit, test_input));  // port id 0 is taken
    hk::set_netlink_max_units(32);
    EXPECT_EQ(nullptr, lbdk_netlink_kernel_create(48, test_input));

    lbdk_netlink_kernel_release(kernel);
    EXPECT_FALSE(hk::netlink_kernel_socket(kUnit));
    unsigned char msg[16] = {};
    EXPECT_EQ(-ECONNREFUSED, hk::nl_send(a, msg, sizeof msg));
    EXPECT_TRUE(g_inputs.empty());
}

// A full queue drops with -EAGAIN (and leaves ENOBUFS for the reader), a closed socket with -ECONNREFUSED,
// and the buffer is consumed every time; what is queued is exactly what the kernel put, marked as sent by
// the kernel.
TEST_F(HostedNetlink, FullAndClosedSocketsDropAndTheBufferIsAlwaysConsumed)
{
    int daemon = hk::nl_open(kUnit);
    unsigned pid = hk::nl_portid(daemon);
    hk::nl_set_queue_limit(daemon, 2);
    EXPECT_EQ(20, report_to(pid));
    EXPECT_EQ(20, report_to(pid));
    EXPECT_EQ(-EAGAIN, report_to(pid));
    EXPECT_EQ(2u, hk::nl_queued(daemon));
    EXPECT_EQ(0u, hk::skbs_live());
    // The drop leaves ENOBUFS on the socket, which one read takes (Linux's netlink_overrun).
    EXPECT_EQ(-ENOBUFS, hk::nl_take_error(daemon));
    EXPECT_EQ(0, hk::nl_take_error(daemon));

    hk::NlMessage m;
    ASSERT_TRUE(hk::nl_recv(daemon, &m));
    // The header in host order: nlmsg_len 20, type 4, flags, seq and pid 0; then the payload as put.
    unsigned char want[20] = {};
    const std::uint32_t len = 20;
    const std::uint16_t type = 4;
    std::memcpy(want, &len, 4);
    std::memcpy(want + 4, &type, 2);
    std::memset(want + 16, 0x42, 4);
    EXPECT_EQ(hk::Bytes(want, want + 20), m.bytes);
    EXPECT_EQ(0u, m.senderPortid);
    EXPECT_TRUE(m.markedKernel);
    EXPECT_EQ(20, report_to(pid));  // room again

    hk::nl_close(daemon);
    EXPECT_EQ(-ECONNREFUSED, report_to(pid));
    EXPECT_FALSE(hk::nl_recv(daemon, &m));
    EXPECT_EQ(0u, hk::skbs_live());
    auto u = hk::unicasts();
    ASSERT_EQ(5u, u.size());
    EXPECT_EQ(-EAGAIN, u[2].result);
    EXPECT_EQ(-ECONNREFUSED, u[4].result);
}

// A buffer has room for exactly the size asked; nlmsg_put refuses a message that does not fit.
TEST_F(HostedNetlink, MessageBufferHasExactlyTheRoomAskedFor)
{
    sk_buff *skb = lbdk_nlmsg_alloc_atomic(20);
    ASSERT_NE(nullptr, skb);
    EXPECT_NE(nullptr, lbdk_nlmsg_put(skb, 0, 0, 4, 4, 0));
    EXPECT_EQ(nullptr, lbdk_nlmsg_put(skb, 0, 0, 4, 0, 0));
    lbdk_kfree_skb(skb);
    skb = lbdk_nlmsg_alloc_atomic(19);
    EXPECT_EQ(nullptr, lbdk_nlmsg_put(skb, 0, 0, 4, 4, 0));
    lbdk_kfree_skb(skb);
    hk::fail_alloc(1);
    EXPECT_EQ(nullptr, lbdk_nlmsg_alloc_atomic(20));
    skb = lbdk_nlmsg_alloc_atomic(20);
    EXPECT_NE(nullptr, skb);
    lbdk_kfree_skb(skb);
    EXPECT_EQ(4u, hk::alloc_calls());
    EXPECT_EQ(0u, hk::skbs_live());
}

// The loader gives the module its hooks and unit; rmmod refuses while a daemon's socket is open on it;
// a failed registration leaves nothing registered.
TEST(HostedModule, LoadUnloadAndTheModulePinnedByItsUsersSockets)
{
    hk::reset();
    ASSERT_EQ(0, hk::load());
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_LOCAL_OUT));
    EXPECT_EQ(1u, hk::hooks_registered(LBDK_NF_BR_POST_ROUTING));
    EXPECT_TRUE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));
    int daemon = hk::nl_open(NETLINK_LBD_CAP);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(-EBUSY, hk::unload());
    EXPECT_TRUE(hk::loaded());
    hk::nl_close(daemon);
    EXPECT_EQ(0, hk::unload());
    for (int h : {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING})
        EXPECT_EQ(0u, hk::hooks_registered(h));
    EXPECT_FALSE(hk::netlink_kernel_socket(NETLINK_LBD_CAP));

    hk::fail_hook_register(-ENOMEM, 2);
    EXPECT_EQ(-1, hk::load());
    for (int h : {LBDK_NF_BR_PRE_ROUTING, LBDK_NF_BR_LOCAL_OUT, LBDK_NF_BR_POST_ROUTING})
        EXPECT_EQ(0u, hk::hooks_registered(h));
    EXPECT_FALSE(hk::loaded());
    hk::reset();
}

// The sequence counter and compare-and-swap under real threads: a reader accepts only snapshots taken
// while no writer ran, so it never sees a half-written record, and of many racing CASes on one word
// exactly one wins each round.
TEST(HostedConcurrency, SequenceCounterGivesWholeSnapshotsAndCmpxchgHasOneWinner)
{
    hk::reset();
    static unsigned char record[64];
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> torn{0}, reads{0};
    std::atomic<int> ready{0};
    std::thread writer([&] {
        while (ready.load() < 3)
            std::this_thread::yield();
        for (unsigned v = 1; v < 3000; v++) {
            lbdk_cfg_write_begin();
            for (unsigned char &b : record)
                __atomic_store_n(&b, static_cast<unsigned char>(v), __ATOMIC_RELAXED);
            lbdk_cfg_write_end();
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            ready++;
            for (unsigned long mine = 0; !stop || mine < 100; mine++) {
                unsigned char copy[64];
                unsigned seq;
                do {
                    seq = lbdk_cfg_read_begin();
                    for (int i = 0; i < 64; i++)
                        copy[i] = __atomic_load_n(&record[i], __ATOMIC_RELAXED);
                } while (lbdk_cfg_read_retry(seq));
                for (int i = 1; i < 64; i++)
                    if (copy[i] != copy[0])
                        torn++;
                reads++;
            }
        });
    }
    writer.join();
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(0u, torn.load());
    EXPECT_GE(reads.load(), 300u);

    static unsigned long word;
    std::atomic<unsigned> wins{0};
    constexpr unsigned kRounds = 200;
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; t++) {
        racers.emplace_back([&] {
            for (unsigned long r = 0; r < kRounds; r++) {
                while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) < r)
                    std::this_thread::yield();
                if (lbdk_cmpxchg_ulong(&word, r, r + 1))
                    wins++;
            }
        });
    }
    for (auto &r : racers)
        r.join();
    EXPECT_EQ(kRounds, wins.load());
    EXPECT_EQ(kRounds, word);
}

}  // namespace
