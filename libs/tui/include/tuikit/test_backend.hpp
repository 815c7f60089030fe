// An in-memory back end for tests: it keeps the last frame shown as cells
// with their styles, and hands out the events a test gives it.
#pragma once

#include <deque>

#include "tuikit/backend.hpp"

namespace tuikit {

class TestBackend : public Backend {
public:
    explicit TestBackend(Size size) : size_(size) {}

    // A new size, announced by a resize event as a terminal would.
    void resize(Size size);
    void push(Event event) { events_.push_back(std::move(event)); }

    const Buffer& screen() const { return screen_; }
    const Cell& cell(std::uint16_t x, std::uint16_t y) const { return screen_.at(x, y); }
    std::vector<std::string> lines() const { return screen_.lines(); }
    std::size_t frames() const { return frames_; }
    std::size_t whole_frames() const { return whole_frames_; }

    std::expected<Size, Error> size() override { return size_; }
    std::expected<void, Error> present(const Buffer* shown, const Buffer& next) override;
    // Never sleeps without a descriptor to wait for: with none, an empty
    // queue answers at once that the time-out passed.
    std::expected<PollResult, Error> poll(std::chrono::milliseconds timeout,
                                          std::span<const int> extra_fds = {}) override;
    std::optional<Event> next_event() override;

private:
    Size size_;
    Buffer screen_;
    std::deque<Event> events_;
    std::size_t frames_ = 0;
    std::size_t whole_frames_ = 0;
};

}  // namespace tuikit
