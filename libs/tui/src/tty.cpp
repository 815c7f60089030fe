/*
 * Drives a real terminal through an input and an output descriptor. init() saves the modes, goes
 * raw and takes over the screen; restore(), which the destructor also runs, undoes only what the
 * flags say was done. Frames pass through the renderer into one string and out by write_all(), and
 * a failed write makes the next frame a whole one. Input bytes and resize signals meet in poll(),
 * which queues events for next_event() to hand out one at a time.
 */
#include "tuikit/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crash_guard.hpp"
#include "tuikit/signal_pipe.hpp"

namespace tuikit {
namespace {

// In order: alternate screen, cursor hidden, bracketed paste on.
constexpr std::string_view take_over_bytes = "\x1b[?1049h\x1b[?25l\x1b[?2004h";

Error os_error(std::string_view what, int err) {
    return Error{std::string(what) + ": " + std::strerror(err)};
}

timespec to_timespec(std::chrono::nanoseconds d) {
    // ppoll refuses a negative time, and a deadline already past gives one. A wait of 1.5 s
    // becomes tv_sec 1 and tv_nsec 500000000.
    if (d.count() < 0) d = std::chrono::nanoseconds{0};
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    return ts;
}

}  // namespace

std::expected<void, Error> write_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
    // One deadline for the whole text, checked only when the descriptor would block. On failure
    // part of the text may already be out.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds{0}) return std::unexpected(Error{"the terminal stopped taking output"});
            pollfd p{fd, POLLOUT, 0};
            const timespec ts = to_timespec(left);
            ::ppoll(&p, 1, &ts, nullptr);
            // Writable, timed out or interrupted: the next write and deadline check sort it out,
            // so the result of ppoll is not needed.
            continue;
        }
        return std::unexpected(os_error("cannot write to the terminal", n < 0 ? errno : EIO));
    }
    return {};
}

struct TtyBackend::Saved {
    termios modes{};
};

TtyBackend::TtyBackend(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

TtyBackend::~TtyBackend() { restore(); }

std::expected<void, Error> TtyBackend::init() {
    if (active()) return {};
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(in_fd_, &saved->modes) != 0) return std::unexpected(os_error("not a terminal", errno));
    termios raw = saved->modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved_ = std::move(saved);
    // Armed before anything changes, so that a crash from here on gives back
    // what there is to give.
    detail::arm_crash_restore(in_fd_, out_fd_, saved_->modes);
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
        // Kept first, as the calls in restore() may overwrite errno.
        const int err = errno;
        restore();
        return std::unexpected(os_error("cannot switch the terminal to raw mode", err));
    }
    raw_ = true;
    resize_ = std::make_unique<SignalPipe>(std::initializer_list<int>{SIGWINCH});
    // Set before the write, so that a take-over that got only partly out is undone too.
    screen_ = true;
    if (auto written = write_all(out_fd_, take_over_bytes); !written) {
        restore();
        return written;
    }
    fresh_ = true;
    renderer_.forget();
    return {};
}

// Undoes init() step by step, clearing each flag before its step so that a second call skips it.
// The crash restore stays armed until the terminal has been given back.
void TtyBackend::restore() {
    if (screen_) {
        screen_ = false;
        (void)write_all(out_fd_, detail::restore_bytes, std::chrono::seconds(1));
    }
    if (raw_) {
        raw_ = false;
        ::tcsetattr(in_fd_, TCSANOW, &saved_->modes);
    }
    detail::disarm_crash_restore();
    resize_.reset();
}

std::expected<Size, Error> TtyBackend::size() {
    winsize ws{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0) {
        return std::unexpected(os_error("cannot read the terminal size", errno));
    }
    return Size{ws.ws_col, ws.ws_row};
}

std::expected<void, Error> TtyBackend::present(const Buffer* shown, const Buffer& next) {
    out_.clear();
    // After init() or a failed write the screen's content is not known, so a null frame makes the
    // renderer clear it and draw everything.
    renderer_.render(fresh_ ? nullptr : shown, next, out_);
    if (auto written = write_all(out_fd_, out_); !written) {
        fresh_ = true;
        renderer_.forget();
        return written;
    }
    fresh_ = false;
    return {};
}

std::optional<Event> TtyBackend::next_event() {
    if (events_.empty()) return std::nullopt;
    std::optional<Event> e(std::in_place, std::move(events_.front()));
    events_.pop_front();
    return e;
}

std::expected<PollResult, Error> TtyBackend::poll(std::chrono::milliseconds timeout, std::span<const int> extra_fds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> fds;
    fds.reserve(2 + extra_fds.size());
    PollResult result;
    for (;;) {
        auto now = Clock::now();
        decoded_.clear();
        decoder_.settle(now, decoded_);
        for (Event& e : decoded_) events_.push_back(std::move(e));

        auto wait = events_.empty() ? deadline - now : Clock::duration::zero();
        // Wakes for the decoder too: with 100 ms left and its deadline 20 ms away, ppoll waits at
        // most 20 ms and the next round calls settle() again.
        if (const auto due = decoder_.deadline(); due && *due - now < wait) wait = *due - now;
        fds.clear();
        fds.push_back(pollfd{in_fd_, POLLIN, 0});
        // ppoll skips a descriptor of -1, which holds slot 1 so that the extra ones start at 2
        // either way.
        fds.push_back(pollfd{resize_ ? resize_->fd() : -1, POLLIN, 0});
        for (const int fd : extra_fds) fds.push_back(pollfd{fd, POLLIN, 0});
        const timespec ts = to_timespec(wait);
        const int n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (n < 0) {
            // Round again with the same deadline, so that interruptions do not lengthen the wait.
            if (errno == EINTR) continue;
            return std::unexpected(os_error("cannot wait for the terminal", errno));
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char bytes[4096];
            const ssize_t got = ::read(in_fd_, bytes, sizeof bytes);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                return std::unexpected(got == 0 ? Error{"the terminal is gone"}
                                                : os_error("cannot read the terminal", errno));
            }
            if (got > 0 && copy_) {
                // The copy stops growing at 4096 bytes: holding 4000, it takes 96 of a 300-byte
                // read, while the decoder still gets all 300.
                const std::size_t room = copy_->size() < 4096 ? 4096 - copy_->size() : 0;
                copy_->append(bytes, std::min(room, static_cast<std::size_t>(got)));
                result.copied = true;
            }
            if (got > 0) {
                decoded_.clear();
                decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(got)), Clock::now(), decoded_);
                for (Event& e : decoded_) events_.push_back(std::move(e));
            }
        }
        // take() empties the pipe, so several signals caught together give one event, with the
        // size as it is now.
        if (resize_ && (fds[1].revents & POLLIN) && !resize_->take().empty()) {
            if (const auto s = size()) events_.emplace_back(std::in_place_type<ResizeEvent>, s->width, s->height);
        }
        result.ready.clear();
        for (std::size_t i = 0; i < extra_fds.size(); ++i) {
            if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) result.ready.push_back(extra_fds[i]);
        }
        result.event = !events_.empty();
        // Tested after ppoll, so even a zero timeout looks at the descriptors once.
        if (result.event || result.copied || !result.ready.empty() || Clock::now() >= deadline) return result;
    }
}

}  // namespace tuikit
