/*
 * Test doubles for the far end of a Unix socket, one on a thread of the test process and one in a
 * forked child under another uid. The thread accepts a client, runs the handler on it and closes
 * it before it accepts the next, so a handler that blocks holds up later clients. A frame is a
 * four-byte big-endian length followed by the body, for requests and framed answers alike. The
 * child instead reports over a pipe, first that it listens and then a byte count per client.
 */
#include "support/fake_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace parlox::testing {

FakeDaemon::FakeDaemon(std::filesystem::path socket, OnClient on_client)
    : socket_(std::move(socket)), on_client_(std::move(on_client)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    // Listening before the constructor returns lets a test connect at once, as the kernel queues
    // clients until the thread accepts them. The descriptor is closed by hand on failure because a
    // throwing constructor runs no destructor.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed on " + socket_.string());
    }
    // Started last, since serve() uses the listening descriptor and the other members straight
    // away.
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    // The flag has to be set before the join: serve() sees it after at most one 50 ms poll and
    // hold_until_stopped() after a 20 ms sleep. A handler inside read_request() does not look at
    // it and can delay the join until its 5 s are over.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    // The error_code form keeps a socket file that is already gone from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
}

// The bytes go out without a length being added, so a test can send a broken or partial frame.
// Without a whole request nothing is written and the client just sees the close.
FakeDaemon::OnClient FakeDaemon::replying(std::string bytes) {
    return [bytes = std::move(bytes)](int fd, FakeDaemon& d) {
        if (d.read_request(fd)) write_bytes(fd, bytes);
    };
}

FakeDaemon::OnClient FakeDaemon::answering(const std::string& body) { return replying(frame(body)); }

FakeDaemon::OnClient FakeDaemon::routes(std::map<std::string, std::string> bodies) {
    return [bodies = std::move(bodies)](int fd, FakeDaemon& d) {
        const auto request = d.read_request(fd);
        if (!request) return;
        for (const auto& [cmd, body] : bodies) {
            // A plain text search, so the request must spell the pair without spaces. The closing
            // quote is part of the search: a key "stat" does not match a request for "status".
            if (request->find("\"cmd\":\"" + cmd + "\"") == std::string::npos) continue;
            // Blocks the serving thread itself, so no other client is accepted until the daemon is
            // destroyed; then the connection closes with nothing written.
            if (body == "hold") d.hold_until_stopped();
            if (!body.empty() && body != "hold") write_bytes(fd, frame(body));
            return;
        }
    };
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout is what lets the loop notice stop_ while no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handler runs, so a connection shows up even while its handler is
        // still blocked.
        ++connections_;
        on_client_(fd, *this);
        ::close(fd);
    }
}

std::optional<std::string> FakeDaemon::read_request(int fd) {
    std::string data;
    // One deadline for the whole request, not for each read, so a client that trickles bytes
    // cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (data.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data());
            // The bytes are read as unsigned so that values above 127 do not turn negative: 00 00
            // 01 02 gives 256 + 2 = 258. The frame is complete once 262 bytes have arrived.
            const std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
            if (data.size() >= 4 + n) {
                std::string body = data.substr(4, n);
                std::lock_guard lock(mutex_);
                requests_.push_back(body);
                return body;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        // The client closed or the read failed before the frame was whole; the partial data is not
        // logged in requests_.
        if (got <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

void FakeDaemon::write_bytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
        // SIGPIPE that would end the test process. A short send continues from done.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string FakeDaemon::frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // Each cast keeps the low eight bits, so a body of 258 bytes gets the prefix 00 00 01 02, the
    // inverse of read_request().
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

void FakeDaemon::hold_until_stopped() {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool leave_stale_socket(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Closing a bound socket does not remove its file, so the path stays behind and connecting to
    // it is refused.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

namespace {

// In the forked child: only calls that are safe after fork in a threaded
// process, and an end by _exit.
[[noreturn]] void listen_as_nobody(const std::filesystem::path& socket, int report) {
    // The group goes first, because after setuid() the process no longer has the right to change
    // it. The distinct exit codes here reach the test through the constructor's exception message.
    if (::setgid(ForeignListener::kUid) != 0 || ::setuid(ForeignListener::kUid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(4);
    }
    // Sent only after listen() succeeded, so the parent's constructor returns with a socket that
    // accepts connections.
    if (::write(report, "L", 1) != 1) ::_exit(5);
    ::alarm(60);  // in case the test never stops it
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        std::uint64_t got = 0;
        char buf[4096];
        for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) got += static_cast<std::uint64_t>(n);
        ::close(client);
        if (::write(report, &got, sizeof got) != sizeof got) ::_exit(6);
    }
}

}  // namespace

ForeignListener::ForeignListener(std::filesystem::path socket) : socket_(std::move(socket)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(fds[0]);
        listen_as_nobody(socket_, fds[1]);
    }
    ::close(fds[1]);
    report_fd_ = fds[0];
    pollfd p{report_fd_, POLLIN, 0};
    char ready = 0;
    // The parent has closed its own write end, so a child that exits early shows up as end of file
    // and fails at once instead of after 5 s.
    if (::poll(&p, 1, 5000) != 1 || ::read(report_fd_, &ready, 1) != 1 || ready != 'L') {
        // Killing a child that has already exited leaves its status as it was, so the message
        // carries its exit code; one that hung and was killed here gives -1.
        int status = 0;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ::close(report_fd_);
        pid_ = -1;
        throw std::runtime_error("the listener as uid 65534 did not start (exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
}

ForeignListener::~ForeignListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (report_fd_ >= 0) ::close(report_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
}

// Counts pile up in seen_ across calls, so a later call waits only for clients not yet reported,
// and may return more than it asked for. The limit covers the whole wait, and a child that has
// ended stops it early.
std::vector<std::uint64_t> ForeignListener::received(std::size_t clients, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{report_fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        std::uint64_t got = 0;
        if (::read(report_fd_, &got, sizeof got) != sizeof got) break;
        seen_.push_back(got);
    }
    return seen_;
}

}  // namespace parlox::testing
