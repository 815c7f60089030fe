/*
 * Animates and draws a capsule with seven bars into a pixmap, from queued state bytes and levels.
 * Each frame, render_overlay_frame calls tick_overlay, which drains the channels, moves the level
 * spring and ends a finished close; the time since anim_start then gives the capsule's height and
 * the opacity of body and bars. take_state_byte alone starts an opening or a close, for both the
 * tick and the blocking wait. All state lives in the OverlayRenderer passed in, including a cached
 * picture of the body without its bars.
 */
#include "overlay/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace parlox::overlay {

namespace {

constexpr float kOpenMs = 220;
constexpr float kCloseMs = 140;
// Of the 220 ms opening, 4/11 is 80 ms and 8/11 is 160 ms: the bars fade in between the two and
// follow the level from the second on.
constexpr float kFourElevenths = 0.36363637f;
constexpr float kEightElevenths = 0.72727275f;

Rgb rgb(const config::Rgba& c) { return {c.r, c.g, c.b}; }
float alpha_of(const config::Rgba& c) { return c.a / 255.0f; }

float seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<float>(to - from).count();
}

// An absent path, as pill_path gives for an empty size, draws nothing.
void fill(Canvas& canvas, const std::optional<Path>& path, const config::Rgba& colour, float alpha) {
    if (path) fill_path(canvas, *path, rgb(colour), Transform::identity(), alpha);
}

// The glows of one frame, filled together where that draws the same: a
// glow touches only its neighbours' glows, so glows of equal alpha two or
// more bars apart (the mirror images about the middle bar) share a fill.
class GlowGroups {
public:
    // Alphas are compared after quantising, so the exact == is meaningful. Bars of equal parity
    // are at least two apart: 2 and 4 may share a group, 2 and 3 never do.
    void add(const Path& glow, float alpha, int bar) {
        const double a = quantise_alpha(alpha);
        for (auto& g : groups_) {
            if (g.alpha == a && g.parity == bar % 2) {
                g.path.append(glow);
                return;
            }
        }
        groups_.push_back({glow, a, bar % 2});
    }
    void fill(Canvas& canvas, Rgb colour) const {
        for (const auto& g : groups_) fill_path(canvas, g.path, colour, Transform::identity(), g.alpha);
    }

private:
    struct Group {
        Path path;
        double alpha;
        int parity;
    };
    std::vector<Group> groups_;
};

}  // namespace

std::expected<OverlayRenderer, OverlayError> new_overlay_renderer(runtime::Receiver<std::uint8_t> state_rx,
                                                                  runtime::Receiver<float> level_rx,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  const config::Palette& palette, bool anchor_top,
                                                                  Clock::time_point now) {
    auto pixmap = Canvas::create(width, height);
    if (!pixmap) return std::unexpected(OverlayError::pixmap(width, height));
    return OverlayRenderer{
        .state_rx = std::move(state_rx),
        .level_rx = std::move(level_rx),
        .pixmap = std::move(*pixmap),
        .anim_start = now,
        .last_tick = now,
        .palette = palette,
        .width = width,
        .height = height,
        .anchor_top = anchor_top,
    };
}

namespace {

// Only a change between zero and non-zero restarts the animation. Going from 1 to 2 just swaps
// what the open pill shows, and a repeated 0 does not restart the close. On 0, shown_state keeps
// its old value so that the close still has something to draw.
void take_state_byte(OverlayRenderer& r, std::uint8_t s, Clock::time_point now) {
    const std::uint8_t previous = r.latest_state;
    r.latest_state = s;
    if (s != 0) {
        r.shown_state = s;
        if (previous == 0) {
            r.visible = true;
            r.anim_start = now;
            r.started = true;
        }
    } else if (previous != 0) {
        r.visible = false;
        r.anim_start = now;
    }
}

}  // namespace

