// The Wayland overlays on threads of their own, fed as the relays feed them.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "overlay/wayland/agents_surface.hpp"
#include "overlay/wayland/recording_surface.hpp"

namespace parlox::overlay::testing {

using wayland::SurfaceOptions;

// A connected pair for waking an overlay thread: bytes sent on one end wake it, and closing that
// end tells it to stop. EXPECT is used because ASSERT cannot return from a function that has a
// value to return.
inline std::pair<UniqueFd, UniqueFd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// An overlay that gave up (no layer shell, say) has closed its end already;
// what it logged is the test's to check, so a wake it can't take is no failure.
inline void wake(const UniqueFd& fd) {
    const char byte = 1;
    // MSG_NOSIGNAL turns a write to a closed end into EPIPE; without it SIGPIPE would by default
    // end the whole test program.
    const auto sent = ::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
    if (sent == -1 && (errno == EPIPE || errno == ECONNRESET)) return;
    ASSERT_EQ(sent, 1) << std::strerror(errno);
}

// An empty vector counts as all zero, so a wait for visible pixels does not pass on a surface that
// has no buffer yet.
inline bool all_zero(const std::vector<std::uint8_t>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t b) { return b == 0; });
}

// FNV-1a in 64 bits: xor the byte in, then multiply, with unsigned overflow wrapping as the hash
// expects. Tests compare these values with the compositor's hashes, so both must hash the same
// bytes in the same way.
inline std::uint64_t fnv1a(const std::uint8_t* data, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// The pill on a thread of its own, fed as the relay feeds it.
class Pill {
public:
    // Keeps the sending ends and one end of the socket pair, and moves the receiving ends and the
    // other socket into the thread. The senders must live as long as the pill, because the overlay
    // also ends when one of them is gone.
    Pill(const std::string& display, config::OverlayConfig config = {}) {
        auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
        state_tx_ = std::move(state_tx);
        level_tx_ = std::move(level_tx);
        auto [relay, thread_end] = socket_pair();
        relay_ = std::move(relay);
        // Started in the constructor's body, when all members exist, including the mutex and the
        // hashes declared after the thread. The lambda is mutable so that its captured receivers
        // and socket can be moved on.
        thread_ = std::thread([this, config, state_rx = std::move(state_rx), level_rx = std::move(level_rx),
                               thread_end = std::move(thread_end),
                               options = SurfaceOptions{.display = display}]() mutable {
            result_ = wayland::run_wayland_overlay(std::move(state_rx), std::move(level_rx), config, options,
                                          std::move(thread_end), [this](const Canvas& pixmap) {
                                              // The callback runs on the overlay's thread while a
                                              // test may be calling hashes().
                                              std::lock_guard lk(m_);
                                              // A canvas row may be longer in memory than its
                                              // pixels. Copying width × 4 bytes per row leaves the
                                              // padding out of the hash; a 100 × 40 canvas packs
                                              // into 16000 bytes.
                                              const std::size_t row = std::size_t{pixmap.width()} * 4;
                                              std::vector<std::uint8_t> packed(row * pixmap.height());
                                              for (std::uint32_t y = 0; y < pixmap.height(); ++y)
                                                  std::copy_n(pixmap.data() + std::size_t{y} * pixmap.stride(), row,
                                                              packed.data() + y * row);
                                              hashes_.push_back(fnv1a(packed.data(), packed.size()));
                                          });
        });
    }
    ~Pill() { stop(); }

    void state(std::uint8_t s) {
        // The value goes in before the wake, so the loop finds it when it wakes. The other way
        // round it could wake, see nothing and wait again.
        state_tx_->try_send(s);
        wake(relay_);
    }
    // Levels carry no wake of their own; the loop has to be running or woken by a state to take
    // them up.
    void level(float l) { level_tx_->try_send(l); }
    // The relay ends: its wake end closes.
    std::expected<void, OverlayError> stop() {
        // Closing the end makes the overlay return, and only after the join is result_ read, since
        // the thread writes it. The joinable check lets a test call stop() and the destructor call
        // it again.
        relay_.reset();
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    std::vector<std::uint64_t> hashes() const {
        // Returns a copy of the hashes so far. Call stop() first when the complete list is needed.
        std::lock_guard lk(m_);
        return hashes_;
    }

private:
    std::optional<runtime::Sender<std::uint8_t>> state_tx_;
    std::optional<runtime::Sender<float>> level_tx_;
    UniqueFd relay_;
    std::thread thread_;
    std::expected<void, OverlayError> result_;
    mutable std::mutex m_;
    std::vector<std::uint64_t> hashes_;
};

// The agents' panel on its own thread. The thread uses the watches held here, so they are declared
// before it and the destructor joins before they go. Nothing sends to level_, which stays at 0.
class Panel {
public:
    explicit Panel(const std::string& display,
                   config::AgentOverlayCorner corner = config::AgentOverlayCorner::BottomRight) {
        auto [relay, thread_end] = socket_pair();
        relay_ = std::move(relay);
        thread_ = std::thread([this, corner, thread_end = std::move(thread_end),
                               options = SurfaceOptions{.display = display}]() mutable {
            wayland::agent_overlay_thread_wayland(on_screen_, std::move(thread_end), list_.subscribe(), level_.subscribe(),
                                         config::AgentOverlayStyle::Orb, corner, options);
        });
        // The byte waits in the socket if the thread is not reading yet, so this early wake is not
        // lost.
        wake(relay_);
    }
    ~Panel() { stop(); }
    void show(AgentList list) {
        // As in the pill, the list is published before the wake that makes the thread look at it.
        list_.send(std::move(list));
        wake(relay_);
    }
    void stop() {
        // Closing the relay's end asks the thread to finish. Without that the join would wait on a
        // loop that has no reason to end.
        relay_.reset();
        if (thread_.joinable()) thread_.join();
    }
    bool on_screen() const { return on_screen_.subscribe().get(); }

private:
    runtime::Watch<AgentList> list_{{}};
    runtime::Watch<float> level_{0.0f};
    runtime::Watch<bool> on_screen_{false};
    UniqueFd relay_;
    std::thread thread_;
};

}  // namespace parlox::overlay::testing
