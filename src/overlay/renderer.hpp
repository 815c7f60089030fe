// The recording overlay's picture: the pill that opens while the daemon
// records, transcribes or speaks, drawn into an in-memory pixmap from the
// stream of state bytes and levels. The window back ends own one renderer
// each and copy `pixmap` to the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "config/choices.hpp"
#include "config/overlay_palette.hpp"
#include "overlay/canvas.hpp"
#include "overlay/draw.hpp"
#include "overlay/error.hpp"
#include "runtime/channel.hpp"

namespace parlox::overlay {

using Clock = std::chrono::steady_clock;

// State bytes: 0 idle, 1 recording, 2 transcribing, 3 synthesizing, 4 speaking.
struct OverlayRenderer {
    runtime::Receiver<std::uint8_t> state_rx;
    runtime::Receiver<float> level_rx;
    Canvas pixmap;
    Clock::time_point anim_start;  // the last open or close
    Clock::time_point last_tick;
    config::Palette palette;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_count = 0;
    float shown_level = 0;
    float target_level = 0;
    float level_velocity = 0;
    bool visible = false;
    bool disconnected = false;  // a channel's sender is gone; final
    bool anchor_top = false;    // the pill hugs the top edge
    bool started = false;       // an idle-to-active change; the reader clears it
    std::uint8_t latest_state = 0;
    std::uint8_t shown_state = 0;  // 0 draws nothing; kept while closing

    // The outline and body as last drawn, with what they were drawn for:
    // while the pill stands open they are copied instead of filled again.
    struct Body {
        Canvas pixels;
        float y = 0;
        float height = 0;
        float alpha = 0;
    };
    std::optional<Body> body;
};

// A transparent pixmap of width × height; error 14 when it cannot be had.
std::expected<OverlayRenderer, OverlayError> new_overlay_renderer(runtime::Receiver<std::uint8_t> state_rx,
                                                                  runtime::Receiver<float> level_rx,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  const config::Palette& palette, bool anchor_top,
                                                                  Clock::time_point now);

// Drains both channels without waiting and advances the level spring.
void tick_overlay(OverlayRenderer& r, Clock::time_point now);
// tick_overlay, then redraws the whole pixmap.
void render_overlay_frame(OverlayRenderer& r, Clock::time_point now);

// Closed, its close animation over: every frame is empty until a state byte
// comes, so a back end may stop drawing and wait for one.
bool overlay_at_rest(const OverlayRenderer& r);
// Blocks until a state byte comes (taken at once, as tick_overlay would),
// every sender is gone (`disconnected`), or `limit` has passed. Levels stay
// queued for the next tick.
void wait_for_overlay_state(OverlayRenderer& r, std::chrono::milliseconds limit);

// The configured size held to what the pill is drawn for.
std::uint32_t recording_width(std::uint32_t configured);   // 90..120
std::uint32_t recording_height(std::uint32_t configured);  // 36..48
// The pill hugs the top edge in the top positions.
bool is_top_position(config::OverlayPosition position);

// A capsule: a rectangle with a half circle at each short end; a circle for
// a square; none when w or h is not positive.
std::optional<Path> pill_path(float x, float y, float w, float h);

}  // namespace parlox::overlay
