// SPDX-License-Identifier: GPL-2.0-only
// What `run` makes of the links: rtnetlink's link messages read byte for byte, the probe rounds (new tokens
// every round, indexes looked up again, ports that cannot be probed said once), and held ports put back by
// someone else held again.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "config.h"
#include "events.h"
#include "fake_env.h"
#include "link_monitor.h"
#include "probe_round.h"

namespace lbdctl {
namespace {

// A link message as the kernel lays it out: header, ifinfomsg, attributes (nests closed by nest_end).
class Msg {
public:
    Msg(std::uint16_t type, unsigned char family, int ifindex, unsigned flags)
    {
        b_.resize(NLMSG_HDRLEN);
        ifinfomsg ifi{};
        ifi.ifi_family = family;
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = flags;
        put(&ifi, sizeof ifi);
        type_ = type;
    }
    Msg &str(std::uint16_t t, const char *s) { return attr(t, s, std::strlen(s) + 1); }
    Msg &u32(std::uint16_t t, std::uint32_t v) { return attr(t, &v, 4); }
    Msg &u8(std::uint16_t t, std::uint8_t v) { return attr(t, &v, 1); }
    Msg &nest(std::uint16_t t)
    {
        open_.push_back(b_.size());
        return attr(t, nullptr, 0);
    }
    Msg &end()
    {
        std::size_t at = open_.back();
        open_.pop_back();
        std::uint16_t len = static_cast<std::uint16_t>(b_.size() - at);
        std::memcpy(&b_[at], &len, 2);
        return *this;
    }
    Bytes bytes() const
    {
        Bytes b = b_;
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(b.size());
        h.nlmsg_type = type_;
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    }

private:
    Msg &attr(std::uint16_t t, const void *data, std::size_t len)
    {
        nlattr a{};
        a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
        a.nla_type = t;
        put(&a, sizeof a);
        put(data, len);
        return *this;
    }
    void put(const void *p, std::size_t len)
    {
        const std::uint8_t *c = static_cast<const std::uint8_t *>(p);
        b_.insert(b_.end(), c, c + len);
        b_.resize(NLMSG_ALIGN(b_.size()));
    }
    Bytes b_;
    std::uint16_t type_;
    std::vector<std::size_t> open_;
};

std::optional<LinkFact> parse(const Bytes &b) { return parse_link_message(b.data(), b.size()); }

TEST(LinkMessages, TheFactsOfEachKind)
{
    // A port of br0 (7) as the interfaces' messages show it: state in the bridge's "slave data".
    Bytes port = Msg(RTM_NEWLINK, AF_UNSPEC, 5, IFF_UP | IFF_RUNNING)
                     .str(IFLA_IFNAME, "lan5")
                     .u32(IFLA_MASTER, 7)
                     .nest(IFLA_LINKINFO)
                     .str(IFLA_INFO_SLAVE_KIND, "bridge")
                     .nest(IFLA_INFO_SLAVE_DATA)
                     .u8(IFLA_BRPORT_PRIORITY, 32)
                     .u8(IFLA_BRPORT_STATE, 3)
                     .end()
                     .end()
                     .bytes();
    // The bridge's own message of a port: IFLA_PROTINFO, nested (flagged so by Linux 5.2 on, not by 4.4).
    Bytes brFlagged = Msg(RTM_NEWLINK, AF_BRIDGE, 5, IFF_UP)
                          .str(IFLA_IFNAME, "lan5")
                          .u32(IFLA_MASTER, 7)
                          .nest(IFLA_PROTINFO | NLA_F_NESTED)
                          .u8(IFLA_BRPORT_STATE, 0)
                          .end()
                          .bytes();
    Bytes br44 = Msg(RTM_NEWLINK, AF_BRIDGE, 5, 0)
                     .str(IFLA_IFNAME, "lan5")
                     .u32(IFLA_MASTER, 7)
                     .nest(IFLA_PROTINFO)
                     .u8(IFLA_BRPORT_STATE, 4)
                     .end()
                     .bytes();
    // Out of the bridge (the bridge's RTM_DELLINK), and deleted (the interfaces' RTM_DELLINK).
    Bytes left = Msg(RTM_DELLINK, AF_BRIDGE, 5, IFF_UP)
                     .str(IFLA_IFNAME, "lan5")
                     .u32(IFLA_MASTER, 7)
                     .nest(IFLA_PROTINFO)
                     .u8(IFLA_BRPORT_STATE, 3)
                     .end()
                     .bytes();
    Bytes gone = Msg(RTM_DELLINK, AF_UNSPEC, 9, 0).str(IFLA_IFNAME, "br1").bytes();
    // A bonded interface's slave data carries no bridge port state, whatever its attribute numbers.
    Bytes bond = Msg(RTM_NEWLINK, AF_UNSPEC, 6, IFF_UP)
                     .str(IFLA_IFNAME, "eth6")
                     .u32(IFLA_MASTER, 8)
                     .nest(IFLA_LINKINFO)
                     .str(IFLA_INFO_SLAVE_KIND, "bond")
                     .nest(IFLA_INFO_SLAVE_DATA)
                     .u8(IFLA_BRPORT_STATE, 1)
                     .end()
                     .end()
                     .bytes();
    struct Case {
        const char *name;
        Bytes msg;
        unsigned ifindex;
        const char *ifname;
        bool present, up;
        unsigned master;
        std::optional<int> state;
    } cases[] = {
        {"port", port, 5, "lan5", true, true, 7, 3},
        {"bridge_flagged", brFlagged, 5, "lan5", true, true, 7, 0},
        {"bridge_4_4", br44, 5, "lan5", true, false, 7, 4},
        {"left_the_bridge", left, 5, "lan5", true, true, 0, std::nullopt},
        {"deleted", gone, 9, "br1", false, false, 0, std::nullopt},
        {"bond", bond, 6, "eth6", true, true, 8, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LinkFact> f = parse(c.msg);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->ifindex, c.ifindex);
        EXPECT_EQ(f->ifname, c.ifname);
        EXPECT_EQ(f->present, c.present);
        EXPECT_EQ(f->up, c.up);
        EXPECT_EQ(f->master, c.master);
        EXPECT_EQ(f->portState, c.state);
    }

    // Not a link message, or not whole: nothing. An attribute running past the message ends the reading.
    Bytes route = Msg(RTM_NEWROUTE, AF_INET, 0, 0).bytes();
    EXPECT_FALSE(parse(route));
    EXPECT_FALSE(parse(Bytes(port.begin(), port.begin() + 20)));
    Bytes cut = port;
    std::uint32_t shorter = NLMSG_LENGTH(sizeof(ifinfomsg)) + 6;  // inside the name's attribute
    std::memcpy(cut.data(), &shorter, 4);
    std::optional<LinkFact> f = parse(cut);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ifindex, 5u);
    EXPECT_EQ(f->ifname, "");

