// SPDX-License-Identifier: GPL-2.0-only
// The hosted kernel's bridge, checked against how Linux's bridge runs the hooks: which hook points a
// frame meets, in which order, with which devices, and in what form. Test hooks registered through the
// same services the module uses record every call they get: the filter in front of every hook lets
// through only frames of the probe's EtherType (through one tag), which is what these tests send; the
// hook trace shows every hook point a frame meets, with its in and out devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "network.h"

namespace {

struct Seen {
    int hook;
    std::string dev;     // the view's device: in at pre-routing, out elsewhere
    unsigned len;        // the view's bytes after the 14-byte header
    unsigned etherType;  // at offset 12 of the header the hook sees
    hk::Bytes bytes;     // the view's bytes, header included
};

std::vector<Seen> g_seen;
std::string g_dropOut;  // LOCAL_OUT drops frames headed for this port

unsigned record(int hook, void *priv)
{
    const lbdk_frame *view = static_cast<const lbdk_frame *>(priv);
    // Every byte of the view is read, so ASan sees any length reported beyond what it holds.
    Seen s{hook, view->devName ? view->devName : "(null)", view->len,
           static_cast<unsigned>(view->eth[12] << 8 | view->eth[13]), hk::Bytes(view->eth, view->eth + 14 + view->len)};
    g_seen.push_back(s);
    return LBDK_NF_ACCEPT;
}

unsigned pre(void *priv, sk_buff *, const nf_hook_state *) { return record(LBDK_NF_BR_PRE_ROUTING, priv); }
unsigned fwd(void *priv, sk_buff *, const nf_hook_state *) { return record(2, priv); }
unsigned local_out(void *priv, sk_buff *, const nf_hook_state *)
{
    record(LBDK_NF_BR_LOCAL_OUT, priv);
    return g_seen.back().dev == g_dropOut ? LBDK_NF_DROP : LBDK_NF_ACCEPT;
}
unsigned post(void *priv, sk_buff *, const nf_hook_state *) { return record(LBDK_NF_BR_POST_ROUTING, priv); }

const lbdk_hook_ops kOps[] = {
    {pre, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, 0},
    {fwd, LBDK_NFPROTO_BRIDGE, 2, 0},
    {local_out, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_LOCAL_OUT, 0},
    {post, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_POST_ROUTING, 0},
};

hk::Bytes frame(bool tagged, std::size_t size)
{
    hk::Bytes f(size, 0x11);
    std::memset(f.data(), 0xFF, 6);
    const unsigned char src[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(f.data() + 6, src, 6);
    if (tagged) {
        f[12] = 0x81, f[13] = 0x00, f[14] = 0x00, f[15] = 0x0A, f[16] = 0x99, f[17] = 0x00;
    } else {
        f[12] = 0x99, f[13] = 0x00;
    }
    return f;
}

class HostedBridge : public testing::Test {
protected:
    void SetUp() override
    {
        hk::reset();
        g_seen.clear();
        g_dropOut.clear();
        br = hk::add_bridge("br0");
        eth0 = hk::add_port(br, "eth0");
        eth1 = hk::add_port(br, "eth1");
        eth2 = hk::add_port(br, "eth2");
        hk::set_hook_trace(true);
        ASSERT_EQ(0, lbdk_nf_register_hooks(kOps, 4));
    }
    void TearDown() override
    {
        lbdk_nf_unregister_hooks(kOps, 4);
        hk::reset();
    }

    // Sends a frame through an in-kernel packet socket, as the module does.
    int send_on(int ifindex, hk::Bytes f)
    {
        socket *sock = nullptr;
        EXPECT_EQ(0, lbdk_packet_socket_create(0x0099 /* 0x9900 in network order on little-endian */, &sock));
        unsigned char addr[20] = {};
        addr[0] = 17;
        std::memcpy(addr + 4, &ifindex, 4);
        int r = lbdk_kernel_sendmsg(sock, reinterpret_cast<sockaddr_ll *>(addr), 20, f.data(), f.size());
        lbdk_sock_release(sock);
        return r;
    }

    // The hook points the frames met, as "hook:in>out" with device names.
    std::vector<std::string> trace() const
    {
        auto name = [&](int i) -> std::string {
            return i == 0 ? "(null)" : i == eth0 ? "eth0" : i == eth1 ? "eth1" : i == eth2 ? "eth2" : "br0";
        };
        std::vector<std::string> v;
        for (const hk::HookCall &c : hk::hook_trace())
            v.push_back(std::to_string(c.hooknum) + ":" + name(c.in) + ">" + name(c.out));
        return v;
    }

    int br = 0, eth0 = 0, eth1 = 0, eth2 = 0;
};

// A frame the device sends on the bridge meets LOCAL_OUT then POST_ROUTING once per port, `in` NULL,
// port by port, newest port first; the tag stays in the header and len counts what follows 14 bytes.
TEST_F(HostedBridge, SentOnBridgeMeetsLocalOutThenPostRoutingPerPortNewestFirst)
{
    for (bool tagged : {false, true}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        g_seen.clear();
        hk::clear_tx();
        const std::size_t traced = trace().size();
        std::size_t size = tagged ? 44 : 40;
        ASSERT_EQ(static_cast<int>(size), send_on(br, frame(tagged, size)));

        const char *order[] = {"eth2", "eth1", "eth0"};
        ASSERT_EQ(6u, g_seen.size());
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 2; j++) {
                const Seen &s = g_seen[i * 2 + j];
                EXPECT_EQ(j == 0 ? LBDK_NF_BR_LOCAL_OUT : LBDK_NF_BR_POST_ROUTING, s.hook);
                EXPECT_EQ(order[i], s.dev);
                EXPECT_EQ(size - 14, s.len);
                EXPECT_EQ(tagged ? 0x8100u : 0x9900u, s.etherType);
            }
        }
        const std::vector<std::string> all = trace();
        EXPECT_EQ((std::vector<std::string>{"3:(null)>eth2", "4:(null)>eth2", "3:(null)>eth1", "4:(null)>eth1",
                                            "3:(null)>eth0", "4:(null)>eth0"}),
                  std::vector<std::string>(all.begin() + static_cast<long>(traced), all.end()));
        for (int port : {eth0, eth1, eth2}) {
            ASSERT_EQ(1u, hk::tx_frames(port).size());
            EXPECT_EQ(frame(tagged, size), hk::tx_frames(port)[0]);
        }
        EXPECT_EQ(0u, hk::pending());  // nothing on the wires: no peer is attached
    }
}

