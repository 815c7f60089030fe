/*
 * Serves canned replies from one background thread, which takes connections one at a time: it
 * reads a single request, records it, sends a single reply and closes. The thread sleeps in poll
 * on the listening socket and on a pipe that the destructor writes to when it is time to stop. m_
 * guards the replies, the mode and the recorded requests, so a test can change or read them while
 * the thread runs.
 */
#include "support/fake_sway_ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace parlox::testing {

namespace {

constexpr char kMagic[] = "i3-ipc";
constexpr std::size_t kMagicLen = 6;

bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        // End of stream counts as failure too: the peer closed before n bytes had come.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
        // could end the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

FakeSwayIpc::FakeSwayIpc(const std::filesystem::path& folder) : path_((folder / "sway-ipc.sock").string()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the fake sway socket could not be bound");
    }
    // Started once the socket listens and the pipe exists, since serve polls both.
    thread_ = std::thread([this] { serve(); });
}

FakeSwayIpc::~FakeSwayIpc() {
    (void)!::write(wake_[1], "x", 1);
    // After the join nothing else touches held_ or the descriptors, so they are closed without the
    // lock.
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeSwayIpc::set_reply(std::uint32_t type, std::string body) {
    std::lock_guard lk(m_);
    replies_.emplace_back(type, std::move(body));
}

void FakeSwayIpc::set_mode(Mode mode) {
    std::lock_guard lk(m_);
    mode_ = mode;
}

std::vector<FakeSwayIpc::Request> FakeSwayIpc::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

void FakeSwayIpc::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a stop wins over a waiting connection.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) answer(fd);
    }
}

void FakeSwayIpc::answer(int fd) {
    // 6 bytes of magic, then the payload length and the type, 4 bytes each in host byte order.
    char header[14];
    if (!read_exact(fd, header, sizeof(header)) || std::memcmp(header, kMagic, kMagicLen) != 0) {
        ::close(fd);
        return;
    }
    std::uint32_t len_type[2];
    std::memcpy(len_type, header + kMagicLen, sizeof(len_type));
    std::string payload(len_type[0], '\0');
    if (!read_exact(fd, payload.data(), payload.size())) {
        ::close(fd);
        return;
    }
    // Stays empty if no reply was set for the type; the client then gets a header with length 0.
    std::string body;
    Mode mode;
    {
        std::lock_guard lk(m_);
        requests_.push_back({len_type[1], payload});
        mode = mode_;
        // The last reply set for this type.
        for (const auto& [type, text] : replies_) {
            if (type == len_type[1]) body = text;
        }
        if (mode == Mode::Silent) {
            held_.push_back(fd);
            return;
        }
    }
    std::string frame(kMagic, kMagicLen);
    // The length is that of the whole body even in CutOff mode: for 10 bytes the header says 10, 5
    // follow, and the client meets the end of the stream in mid-body.
    const std::uint32_t head[2] = {static_cast<std::uint32_t>(body.size()), len_type[1]};
    frame.append(reinterpret_cast<const char*>(head), sizeof(head));
    frame.append(mode == Mode::CutOff ? body.substr(0, body.size() / 2) : body);
    write_all(fd, frame);
    ::close(fd);
}

}  // namespace parlox::testing