// Each queued state byte is applied in turn, so a 0 followed by a 1 within one tick still restarts
// the opening. Of the queued levels only the last one counts.
void tick_overlay(OverlayRenderer& r, Clock::time_point now) {
    using runtime::RecvError;
    for (;;) {
        auto s = r.state_rx.try_take();
        if (!s) {
            if (s.error() == RecvError::Closed) r.disconnected = true;
            break;
        }
        take_state_byte(r, *s, now);
    }
    for (;;) {
        auto v = r.level_rx.try_take();
        if (!v) {
            if (v.error() == RecvError::Closed) r.disconnected = true;
            break;
        }
        // NaN reads as silence rather than poisoning the spring.
        r.target_level = std::isnan(*v) ? 0.0f : std::clamp(*v, 0.0f, 1.0f);
    }
    // A stall counts as at most 0.1 s, which bounds the spring's step; a clock reading before
    // last_tick gives a negative dt and no step.
    const float dt = std::min(seconds_between(r.last_tick, now), 0.1f);
    r.last_tick = now;
    if (dt > 0) {
        // Stiffness 360, damping 32, velocity first and then position. From rest towards 1 with dt
        // 0.016, the velocity becomes 5.76 and the level about 0.092.
        r.level_velocity += (360 * (r.target_level - r.shown_level) - 32 * r.level_velocity) * dt;
        r.shown_level = std::clamp(r.shown_level + r.level_velocity * dt, 0.0f, 1.0f);
    }
    // The same 140 ms as kCloseMs; the two must change together, or the close is cut short or
    // lingers.
    if (!r.visible && now - r.anim_start >= std::chrono::milliseconds(140)) r.shown_state = 0;
}

// A closed channel rules out rest, so a back end does not settle down to wait for bytes that
// cannot come.
bool overlay_at_rest(const OverlayRenderer& r) { return !r.visible && r.shown_state == 0 && !r.disconnected; }

void wait_for_overlay_state(OverlayRenderer& r, std::chrono::milliseconds limit) {
    auto s = r.state_rx.recv_for(limit);
    if (s) {
        take_state_byte(r, *s, Clock::now());
    } else if (s.error() == runtime::RecvError::Closed) {
        r.disconnected = true;
    }
}

void render_overlay_frame(OverlayRenderer& r, Clock::time_point now) {
    tick_overlay(r, now);
    const float W = static_cast<float>(r.width);
    const float H = static_cast<float>(r.height);
    const float ms = std::max(0.0f, seconds_between(r.anim_start, now) * 1000);
    const float t = std::min(ms / (r.visible ? kOpenMs : kCloseMs), 1.0f);

    float P = 0, c0 = 0, c1 = 0, g = 0;
    if (r.visible) {
        const float u = t - 1;
        // Eases the height from 0 at t = 0 to exactly 1 at t = 1, passing 1 by about 0.005 near t
        // = 0.81. P may thus exceed H slightly; ph below is clamped for the body.
        const float e = std::max(0.0f, 1 + 1.4f * u * u * u + 0.4f * u * u);
        P = 4 + (H - 4) * std::min(e, 1.4f);
        c0 = std::pow(1 - std::min(1.0f, t / 0.64f), 2.0f);
        c1 = std::pow(1 - std::clamp((t - kFourElevenths) / kFourElevenths, 0.0f, 1.0f), 2.0f);
        g = t >= kEightElevenths ? r.shown_level : 0;
    } else {
        P = H - (H - 4) * t * t * t;
        c0 = t * t * t;
        // The bars are gone at t = 0.7, 98 ms into the close, before the body. g stays 0 here, so
        // level bars close at their resting height.
        c1 = std::pow(std::clamp(t / 0.7f, 0.0f, 1.0f), 2.0f);
    }
    const float A = 1 - c0;
    const float C = 1 - c1;

    if (A > 0 && r.shown_state != 0) {
        const auto& pal = r.palette;
        // std::clamp needs H to be at least 4, which recording_height's range satisfies.
        const float ph = std::clamp(P, 4.0f, H);
        const float y = r.anchor_top ? 0 : H - ph;
        const float body_alpha = std::min(A, 1.0f);
        // Exact comparison works because a fully open pill yields the same H and alpha 1 on every
        // frame. The palette is not compared, so changing it would also require resetting body.
        if (r.body && r.body->y == y && r.body->height == ph && r.body->alpha == body_alpha) {
            r.pixmap.copy_from(r.body->pixels);
        } else {
            r.pixmap.clear();
            fill(r.pixmap, pill_path(0, y, W, ph), pal.ring, alpha_of(pal.ring) * body_alpha);
            if (r.width >= 3 && ph > 2) {
                fill(r.pixmap, pill_path(1, y + 1, W - 2, ph - 2), pal.background, alpha_of(pal.background) * body_alpha);
            }
            if (!r.body) {
                if (auto c = Canvas::create(r.width, r.height)) r.body = OverlayRenderer::Body{std::move(*c)};
            }
            // Saved before the bars are drawn, so the copy holds only ring and background. Without
            // a canvas the body is simply filled anew each frame.
            if (r.body && r.body->pixels.copy_from(r.pixmap)) {
                r.body->y = y;
                r.body->height = ph;
                r.body->alpha = body_alpha;
            }
        }
        if (C > 0) {
            const float cy = H / 2;
            // The growth a bar has above its 6 pixels. With H = 40 fully open it is 28 - 6 = 22,
            // so a bar reaches at most 28; the floor of 8 keeps it at 2 or more.
            const float M = std::max(P - 12, 8.0f) - 6;
            // Seven bars 3 wide, 5 apart, span 6 * 5 + 3 = 33.
            const float x0 = (W - 33) / 2;
            const bool sweep = r.shown_state == 2 || r.shown_state == 3;
            // The sweep moves one bar every 3 frames and turns at the ends: k = 0..6 maps to
            // itself, 7 to 5 and 11 to 1, so a round takes 36 frames.
            const std::uint32_t k = (r.frame_count / 3) % 12;
            const float p = static_cast<float>(k < 7 ? k : 12 - k);
            const config::Rgba& bar_colour = r.shown_state == 1 ? pal.recording : pal.speaking;
            Path level_bars;
            GlowGroups glows;
            for (int i = 0; i < 7; ++i) {
                const float x = x0 + 5.0f * i;
                const float d = static_cast<float>(i - 3);
                // Bar weights, alternating under a bell curve: 1 in the middle, then about 0.45,
                // 0.64 and 0.18 outwards on both sides.
                const float E = (0.25f * std::cos(std::numbers::pi_v<float> * d) + 0.75f) * std::exp(-(d / 3) * (d / 3));
                if (sweep) {
                    // Highlight by distance from the sweep: 1, then 0.78, 0.37, and the floor of
                    // 0.15 from three bars on.
                    const float h = std::max(std::exp(-(i - p) * (i - p) / 4), 0.15f);
                    const float B = std::max(6.0f, 6 + 0.85f * M * E * h);
                    fill(r.pixmap, pill_path(x, cy - B / 2, 3, B), pal.transcribing,
                         std::clamp(alpha_of(pal.transcribing) * C * (0.3f + 0.7f * h), 0.0f, 1.0f));
                } else {
                    const float kk = std::clamp(E * g, 0.0f, 1.0f);
                    const float B = std::max(6.0f, 6 + M * kk);
                    if (kk > 0.02f) {
                        const float G = std::max(B + 2, 8.0f);
                        const float a = std::clamp(std::min(1.0f, 0.9f * kk + 0.1f) * alpha_of(pal.glow) * C, 0.0f, 1.0f);
                        if (auto glow = pill_path(x - 1, cy - G / 2, 5, G)) glows.add(*glow, a, i);
                    }
                    // The bars share colour and alpha and never touch one
                    // another's pixels, nor another bar's glow: one fill,
                    // after the glows.
                    if (auto bar = pill_path(x, cy - B / 2, 3, B)) level_bars.append(*bar);
                }
            }
            if (!sweep) {
                glows.fill(r.pixmap, rgb(pal.glow));
                fill(r.pixmap, level_bars, bar_colour, std::clamp(alpha_of(bar_colour) * std::min(C, 1.0f), 0.0f, 1.0f));
            }
        }
    } else {
        r.pixmap.clear();
    }
    ++r.frame_count;
}