// A frame dropped at LOCAL_OUT for one port never reaches that port's POST_ROUTING or wire; the other
// ports are unaffected. A send to an unknown index fails like packet_snd, and nothing is sent.
TEST_F(HostedBridge, DropAtLocalOutKeepsThatPortsWireEmpty)
{
    g_dropOut = "eth1";
    ASSERT_EQ(40, send_on(br, frame(false, 40)));
    std::vector<std::string> seen;
    for (const Seen &s : g_seen)
        seen.push_back(std::to_string(s.hook) + ":" + s.dev);
    EXPECT_EQ((std::vector<std::string>{"3:eth2", "4:eth2", "3:eth1", "3:eth0", "4:eth0"}), seen);
    EXPECT_TRUE(hk::tx_frames(eth1).empty());
    EXPECT_EQ(1u, hk::tx_frames(eth0).size());
    EXPECT_EQ(1u, hk::tx_frames(eth2).size());

    g_seen.clear();
    EXPECT_EQ(-ENXIO, send_on(99, frame(false, 40)));
    hk::set_up(eth0, false);
    EXPECT_EQ(-ENETDOWN, send_on(eth0, frame(false, 40)));
    EXPECT_TRUE(g_seen.empty());
    auto sends = hk::packet_sends();
    ASSERT_EQ(3u, sends.size());
    EXPECT_EQ(99, hk::sll_ifindex(sends[1]));
    EXPECT_EQ(-ENXIO, sends[1].result);
    EXPECT_EQ(3u, hk::packet_sockets_created());
    EXPECT_EQ(3u, hk::packet_sockets_released());
}

// A tagged frame arriving on a port meets PRE_ROUTING with its tag already in metadata (inner EtherType
// at 12, len 4 less), then is flooded to the other ports only, through FORWARD and POST_ROUTING, and
// leaves with its tag back in the frame.
TEST_F(HostedBridge, ReceivedFrameIsUntaggedAtPreRoutingAndFloodedToOtherPortsWithItsTag)
{
    hk::Bytes in = frame(true, 44);
    hk::receive(eth1, in);
    EXPECT_TRUE(g_seen.empty());  // queued, as the receive backlog is
    ASSERT_EQ(1u, hk::run());

    EXPECT_EQ(
        (std::vector<std::string>{"0:eth1>(null)", "2:eth1>eth2", "4:(null)>eth2", "2:eth1>eth0", "4:(null)>eth0"}),
        trace());
    std::vector<std::string> seen;
    for (const Seen &s : g_seen)
        seen.push_back(std::to_string(s.hook) + ":" + s.dev);
    EXPECT_EQ((std::vector<std::string>{"0:eth1", "2:eth2", "4:eth2", "2:eth0", "4:eth0"}), seen);
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(0x9900u, g_seen[0].etherType);
    EXPECT_EQ(44u - 18u, g_seen[0].len);
    auto trace = hk::hook_trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(44u - 18u, trace[0].len);
    EXPECT_TRUE(hk::tx_frames(eth1).empty());
    for (int port : {eth0, eth2}) {
        ASSERT_EQ(1u, hk::tx_frames(port).size());
        EXPECT_EQ(in, hk::tx_frames(port)[0]);
    }
}

