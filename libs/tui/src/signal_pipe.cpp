#include "tuikit/signal_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace tuikit {
namespace {

// The pipe each signal writes to, plus one (0: none), so that the table is
// constant-initialised and nothing runs before main.
constinit std::array<std::atomic<int>, NSIG> writers{};
// When each signal was last caught, on one count for all of them (0: never).
constinit std::atomic<std::uint64_t> catches{0};
constinit std::array<std::atomic<std::uint64_t>, NSIG> last_caught{};
// Bytes the handlers have written to any pipe, counted after each write: a
// take() that finds the count where it last saw it has nothing to read.
constinit std::atomic<std::uint64_t> written{0};

extern "C" void on_signal(int sig) {
    const int saved_errno = errno;
    if (sig > 0 && sig < NSIG) {
        last_caught[static_cast<std::size_t>(sig)].store(catches.fetch_add(1) + 1);
        const int fd = writers[static_cast<std::size_t>(sig)].load() - 1;
        if (fd >= 0) {
            const unsigned char byte = static_cast<unsigned char>(sig);
            [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already wakes the reader
            written.fetch_add(1);
        }
    }
    errno = saved_errno;
}

}  // namespace

struct SignalPipe::Saved {
    struct sigaction action;
};

SignalPipe::SignalPipe(std::initializer_list<int> signals) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    for (const int sig : signals) {
        if (sig <= 0 || sig >= NSIG) continue;
        auto saved = std::make_unique<Saved>();
        struct sigaction action{};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        previous_writers_.push_back(writers[static_cast<std::size_t>(sig)].exchange(write_fd_ + 1));
        ::sigaction(sig, &action, &saved->action);
        signals_.push_back(sig);
        saved_.push_back(std::move(saved));
    }
}

SignalPipe::~SignalPipe() {
    for (std::size_t i = signals_.size(); i-- > 0;) {
        const int sig = signals_[i];
        ::sigaction(sig, &saved_[i]->action, nullptr);
        writers[static_cast<std::size_t>(sig)].store(previous_writers_[i]);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
}

bool SignalPipe::caught_since(int later, int earlier) {
    if (later <= 0 || later >= NSIG || earlier <= 0 || earlier >= NSIG) return false;
    return last_caught[static_cast<std::size_t>(later)].load() > last_caught[static_cast<std::size_t>(earlier)].load();
}

std::vector<int> SignalPipe::take() {
    std::vector<int> out;
    if (read_fd_ < 0) return out;
    // Read before the bytes: one written after the count was read is read
    // now or counted for the next call.
    const std::uint64_t now = written.load();
    if (now == seen_) return out;
    seen_ = now;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
        if (n > 0) {
            out.insert(out.end(), bytes, bytes + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

}  // namespace tuikit
