// What a terminal back end offers the program's loop: its size, showing one
// frame, and waiting for input together with descriptors of the caller's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tuikit/buffer.hpp"
#include "tuikit/event.hpp"
#include "tuikit/geometry.hpp"

namespace tuikit {

struct Error {
    std::string message;
};

struct PollResult {
    bool event = false;      // an event waits for next_event()
    std::vector<int> ready;  // the caller's descriptors that can be read (or hung up)
    bool copied = false;     // input came and was copied for the caller (TtyBackend::copy_input_to)
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual std::expected<Size, Error> size() = 0;
    // Shows `next`; `shown` is the frame on screen now, or none when the
    // screen must be painted whole.
    virtual std::expected<void, Error> present(const Buffer* shown, const Buffer& next) = 0;
    // Waits up to `timeout` for an event or for one of `extra_fds` to become
    // readable.
    virtual std::expected<PollResult, Error> poll(std::chrono::milliseconds timeout,
                                                  std::span<const int> extra_fds = {}) = 0;
    // The next event already read, without waiting.
    virtual std::optional<Event> next_event() = 0;
};

}  // namespace tuikit
