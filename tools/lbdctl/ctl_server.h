// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the daemon's end of the control socket: the listening socket, the clients' buffers, their
// credentials (SO_PEERCRED) and the list of those following events. Requests go to a handler (the
// daemon's); this file only moves lines.
#ifndef LBDCTL_CTL_SERVER_H
#define LBDCTL_CTL_SERVER_H

#include <functional>
#include <list>
#include <string>

#include "ctl_proto.h"
#include "event_loop.h"

namespace lbdctl {

// Who is on the other end of a connection, as the kernel says.
struct Peer {
    int pid = 0;
    unsigned uid = 0;
    unsigned gid = 0;
};

using CtlHandler = std::function<CtlReply(const CtlRequest &, const Peer &)>;

// What the daemon needs of its socket (a stand-in in tests).
class CtlListener {
public:
    virtual ~CtlListener() = default;
    // Accepts and reads from within the loop's wait; each request line goes to `handler`, its reply back. A
    // reply kCtlFollowing makes the connection one that carries events only.
    virtual void attach(EventLoop &loop, CtlHandler handler) = 0;
    // One event line to every connection following them.
    virtual void publish(const std::string &line) = 0;
};

class CtlServer final : public CtlListener {
public:
    using Handler = CtlHandler;
    CtlServer() = default;
    CtlServer(const CtlServer &) = delete;
    CtlServer &operator=(const CtlServer &) = delete;
    ~CtlServer() override;

    // Listens on `path`, mode 0660, its group `gid` (-1: the process's own). A socket left there is removed
    // first: call it only with the owner's lock held, which proves nobody else listens. 0 or -errno.
    int open(const std::string &path, int gid);
    void attach(EventLoop &loop, Handler handler) override;
    // A connection that has more than kCtlMaxQueued bytes waiting is dropped.
    void publish(const std::string &line) override;
    std::size_t followers() const;

private:
    struct Client {
        int fd = -1;
        Peer peer;
        std::string in, out;
        bool following = false;
    };
    void accept_one();
    void readable(Client &c);
    // Writes what is queued; false when the client is to be dropped.
    bool send(Client &c, const std::string &line);
    void drop(Client &c);

    int fd_ = -1;
    std::string path_;
    EventLoop *loop_ = nullptr;
    Handler handler_;
    std::list<Client> clients_;
};

}  // namespace lbdctl

#endif
