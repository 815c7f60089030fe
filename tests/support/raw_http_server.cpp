/*
 * Listens on a loopback port and plays one scripted behaviour to each connection. The acceptor
 * thread gives every accepted connection a slot in `seen` and a thread running serve(), which
 * records the bytes until its mode says to stop, then answers, resets or closes. Tests read the
 * record through captured() and sleep on `changed` until a counter is high enough. Threads wait in
 * short polls, so that the destructor's `stopping` flag ends them; the acceptor joins the
 * connection threads before it ends itself.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace parlox::testing {

namespace {

// Bounds how long an idle thread takes to notice `stopping`.
constexpr int kPollMs = 20;

// The Content-Length of a request head, 0 without one.
std::size_t content_length(std::string_view head) {
    // Header names are case-insensitive, so the search runs on a lower-case copy.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the searched text, line break included. stoull skips the space and stops
    // at the line end: "Content-Length: 12" gives 12.
    return std::stoull(lower.substr(at + 17));
}

}  // namespace

// `mutex` guards `seen` and the two counters. `options`, `listener` and `port` need no lock: they
// are set before the acceptor thread starts and only read while threads run.
struct RawHttpServer::Impl {
    Options options;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections;  // acceptor thread only, joined at the end

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // One entry per connection, never removed. Threads hold an index, not a reference, because
    // growth can move the strings.
    std::vector<std::string> seen;
    std::size_t heads = 0;
    std::size_t client_closes = 0;

    // Wakes nobody, as the waiting functions look only at the counters.
    void append(std::size_t slot, const char* data, std::size_t n) {
        std::lock_guard lk(mutex);
        seen[slot].append(data, n);
    }
    std::string bytes_of(std::size_t slot) {
        std::lock_guard lk(mutex);
        return seen[slot];
    }
    // `counter` must be `heads` or `client_closes`; changing it under the mutex keeps a waiter
    // from missing the wake-up.
    void count(std::size_t& counter) {
        std::lock_guard lk(mutex);
        ++counter;
        changed.notify_all();
    }

    // Reads what is there within one poll round: >0 bytes, 0 at the client's
    // end, -1 on an error, -2 when nothing came.
    ssize_t read_some(int fd, char* buf, std::size_t cap) {
        pollfd p{fd, POLLIN, 0};
        // A failed poll counts as a quiet round too, so the caller looks at `stopping` and tries
        // again.
        if (::poll(&p, 1, kPollMs) <= 0) return -2;
        const ssize_t n = ::recv(fd, buf, cap, 0);
        return n < 0 ? -1 : n;
    }

    void serve(int fd, std::size_t slot) {
        char buf[16384];
        std::size_t total = 0;
        bool head_seen = false;
        std::size_t wanted = 0;  // head + body once the head is in
        bool client_gone = false;
        while (!stopping) {
            std::size_t cap = sizeof buf;
            // Never reads past the reset point: with 65536 set and 60000 read, at most 5536 more.
            if (options.mode == Mode::ResetAfter) cap = std::min(cap, options.reset_after - total);
            // Reached only when `reset_after` is 0; a recv of no bytes would return 0 and look
            // like the client's end.
            if (cap == 0) break;
            const ssize_t n = read_some(fd, buf, cap);
            if (n == -2) continue;
            if (n <= 0) {
                client_gone = true;
                break;
            }
            append(slot, buf, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (!head_seen) {
                // The head can arrive in pieces, so the search covers all bytes so far, not just
                // the last read.
                const std::string so_far = bytes_of(slot);
                const auto end = so_far.find("\r\n\r\n");
                if (end != std::string::npos) {
                    head_seen = true;
                    // For "POST / HTTP/1.1" and "Content-Length: 5" the blank line is found at 34,
                    // so 34 + 4 + 5 = 43 bytes are wanted.
                    wanted = end + 4 + content_length(so_far.substr(0, end + 2));
                    // Counted before the body is complete, so a test woken by this may still see
                    // part of a request.
                    count(heads);
                }
            }
            if (options.mode == Mode::ResetAfter && total >= options.reset_after) break;
            // NeverAnswer is left out, so it keeps reading here until the client goes or the
            // server stops.
            if (head_seen && total >= wanted && options.mode != Mode::ResetAfter && options.mode != Mode::NeverAnswer) break;
        }
        if (options.mode == Mode::NeverAnswer) {
            // Hold the connection until the client lets go of it.
            while (!stopping && !client_gone) {
                const ssize_t n = read_some(fd, buf, sizeof buf);
                if (n == -2) continue;
                if (n <= 0) client_gone = true;
                else append(slot, buf, static_cast<std::size_t>(n));
            }
            // An end caused by `stopping` is not counted as a client's close.
            if (client_gone) count(client_closes);
        } else if (options.mode == Mode::ResetAfter) {
            // Lingering on with a time of 0 makes the close below send a reset instead of an
            // orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (options.mode == Mode::Answer && !client_gone) {
            std::size_t sent = 0;
            while (sent < options.answer.size()) {
                // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a
                // vanished client into an error instead of a SIGPIPE that would end the test
                // process.
                const ssize_t n = ::send(fd, options.answer.data() + sent, options.answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::size_t slot;
            {
                std::lock_guard lk(mutex);
                // The slot is taken before the thread starts, so entries follow the order of
                // acceptance and a silent connection has one too.
                slot = seen.size();
                seen.emplace_back();
            }
            connections.emplace_back([this, fd, slot] { serve(fd, slot); });
        }
        for (auto& t : connections) t.join();
    }
};

RawHttpServer::RawHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is 0, so the system picks a free one, and getsockname reads it back.
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("RawHttpServer: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(addr.sin_port);
    // Started last, since the thread reads the options and the listener without a lock.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
    impl_->stopping = true;
    // The listener is closed only after this join, so the acceptor never polls a closed or reused
    // descriptor.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    ::close(impl_->listener);
}

std::uint16_t RawHttpServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string RawHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<std::string> RawHttpServer::captured() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->seen;
}

bool RawHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mutex);
    // The count runs from the server's start, so requests that came before the call satisfy it at
    // once.
    return impl_->changed.wait_for(lk, limit, [&] { return impl_->heads >= count; });
}

bool RawHttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mutex);
    return impl_->changed.wait_for(lk, limit, [&] { return impl_->client_closes >= count; });
}

}  // namespace parlox::testing
