#include "cli/input_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parlox::cli {
namespace {

// How long one poll waits before the stop request is looked at again.
constexpr int kPollStepMs = 20;

}  // namespace

std::expected<std::string, std::string> InputReader::read_all(std::stop_token stop, std::size_t limit) const {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        if (ready < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        if (ready <= 0) continue;
        // Readable, at its end, or broken: read says which.
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, limit - data.size()));
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    return data;
}

std::expected<std::string, std::string> InputReader::read_line(std::stop_token stop) const {
    std::string line;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollStepMs);
        if (ready < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        if (ready <= 0) continue;
        // A byte at a time: nothing after the line is taken from the input.
        char c = 0;
        const ssize_t n = ::read(fd_, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        } else if (n == 0) {
            return line;
        } else if (errno != EINTR && errno != EAGAIN) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
}

bool InputReader::is_terminal() const { return ::isatty(fd_) == 1; }

}  // namespace parlox::cli