// The bridge drops, before PRE_ROUTING, a frame whose source is all zero or multicast, and does not
// forward link-local destinations other than the group address.
TEST_F(HostedBridge, InvalidSourceAndLinkLocalDestinationNeverReachPreRouting)
{
    hk::Bytes zeroSrc = frame(false, 40), mcastSrc = frame(false, 40), pause = frame(false, 60),
              group = frame(false, 60);
    std::memset(&zeroSrc[6], 0, 6);
    mcastSrc[6] = 0x01;
    const unsigned char pauseDst[6] = {0x01, 0x80, 0xC2, 0, 0, 0x01}, groupDst[6] = {0x01, 0x80, 0xC2, 0, 0, 0};
    std::memcpy(&pause[0], pauseDst, 6);
    std::memcpy(&group[0], groupDst, 6);
    for (const hk::Bytes &f : {zeroSrc, mcastSrc, pause})
        hk::receive(eth0, f);
    EXPECT_EQ(3u, hk::run());
    EXPECT_TRUE(g_seen.empty());
    hk::receive(eth0, group);  // STP is off: the group address is forwarded
    hk::run();
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(2u, hk::tx_frames(eth1).size() + hk::tx_frames(eth2).size());
}

// A blocked port drops what arrives before PRE_ROUTING and is not flooded to.
TEST_F(HostedBridge, BlockedPortNeitherReceivesNorIsFloodedTo)
{
    hk::set_blocked(eth0, true);
    hk::receive(eth0, frame(false, 40));
    hk::run();
    EXPECT_TRUE(g_seen.empty());
    ASSERT_EQ(40, send_on(br, frame(false, 40)));
    for (const Seen &s : g_seen)
        EXPECT_NE("eth0", s.dev);
    EXPECT_TRUE(hk::tx_frames(eth0).empty());
}

// Port states as rtnetlink sets them (br_set_port_state): its refusals; with STP off, a port told to block
// is made forwarding again at once and a disabled one stays so; a learning port shows frames to
// PRE_ROUTING and forwards none; the bridge follows a port's link down and up, whatever its state.
TEST_F(HostedBridge, PortStatesFollowTheBridgesRules)
{
    int lone = hk::add_device("lone0");
    EXPECT_EQ(-EOPNOTSUPP, hk::set_port_state(lone, 0));
    EXPECT_EQ(-1, hk::port_state(lone));
    EXPECT_EQ(-EINVAL, hk::set_port_state(eth0, 5));
    EXPECT_EQ(0, hk::set_port_state(eth0, 4));
    EXPECT_EQ(3, hk::port_state(eth0));
    EXPECT_EQ(0, hk::set_port_state(eth0, 0));
    EXPECT_EQ(0, hk::port_state(eth0));
    hk::receive(eth0, frame(false, 40));
    hk::run();
    EXPECT_TRUE(g_seen.empty());

    EXPECT_EQ(0, hk::set_port_state(eth1, 2));
    hk::receive(eth1, frame(false, 40));
    hk::run();
    ASSERT_EQ(1u, g_seen.size());
    EXPECT_EQ("eth1", g_seen[0].dev);
    EXPECT_TRUE(hk::tx_frames(eth2).empty());

    hk::set_up(eth0, false);
    EXPECT_EQ(-ENETDOWN, hk::set_port_state(eth0, 3));
    hk::set_up(eth0, true);
    EXPECT_EQ(3, hk::port_state(eth0));  // the disabled state did not survive the link's bounce
    hk::set_kernel_stp(br, true);
    EXPECT_EQ(-EBUSY, hk::set_port_state(eth0, 0));
}