std::optional<Path> pill_path(float x, float y, float w, float h) {
    // Written as a negation so that NaN is refused too.
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    Path p;
    const auto rect = [&](float rx, float ry, float rw, float rh) {
        p.move_to(rx, ry).line_to(rx + rw, ry).line_to(rx + rw, ry + rh).line_to(rx, ry + rh).close();
    };
    if (w >= h) {
        const float r = h / 2;
        const float L = w - h;
        // Nearly square: one circle replaces two that would almost coincide, with a sliver between
        // them.
        if (std::abs(L) < 0.01f) {
            p.circle(x + r, y + r, r);
            return p;
        }
        // For 30 by 10, r is 5: a rectangle 20 wide starts at x + 5, with circles centred at x + 5
        // and x + 25.
        rect(x + r, y, L, h);
        p.circle(x + r, y + r, r).circle(x + w - r, y + r, r);
    } else {
        const float r = w / 2;
        rect(x, y + r, w, h - 2 * r);
        p.circle(x + r, y + r, r).circle(x + r, y + h - r, r);
    }
    return p;
}

}  // namespace parlox::overlay

namespace parlox::overlay {

std::uint32_t recording_width(std::uint32_t configured) { return std::clamp<std::uint32_t>(configured, 90, 120); }
std::uint32_t recording_height(std::uint32_t configured) { return std::clamp<std::uint32_t>(configured, 36, 48); }

bool is_top_position(config::OverlayPosition p) {
    return p == config::OverlayPosition::TopLeft || p == config::OverlayPosition::TopCenter ||
           p == config::OverlayPosition::TopRight;
}

}  // namespace parlox::overlay
