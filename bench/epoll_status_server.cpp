// The least server of the status exchange, in C style and linking only the
// C library: one thread, one epoll set, each connection read to its whole
// request frame and answered with the idle status frame, then closed.
// daemon_bench times round trips to it beside parloxd's as their floor.
//   epoll_status_server <socket path>     (ends at SIGTERM)
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kIdleReply[] = "\0\0\0\x1e{\"status\":\"ok\",\"state\":\"idle\"}";

struct Client {
    int fd;
    size_t got;
    unsigned char buf[4096];
};

// Reads what the client has sent; once its frame is whole it is answered,
// and the connection is closed when done with (answered or not).
void serve(int ep, Client* c) {
    for (;;) {
        const ssize_t n = read(c->fd, c->buf + c->got, sizeof c->buf - c->got);
        if (n > 0) {
            c->got += static_cast<size_t>(n);
            if (c->got >= 4) {
                const size_t want = 4 + ((size_t)c->buf[0] << 24 | (size_t)c->buf[1] << 16 | (size_t)c->buf[2] << 8 | c->buf[3]);
                if (want > sizeof c->buf) break;
                if (c->got >= want) {
                    if (write(c->fd, kIdleReply, sizeof kIdleReply - 1) < 0) break;
                    break;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        break;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    delete c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: epoll_status_server <socket path>\n");
        return 2;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(addr.sun_path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 128) != 0) {
        perror("epoll_status_server");
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    struct epoll_event ready[64];
    for (;;) {
        const int n = epoll_wait(ep, ready, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.ptr) {
                serve(ep, static_cast<Client*>(ready[i].data.ptr));
                continue;
            }
            for (;;) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                Client* c = new Client{fd, 0, {}};
                struct epoll_event cev;
                cev.events = EPOLLIN;
                cev.data.ptr = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                // The request is often there already.
                serve(ep, c);
            }
        }
    }
}
