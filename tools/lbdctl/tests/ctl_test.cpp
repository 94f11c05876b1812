// SPDX-License-Identifier: GPL-2.0-only
// The control protocol byte for byte (ctl_proto.h), and the socket's two ends talking through a real Unix
// socket in a temporary directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "ctl_client.h"
#include "ctl_proto.h"
#include "ctl_server.h"

namespace lbdctl {
namespace {

// No module behind the loop: poll(2) skips a negative descriptor.
class NullTransport final : public Transport {
public:
    // Only the control socket gives the loop work in these tests, so this transport never has
    // anything to send or deliver.
    std::uint32_t port_id() const override { return 0; }
    int send(const Bytes &) override { return 0; }
    int recv(Bytes &, int) override { return 0; }
};

// Whole strings are compared, so key order, spacing and left-out fields all count: "port" and
// "config" appear only in the request that sets them, and "data" only once the reply is given
// some.
TEST(CtlProto, RequestsRepliesAndEventsAreTheseBytes)
{
    CtlRequest b;
    b.id = 7;
    b.cmd = "block";
    b.port = 2;
    EXPECT_EQ(format_request(b), R"j({"id":7,"cmd":"block","port":2})j");
    CtlRequest c;
    c.id = 8;
    c.cmd = "check";
    // The quotes inside the name exercise escaping: the line must carry them with backslashes, and
    // parsing must give the plain name back.
    c.config = "/etc/lbd \"x\".yaml";
    EXPECT_EQ(format_request(c), R"j({"id":8,"cmd":"check","config":"/etc/lbd \"x\".yaml"})j");

    CtlReply r;
    r.id = 7;
    r.msg = "blocked port 2 (eth2)";
    EXPECT_EQ(format_reply(r), R"j({"id":7,"code":0,"msg":"blocked port 2 (eth2)"})j");
    r.code = kCtlConfigError;
    r.msg = "x.yaml:3: bad";
    r.data = nlohmann::json{{"a", 1}};
    EXPECT_EQ(format_reply(r), R"j({"id":7,"code":8002,"msg":"x.yaml:3: bad","data":{"a":1}})j");
    EXPECT_EQ(format_event(nlohmann::json{{"event", "acted"}}, 4, "acted: x"),
              R"j({"event":{"event":"acted"},"priority":4,"text":"acted: x"})j");