    // A datagram of several messages, the one that is not a link message skipped.
    Bytes dgram = port;
    dgram.insert(dgram.end(), route.begin(), route.end());
    dgram.insert(dgram.end(), gone.begin(), gone.end());
    std::vector<LinkFact> all = parse_link_datagram(dgram.data(), dgram.size());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].ifname, "lan5");
    EXPECT_EQ(all[1].ifname, "br1");
}

// ---- the rounds -------------------------------------------------------------------------------------------

std::vector<PortArg> two_ports()
{
    Config c =
        parse_config("send_on: br0\nports:\n  - {slot: 0, ifname: eth0}\n  - {slot: 2, ifname: eth2}\n", "f.yaml");
    return c.ports;
}

std::string token_of(const LBD_PKT_INFO &r)
{
    Token t;
    std::memcpy(t.data(), r.hmac, t.size());
    return format_token(t);
}

class ProbeRoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.io.fakePorts.ports["br0"] = {};
        env.io.fakePorts.ports["eth0"] = {};
        env.io.fakePorts.ports["eth2"] = {};
    }
    ProbeRounds::Round next(std::int64_t s, std::set<std::uint16_t> heldSlots = {})
    {
        return rounds.next(
            env, env.io.fakePorts, [&](std::uint16_t slot) { return heldSlots.count(slot) > 0; },
            Now{s * 1000, 1700000000 + s});
    }
    FakeEnv env;
    ProbeRounds rounds{two_ports()};
};