// However the buffer holds a frame (a linear head of any length from the header on, page fragments of any
// sizes), a hook sees the same view: the frame's first bytes, at most a tagged probe's 44. The receive path
// takes an outer tag into metadata whatever the layout.
TEST_F(HostedBridge, HookSeesTheSameViewHoweverTheBufferHoldsTheFrame)
{
    hk::Bytes f = frame(false, 60), g = frame(true, 60);
    for (std::size_t i = 0; i < f.size(); i++)
        f[i] = g[i] = i < 14 ? f[i] : static_cast<std::uint8_t>(i);
    g[12] = 0x81, g[13] = 0x00, g[14] = 0x00, g[15] = 0x0A, g[16] = 0x99, g[17] = 0x00;
    const hk::Bytes wantF(f.begin(), f.begin() + 44), wantG(g.begin(), g.begin() + 44);
    hk::Bytes gUntagged = g;
    gUntagged.erase(gUntagged.begin() + 12, gUntagged.begin() + 16);
    const hk::Bytes wantRx(gUntagged.begin(), gUntagged.begin() + 44);
    std::vector<hk::Layout> layouts;
    for (std::size_t head = 14; head <= 60; head++)
        layouts.push_back(head);
    layouts.push_back({14, {1, 1, 1, 1, 1, 1}});
    layouts.push_back({15, {2, 3, 5, 7, 11}});
    layouts.push_back({14, {0, 30, 0}});
    for (const hk::Layout &l : layouts) {
        SCOPED_TRACE("head " + std::to_string(l.linear) + ", " + std::to_string(l.frags.size()) + " fragments");
        g_seen.clear();
        EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_PRE_ROUTING, f, eth0, 0, l));
        EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_POST_ROUTING, g, 0, eth1, l));
        hk::receive(eth2, g, l);
        hk::run();
        ASSERT_EQ(2u + 1u + 4u, g_seen.size());
        EXPECT_EQ(wantF, g_seen[0].bytes);
        EXPECT_EQ("eth0", g_seen[0].dev);
        EXPECT_EQ(wantG, g_seen[1].bytes);
        EXPECT_EQ("eth1", g_seen[1].dev);
        for (std::size_t i = 2; i < g_seen.size(); i++)
            EXPECT_EQ(wantRx, g_seen[i].bytes) << "call " << i;
    }
    // A frame shorter than the view is seen whole, and never beyond its end.
    g_seen.clear();
    hk::Bytes shortF(f.begin(), f.begin() + 20);
    hk::run_hook(LBDK_NF_BR_PRE_ROUTING, shortF, eth0, 0, {14, {3}});
    ASSERT_EQ(1u, g_seen.size());
    EXPECT_EQ(shortF, g_seen[0].bytes);
}

// A loop storms; the queue keeps it bounded per run and within the backlog, and blocking a port, as a
// daemon does on a report, ends it.
TEST_F(HostedBridge, StormIsBoundedByBudgetAndBacklogAndStopsWhenAPortIsBlocked)
{
    lbdk_nf_unregister_hooks(kOps, 4);
    ASSERT_EQ(0, lbdk_nf_register_hooks(kOps, 4));
    hk::set_hook_trace(false);
    hk::cable(hk::dev(eth0), hk::dev(eth1));  // a loop
    int pc = hk::add_endpoint("pc");
    hk::cable(hk::dev(eth2), hk::endpoint(pc));
    ASSERT_EQ(40, send_on(br, frame(false, 40)));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(100u, hk::run(100));
        EXPECT_GT(hk::pending(), 0u);
    }
    EXPECT_GT(hk::endpoint_frames(pc).size(), 100u);  // the storm floods the PC

    hk::set_blocked(eth1, true);
    std::size_t drained = 0;
    for (int i = 0; i < 10 && hk::pending(); i++)
        drained += hk::run(100);
    EXPECT_EQ(0u, hk::pending());
    EXPECT_LT(drained, 1000u);

    // Three ports on one outside switch: each frame comes back twice, and the backlog caps the growth.
    hk::reset();
    lbdk_nf_register_hooks(kOps, 4);
    br = hk::add_bridge("br0");
    int sw = hk::add_switch();
    for (const char *n : {"eth0", "eth1", "eth2"})
        hk::switch_attach(sw, hk::dev(hk::add_port(br, n)));
    hk::set_backlog_limit(64);
    ASSERT_EQ(40, send_on(br, frame(false, 40)));
    for (int i = 0; i < 20; i++) {
        hk::run(50);
        EXPECT_LE(hk::pending(), 64u);
    }
    EXPECT_GT(hk::backlog_dropped(), 0u);
}

