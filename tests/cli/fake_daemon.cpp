#include "fake_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace parlox::cli::testing {

FakeDaemon::FakeDaemon(std::filesystem::path socket, OnClient on_client)
    : socket_(std::move(socket)), on_client_(std::move(on_client)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed on " + socket_.string());
    }
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    stop_ = true;
    // The listener is closed only after the join, because the thread polls it until then.
    thread_.join();
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        on_client_(fd, *this);
        ::close(fd);
    }
}

std::optional<std::string> FakeDaemon::read_request(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (data.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data());
            // The bytes 0, 0, 1, 2 give 258. They are read as unsigned so that values above 127 do
            // not turn negative.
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
        // The client left or failed before a whole frame came, so nothing is recorded.
        if (got <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

void FakeDaemon::write_bytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error here; SIGPIPE would end the
        // whole test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string FakeDaemon::frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

// The destructor waits for the running callback, so one that stalls on purpose has to watch stop_.
void FakeDaemon::hold_until_stopped() {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace parlox::cli::testing
