// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the control socket's listening end.
#include "ctl_server.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lbdctl {

// Serves a line protocol on a Unix stream socket, driven by an event loop. open() has to succeed
// before attach() registers the socket; accept_one() then adds each connection as a source whose
// callback is readable(), which cuts the input into lines, hands the parsed ones to the handler
// and sends the replies through send(). publish() uses the same output path for the clients marked
// as following. Sources leave the loop before their descriptors are closed, so once attached the
// loop must outlive the server.
CtlServer::~CtlServer()
{
    for (Client &c : clients_) {
        if (loop_)
            loop_->remove(c.fd);
        close(c.fd);
    }
    if (fd_ >= 0) {
        if (loop_)
            loop_->remove(fd_);
        close(fd_);
        unlink(path_.c_str());
    }
}

int CtlServer::open(const std::string &path, int gid)
{
    sockaddr_un a{};
    // A path as long as sun_path is refused too, which leaves at least one zero byte of `a` to end
    // the string, since copy() adds none.
    if (path.size() >= sizeof a.sun_path)
        return -ENAMETOOLONG;
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    unlink(path.c_str());
    // Made with no permission at all, then opened up to 0660: no moment in which another user could connect.
    mode_t old = umask(0777);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (r != 0 || (gid >= 0 && chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) ||
        chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        // Only a successful bind() has made the file. errno was saved above because close() and
        // unlink() may change it.
        if (r == 0)
            unlink(path.c_str());
        return -e;
    }
    fd_ = fd;
    path_ = path;
    return 0;
}

void CtlServer::attach(EventLoop &loop, Handler handler)
{
    loop_ = &loop;
    handler_ = std::move(handler);
    loop.add(fd_, [this] { accept_one(); });
}

void CtlServer::accept_one()
{
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
        close(fd);
        return;
    }
    clients_.push_back(Client{fd, Peer{cr.pid, cr.uid, cr.gid}, {}, {}, false});
    // A std::list element keeps its address while others come and go, so the callback may hold
    // this pointer until drop() erases the client.
    Client *c = &clients_.back();
    loop_->add(fd, [this, c] { readable(*c); });
}

void CtlServer::readable(Client &c)
{
    char buf[1024];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(c);
        return;
    }
    if (n < 0)
        return;
    // A follower sends nothing more: what it does send is not read as requests.
    if (c.following)
        return;
    c.in.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        CtlRequest req;
        CtlReply reply;
        // When parsing fails, the reply parse_request was given is sent as it stands and the
        // handler is not called.
        if (parse_request(line, req, reply))
            reply = handler_(req, c.peer);
        // Set only after the handler returns: a publish() from inside the handler skips this
        // client, so it cannot drop `c` while it is in use here.
        if (reply.code == kCtlFollowing)
            c.following = true;
        if (!send(c, format_reply(reply) + "\n")) {
            drop(c);
            return;
        }
        if (c.following) {
            c.in.clear();
            return;
        }
    }
    // Complete lines are gone by now, so the limit applies to the unfinished one.
    if (c.in.size() > kCtlMaxLine)
        drop(c);
}

bool CtlServer::send(Client &c, const std::string &line)
{
    // Queued behind what an earlier call could not write, so lines leave whole and in order even
    // after a partial send.
    c.out += line;
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0)
            return false;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return c.out.size() <= kCtlMaxQueued;
}

void CtlServer::publish(const std::string &line)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        // Taken first, because drop() erases the element `it` points to.
        auto next = std::next(it);
        if (it->following && !send(*it, line + "\n"))
            drop(*it);
        it = next;
    }
}

std::size_t CtlServer::followers() const
{
    std::size_t n = 0;
    for (const Client &c : clients_)
        n += c.following;
    return n;
}

// Leaves `c` dangling, so callers must not touch it afterwards.
void CtlServer::drop(Client &c)
{
    loop_->remove(c.fd);
    close(c.fd);
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (&*it == &c) {
            clients_.erase(it);
            return;
        }
}

}  // namespace lbdctl