TEST_F(ProbeRoundsTest, NewTokensEveryRoundAndTheIndexesOfNow)
{
    std::set<std::string> tokens;
    for (int i = 0; i < 3; i++) {
        ProbeRounds::Round r = next(i * 5);
        EXPECT_EQ(r.slots, (std::vector<std::uint16_t>{0, 2}));
        EXPECT_TRUE(r.events.empty());
        EXPECT_STREQ(r.table[2].ifname, "eth2");
        EXPECT_EQ(r.table[2].ifindex, 7);
        EXPECT_EQ(r.table[2].portIndex, 2);
        EXPECT_STREQ(r.table[1].ifname, "");  // an unused slot: empty, its own slot, a zero token
        EXPECT_EQ(r.table[1].portIndex, 1);
        EXPECT_EQ(token_of(r.table[1]), std::string(32, '0'));
        tokens.insert(token_of(r.table[0]));
        tokens.insert(token_of(r.table[2]));
    }
    EXPECT_EQ(tokens.size(), 6u);

    // A held port keeps its record (the module finds its slot by its name) and is not probed.
    ProbeRounds::Round h = next(15, {2});
    EXPECT_EQ(h.slots, (std::vector<std::uint16_t>{0}));
    EXPECT_STREQ(h.table[2].ifname, "eth2");

    // The bridge deleted and made again: a new index. The message about it asks for a round, which sends
    // the new index; a message that changes nothing asks for none.
    LinkFact same{7, "br0", true, true, 0, std::nullopt};
    EXPECT_FALSE(rounds.concerns(same));
    EXPECT_FALSE(rounds.concerns(LinkFact{3, "eth9", true, true, 0, std::nullopt}));
    EXPECT_TRUE(rounds.concerns(LinkFact{7, "br0", false, false, 0, std::nullopt}));
    env.interfaces["br0"] = 21;
    EXPECT_TRUE(rounds.concerns(LinkFact{21, "br0", true, true, 0, std::nullopt}));
    // Renamed: its old index under another name.
    EXPECT_TRUE(rounds.concerns(LinkFact{4, "lan2", true, true, 7, 3}));
    ProbeRounds::Round again = next(16);
    EXPECT_EQ(again.table[0].ifindex, 21);
    EXPECT_EQ(again.table[2].ifindex, 21);
    EXPECT_FALSE(rounds.concerns(LinkFact{21, "br0", true, true, 0, std::nullopt}));
}

TEST_F(ProbeRoundsTest, APortThatCannotBeProbedIsToldOnceThenWhenItCanAgain)
{
    auto reasons = [](const ProbeRounds::Round &r) {
        std::vector<std::string> v;
        for (const Event &e : r.events)
            v.push_back(std::string(event_name(e.kind)) + " " + std::to_string(*e.port) + " " + e.reason);
        return v;
    };
    env.interfaces.erase("br0");
    ProbeRounds::Round gone = next(0);
    EXPECT_TRUE(gone.slots.empty());
    EXPECT_EQ(reasons(gone), (std::vector<std::string>{
                                 "not-probed 0 there is no interface named br0 to send them on",
                                 "not-probed 2 there is no interface named br0 to send them on",
                             }));
    EXPECT_STREQ(gone.table[2].ifname, "eth2");
    EXPECT_EQ(gone.table[2].ifindex, 0);
    EXPECT_TRUE(next(5).events.empty());  // said once

    env.interfaces["br0"] = 22;
    env.io.fakePorts.ports["br0"].up = false;
    EXPECT_EQ(reasons(next(10)), (std::vector<std::string>{
                                     "not-probed 0 the interface they are sent on, br0, is down",
                                     "not-probed 2 the interface they are sent on, br0, is down",
                                 }));
    env.io.fakePorts.ports["br0"].up = true;
    env.interfaces.erase("eth2");
    ProbeRounds::Round back = next(15);
    EXPECT_EQ(reasons(back), (std::vector<std::string>{"probing 0 ", "not-probed 2 there is no interface named eth2"}));
    EXPECT_EQ(back.slots, (std::vector<std::uint16_t>{0}));

    // As a line: what, which port, why.
    Names names{{2, "eth2"}};
    EXPECT_EQ(event_message(back.events[1], names),
              "not-probed: the probes of port 2 (eth2) cannot be sent: there is no interface named eth2");
    EXPECT_EQ(event_message(back.events[0], {}), "probing: the probes of port 0 go out again");

    // The random source failing ends the run rather than reusing a round's tokens.
    struct NoRandom : FakeEnv {
        bool random(std::uint8_t *, std::size_t) override { return false; }
    } broken;
    ProbeRounds r2{two_ports()};
    EXPECT_THROW(r2.next(
                     broken, env.io.fakePorts, [](std::uint16_t) { return false; }, Now{}),
                 Error);
}