// A VLAN-aware outside switch carries only its VLANs, and untagged frames only when allowed; a
// reflector sends a port's frames back to it.
TEST_F(HostedBridge, VlanAwareSwitchAndReflector)
{
    int a = hk::add_endpoint("a"), b = hk::add_endpoint("b");
    int sw = hk::add_switch(hk::SwitchConfig{true, {10}, false});
    hk::switch_attach(sw, hk::endpoint(a));
    hk::switch_attach(sw, hk::endpoint(b));
    hk::Bytes tagged10 = frame(true, 44), tagged20 = frame(true, 44), untagged = frame(false, 40);
    tagged20[15] = 20;
    for (const hk::Bytes &f : {tagged10, tagged20, untagged})
        hk::endpoint_send(a, f);
    hk::run();
    ASSERT_EQ(1u, hk::endpoint_frames(b).size());
    EXPECT_EQ(tagged10, hk::endpoint_frames(b)[0]);
    EXPECT_TRUE(hk::endpoint_frames(a).empty());

    hk::reflector(eth0);
    ASSERT_EQ(40, send_on(eth0, untagged));  // straight out of the port: no bridge hook
    EXPECT_TRUE(g_seen.empty());
    ASSERT_EQ(1u, hk::run());
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(LBDK_NF_BR_PRE_ROUTING, g_seen[0].hook);
    EXPECT_EQ("eth0", g_seen[0].dev);
}

}  // namespace

namespace {

std::vector<int> g_order;
unsigned first_hook(void *, sk_buff *, const nf_hook_state *)
{
    g_order.push_back(-5);
    return LBDK_NF_ACCEPT;
}
unsigned dropping_hook(void *, sk_buff *, const nf_hook_state *)
{
    g_order.push_back(0);
    return LBDK_NF_DROP;
}
unsigned late_hook(void *, sk_buff *, const nf_hook_state *)
{
    g_order.push_back(10);
    return LBDK_NF_ACCEPT;
}
unsigned sleeping_hook(void *, sk_buff *, const nf_hook_state *)
{
    socket *sock = nullptr;
    lbdk_packet_socket_create(0, &sock);  // may sleep: not allowed in a hook
    return LBDK_NF_ACCEPT;
}

// Hooks of one point run in priority order whatever the order of registration, and the first drop ends
// the walk; a registration failing part-way leaves nothing of its batch registered.
TEST(HostedHooks, PriorityOrderFirstDropWinsAndFailedBatchRollsBack)
{
    hk::reset();
    const lbdk_hook_ops ops[] = {
        {late_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, 10},
        {dropping_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, 0},
        {first_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_PRE_ROUTING, -5},
    };
    ASSERT_EQ(0, lbdk_nf_register_hooks(ops, 3));
    hk::Bytes f(60, 0);
    f[12] = 0x99;  // the probe's EtherType: past the filter
    g_order.clear();
    EXPECT_EQ(LBDK_NF_DROP, hk::run_hook(LBDK_NF_BR_PRE_ROUTING, f, 0, 0));
    EXPECT_EQ((std::vector<int>{-5, 0}), g_order);
    EXPECT_EQ(LBDK_NF_ACCEPT, hk::run_hook(LBDK_NF_BR_LOCAL_OUT, f, 0, 0));  // nothing registered there
    lbdk_nf_unregister_hooks(ops, 3);
    EXPECT_EQ(0u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));

    hk::fail_hook_register(-ENOMEM, 2);
    EXPECT_EQ(-ENOMEM, lbdk_nf_register_hooks(ops, 3));
    EXPECT_EQ(0u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    EXPECT_EQ(0, lbdk_nf_register_hooks(ops, 3));  // the fault was for one call
    EXPECT_EQ(3u, hk::hooks_registered(LBDK_NF_BR_PRE_ROUTING));
    hk::reset();
}

// A hook that calls a service that may sleep is a kernel bug, and the model stops on it.
TEST(HostedHooksDeathTest, SleepingInAHookIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run_sleeping_hook = [] {
        hk::reset();
        static const lbdk_hook_ops ops[] = {{sleeping_hook, LBDK_NFPROTO_BRIDGE, LBDK_NF_BR_LOCAL_OUT, 0}};
        lbdk_nf_register_hooks(ops, 1);
        hk::Bytes f(60, 0);
        f[12] = 0x99;
        hk::run_hook(LBDK_NF_BR_LOCAL_OUT, f, 0, 0);
    };
    EXPECT_DEATH(run_sleeping_hook(), "sock_create_kern may sleep and was called from atomic context");
}

}  // namespace