    // What one end formats the other parses back.
    CtlRequest q;
    CtlReply err;
    ASSERT_TRUE(parse_request(format_request(b), q, err)) << err.msg;
    EXPECT_EQ(q.id, 7);
    EXPECT_EQ(q.cmd, "block");
    EXPECT_EQ(q.port, 2);
    ASSERT_TRUE(parse_request(format_request(c), q, err)) << err.msg;
    EXPECT_EQ(q.config, "/etc/lbd \"x\".yaml");
    CtlReply back;
    ASSERT_TRUE(parse_reply(format_reply(r), back));
    EXPECT_EQ(back.code, 8002);
    EXPECT_EQ(back.msg, "x.yaml:3: bad");
    EXPECT_EQ(back.data["a"], 1);
    // Being JSON is not enough for a reply: an object without "code" is refused just as plain text
    // is.
    EXPECT_FALSE(parse_reply(R"j({"id":1,"msg":"no code"})j", back));
    EXPECT_FALSE(parse_reply("pong", back));
}

TEST(CtlProto, BadRequestsGetTheirCodeAndTheirId)
{
    struct Case {
        const char *line;
        int code;
        // The id the refusal must carry: the request's own once it could be read, so that a client
        // can match the answer, and 0 where the line is no object or its id is no whole number.
        std::int64_t id;
        const char *msg;
    };
    // A missing port, -1 and the string "2" must all end in the same message, while a port given
    // to a command that takes none has a message of its own.
    const Case cases[] = {
        {"ping", kCtlBadRequest, 0, "not a JSON object"},
        {"[1]", kCtlBadRequest, 0, "not a JSON object"},
        {R"j({"id":"x","cmd":"ping"})j", kCtlBadRequest, 0, "\"id\" is not a whole number"},
        {R"j({"id":3})j", kCtlBadRequest, 3, "no \"cmd\""},
        {R"j({"id":4,"cmd":"shutdown"})j", kCtlUnknown, 4, "unknown command \"shutdown\""},
        {R"j({"id":5,"cmd":"block"})j", kCtlBadArgument, 5, "block needs a \"port\": a slot number"},
        {R"j({"id":6,"cmd":"unblock","port":-1})j", kCtlBadArgument, 6, "unblock needs a \"port\": a slot number"},
        {R"j({"id":7,"cmd":"block","port":"2"})j", kCtlBadArgument, 7, "block needs a \"port\": a slot number"},
        {R"j({"id":8,"cmd":"status","port":2})j", kCtlBadArgument, 8, "status takes no \"port\""},
        {R"j({"id":9,"cmd":"check","config":""})j", kCtlBadArgument, 9, "\"config\" is not a file name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh for each row, so that nothing left by the row before can satisfy the checks.
        CtlRequest q;
        CtlReply e;
        EXPECT_FALSE(parse_request(c.line, q, e));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.msg, c.msg);
    }
    EXPECT_TRUE(ctl_mutates("reload"));
    EXPECT_TRUE(ctl_mutates("unblock"));
    EXPECT_FALSE(ctl_mutates("status"));
    EXPECT_FALSE(ctl_mutates("check"));
}

// The server in a loop of its own, a client on the socket: replies come back with the peer's credentials
// seen, a follower gets events and nothing else, and a follower that stops reading is dropped.
TEST(CtlSocket, RepliesEventsAndASlowFollowerDropped)
{
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array;
    // afterwards it holds the directory's name, which the socket path and the final rmdir() use.
    char tmpl[] = "/tmp/lbdctl-ctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/ctl";
    int err = 0;
    std::unique_ptr<EventLoop> loop = make_poll_loop(err);
    ASSERT_TRUE(loop) << err;
    {
        // The loop is declared outside this block and so outlives the server attached to it; the
        // end of the block destroys the server before the path is looked at again.
        CtlServer server;
        ASSERT_EQ(server.open(path, -1), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for owner
        // and group, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        Peer seen;
        // Echoes the command as the message, so a reply shows which request got here, and keeps
        // the peer for the credential checks below.
        server.attach(*loop, [&](const CtlRequest &q, const Peer &p) {
            seen = p;
            CtlReply r;
            r.id = q.id;
            r.code = q.cmd == "events" ? kCtlFollowing : kCtlOk;
            r.msg = q.cmd;
            return r;
        });
        NullTransport none;
        // Both ends live in this one thread: the server reads and answers requests only while a
        // turn runs, so requests are sent first and replies read after.
        auto turn = [&] { loop->wait(none, 50); };

        std::unique_ptr<CtlConnection> c;
        ASSERT_EQ(ctl_connect(path, c), 0);
        CtlRequest ping;
        ping.id = 1;
        ping.cmd = "ping";
        ASSERT_EQ(c->send_line(format_request(ping)), 0);
        // The handler would answer this with code 0 and "nope" as the message; the 9002 expected
        // below shows that the server refuses an unknown command before the handler is asked.
        ASSERT_EQ(c->send_line("{\"id\":2,\"cmd\":\"nope\"}"), 0);
        std::string line;
        for (int i = 0; i < 20 && server.followers() == 0; i++)
            turn();
        ASSERT_EQ(c->read_line(line, 1000), 1);
        EXPECT_EQ(line, R"j({"id":1,"code":0,"msg":"ping"})j");
        ASSERT_EQ(c->read_line(line, 1000), 1);
        EXPECT_EQ(line, R"j({"id":2,"code":9002,"msg":"unknown command \"nope\""})j");
        // The client is this same process, so the peer's credentials must be the test's own.
        EXPECT_EQ(seen.uid, getuid());
        EXPECT_EQ(seen.pid, getpid());

        std::unique_ptr<CtlConnection> f;
        ASSERT_EQ(ctl_connect(path, f), 0);
        CtlRequest ev;
        ev.id = 3;
        ev.cmd = "events";
        ASSERT_EQ(f->send_line(format_request(ev)), 0);
        // Stops at the first turn that leaves a follower registered; the assertion after it
        // catches the case where 20 turns were not enough.
        for (int i = 0; i < 20 && server.followers() == 0; i++)
            turn();
        ASSERT_EQ(server.followers(), 1u);
        ASSERT_EQ(f->read_line(line, 1000), 1);
        EXPECT_EQ(line, R"j({"id":3,"code":1,"msg":"events"})j");
        // No turn follows before the read, so publish() itself has to get the line to the
        // follower's socket.
        server.publish("{\"event\":1}");
        ASSERT_EQ(f->read_line(line, 1000), 1);
        EXPECT_EQ(line, "{\"event\":1}");
        // A follower that reads nothing: past kCtlMaxQueued bytes queued (beyond the socket's own buffer) it
        // is dropped, and the others go on.
        const std::string big(1000, 'x');
        // At most 2000 lines of 1000 bytes, about 2 MB, and it ends as soon as the follower is
        // gone. The loop is not turned here, so the drop cannot depend on a turn.
        for (int i = 0; i < 2000 && server.followers() == 1; i++)
            server.publish(big);
        EXPECT_EQ(server.followers(), 0u);
        CtlReply reply;
        // The request is sent although the wait of 0 runs out. It stays in the socket, the next
        // turn answers it, and the late reply is read separately.
        ASSERT_EQ(ctl_request(*c, ping, reply, 0), -ETIMEDOUT);  // no turn of the loop yet
        turn();
        ASSERT_EQ(c->read_line(line, 1000), 1);
        // This connection was open during all the publishing but never asked for events, so the
        // next line it reads must be the ping's reply and not an event.
        EXPECT_EQ(line, R"j({"id":1,"code":0,"msg":"ping"})j");
    }
    // The server gone, its socket with it.
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
    std::unique_ptr<CtlConnection> none;
    EXPECT_EQ(ctl_connect(path, none), -ENOENT);
    // rmdir() removes only an empty directory, so it relies on the server having taken its socket
    // file away.
    rmdir(tmpl);
}

}  // namespace
}  // namespace lbdctl
