// The recording pill on X11: an override-redirect 32-bit window, shaped to
// the drawn pixels so that it looks like a pill and lets clicks through,
// mapped while something shows and placed on the focused window's monitor
// each time it appears.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/types.hpp"
#include "overlay/error.hpp"
#include "overlay/renderer.hpp"
#include "overlay/x11/common.hpp"
#include "runtime/channel.hpp"

namespace parlox::overlay::x11 {

// The frame loop's pace.
inline constexpr std::chrono::milliseconds kRecordingFrame{16};

class RecordingWindow {
public:
    static std::expected<std::unique_ptr<RecordingWindow>, OverlayError> open(runtime::Receiver<std::uint8_t> state_rx,
                                                                             runtime::Receiver<float> level_rx,
                                                                             const config::OverlayConfig& config,
                                                                             const WindowOptions& options,
                                                                             Clock::time_point now);
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    // One turn of the frame loop at `now`: the frame drawn and shown, or the
    // window unmapped when nothing shows. False once a channel's sender is
    // gone (the window is then unmapped).
    std::expected<bool, OverlayError> frame(Clock::time_point now);

    // Blocks until a state byte comes, the relay is gone or `limit` passes;
    // for a renderer at rest.
    void wait_for_state(std::chrono::milliseconds limit);

    std::uint32_t window_id() const;
    bool mapped() const;
    const OverlayRenderer& renderer() const;

private:
    struct Impl;
    explicit RecordingWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The thread body's back end: frames every 16 ms while the pill shows or
// animates, a wait for the next state byte while it is closed; until a
// sender is gone.
std::expected<void, OverlayError> run_x11_overlay(runtime::Receiver<std::uint8_t> state_rx,
                                                  runtime::Receiver<float> level_rx,
                                                  const config::OverlayConfig& config, const WindowOptions& options);

}  // namespace parlox::overlay::x11
