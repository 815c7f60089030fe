// The recording pill on Wayland: a click-through layer surface on the
// overlay layer at the configured edge, drawn into shared memory at the
// compositor's frame pace while it opens, shows or closes (closed, one empty
// frame, then none until the next state), and made again when the
// compositor closes it or outputs come and go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "config/choices.hpp"
#include "config/types.hpp"
#include "overlay/canvas.hpp"
#include "overlay/error.hpp"
#include "overlay/wayland/connection.hpp"
#include "runtime/channel.hpp"
#include "util/unique_fd.hpp"

namespace parlox::overlay::wayland {

// The least time between two commits of the pill.
inline constexpr std::chrono::milliseconds kRecordingFramePace{16};

// The edges a position anchors to: bottom or top, plus left or right for the
// side positions (the centre positions hang on one edge only).
std::uint32_t recording_anchor(config::OverlayPosition position);

// For the tests: sees each frame's pixmap just before its buffer is committed.
using CommitObserver = std::function<void(const Canvas&)>;

// The thread body's back end: runs until a sender of the renderer is gone or
// the relay closes `wake` (written at every state change, so that a loop
// without frames still sees it), or an error.
std::expected<void, OverlayError> run_wayland_overlay(runtime::Receiver<std::uint8_t> state_rx,
                                                      runtime::Receiver<float> level_rx,
                                                      const config::OverlayConfig& config,
                                                      const SurfaceOptions& options, UniqueFd wake,
                                                      CommitObserver observer = {});

}  // namespace parlox::overlay::wayland