// ---- held again -------------------------------------------------------------------------------------------

TEST(ProtectorOnLink, AHeldPortChangedBehindItsBackIsHeldAgain)
{
    FakePorts fake;
    for (const char *n : {"up0", "eth1", "eth2"})
        fake.ports[n] = {};
    Protector p({{0, "up0", Action::report, true}, {1, "eth1", Action::block, false}, {2, "eth2", Action::down, false}},
                Timing{30, 120}, fake);
    auto at = [](std::int64_t s) { return Now{s * 1000, 1700000000 + s}; };
    auto fact = [](const char *name, bool up, std::optional<int> state) {
        return LinkFact{1, name, true, up, 9, state};
    };
    ASSERT_EQ(p.on_report(Report{2, 1}, at(0)).at(0).kind, Event::Acted);  // eth2 (the higher slot), down
    ASSERT_EQ(p.on_report(Report{0, 1}, at(0)).at(0).kind, Event::Acted);  // eth1 blocked
    ASSERT_EQ(fake.ports["eth1"].state, kBlockedState);
    ASSERT_FALSE(fake.ports["eth2"].up);
    fake.calls.clear();

    // The message is only a hint: it says forwarding, the port is still blocked (the message was older than
    // the block): nothing is done. Likewise for a link still down, a port that is not ours or not held.
    EXPECT_TRUE(p.on_link(fact("eth1", true, kPortForwarding), at(1)).empty());
    EXPECT_TRUE(p.on_link(fact("eth2", true, std::nullopt), at(1)).empty());
    EXPECT_TRUE(p.on_link(fact("up0", true, kPortForwarding), at(1)).empty());
    EXPECT_TRUE(p.on_link(LinkFact{1, "eth1", false, false, 0, std::nullopt}, at(1)).empty());
    EXPECT_TRUE(fake.calls.empty());

    // Put back: held again, the wait going on as it was.
    fake.ports["eth1"].state = kPortForwarding;
    fake.ports["eth2"].up = true;
    std::vector<Event> ev = p.on_link(fact("eth1", true, std::nullopt), at(3));
    std::vector<Event> ev2 = p.on_link(fact("eth2", true, std::nullopt), at(4));
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev2.size(), 1u);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"state eth1 0", "up eth2 0"}));
    Names names{{1, "eth1"}, {2, "eth2"}};
    EXPECT_EQ(event_text(ev[0], names), "2023-11-14T22:13:23Z  re-held: blocked port 1 (eth1) again: it was put back "
                                        "to forwarding, not by lbdctl; held until 2023-11-14T22:13:50Z");
    EXPECT_EQ(event_message(ev2[0], names),
              "re-held: took port 2 (eth2) down again: its link was set up, not by lbdctl; held until "
              "2023-11-14T22:13:50Z");
    EXPECT_EQ(event_json(ev[0], names)["event"], "re-held");
    EXPECT_EQ(p.next_deadline_ms(), 30000);
    EXPECT_TRUE(p.held(1));

    // The kernel refuses: said, as a failure to block (not to unblock).
    fake.ports["eth1"].state = kPortForwarding;
    fake.ports["eth1"].refuse = "not allowed";
    std::vector<Event> no = p.on_link(fact("eth1", true, kPortForwarding), at(5));
    ASSERT_EQ(no.size(), 1u);
    EXPECT_EQ(event_message(no[0], names), "failed: cannot block port 1 (eth1) again: it was put back to forwarding, "
                                           "not by lbdctl; not allowed; left as it is");
    // Messages were lost: every held port is looked at (eth2 went up again meanwhile).
    fake.ports["eth1"].refuse.clear();
    fake.ports["eth2"].up = true;
    EXPECT_EQ(p.recheck_all(at(6)).size(), 2u);
    EXPECT_EQ(fake.ports["eth1"].state, kBlockedState);
    EXPECT_FALSE(fake.ports["eth2"].up);
}

}  // namespace
}  // namespace lbdctl
