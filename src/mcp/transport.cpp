#include "mcp/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "runtime/channel.hpp"
#include "util/unique_fd.hpp"

namespace parlox::mcp {

struct LineReader::Impl {
    int fd;
    std::size_t max_line;
    UniqueFd wake_read, wake_write;  // a byte here ends the thread's wait
    runtime::Receiver<InputLine> lines;
    std::thread thread;

    void run(runtime::Sender<InputLine> out);
};

void LineReader::Impl::run(runtime::Sender<InputLine> out) {
    std::string pending;
    bool dropping = false;  // inside a line already too long: skip to its end
    char buffer[64 * 1024];
    const auto take_line = [&](std::string_view piece, bool ended) {
        if (dropping) {
            if (ended) {
                out.try_send(InputLine{InputLine::Kind::TooLong, {}, 0});
                dropping = false;
            }
            return;
        }
        if (pending.size() + piece.size() > max_line) {
            pending.clear();
            if (ended) {
                out.try_send(InputLine{InputLine::Kind::TooLong, {}, 0});
            } else {
                dropping = true;
            }
            return;
        }
        pending.append(piece);
        if (!ended) return;
        out.try_send(InputLine{InputLine::Kind::Line, std::move(pending), 0});
        pending.clear();
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            out.try_send(InputLine{InputLine::Kind::Failed, {}, errno});
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            out.try_send(InputLine{InputLine::Kind::Failed, {}, errno});
            return;
        }
        if (n == 0) {
            if (dropping) {
                out.try_send(InputLine{InputLine::Kind::TooLong, {}, 0});
            } else if (!pending.empty()) {
                out.try_send(InputLine{InputLine::Kind::Line, std::move(pending), 0});
            }
            return;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            take_line(chunk.substr(0, nl), true);
        }
        if (!chunk.empty()) take_line(chunk, false);
    }
}

LineReader::LineReader(int fd, std::size_t max_line) : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->max_line = max_line;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    impl_->wake_read = UniqueFd(pipe_fds[0]);
    impl_->wake_write = UniqueFd(pipe_fds[1]);
    auto [tx, rx] = runtime::make_unbounded_channel<InputLine>();
    impl_->lines = std::move(rx);
    impl_->thread = std::thread([impl = impl_.get(), tx = std::move(tx)]() mutable { impl->run(std::move(tx)); });
}

LineReader::~LineReader() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void LineReader::stop() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake_write.get(), &byte, 1);
}

runtime::Task<std::optional<InputLine>> LineReader::next() {
    auto received = impl_->lines.recv();
    std::optional<InputLine> line = co_await std::move(received);
    co_return line;
}

bool write_line(int fd, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                // A client that takes nothing for a minute is gone.
                if (::poll(&p, 1, 60'000) <= 0) return false;
                continue;
            }
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace parlox::mcp
