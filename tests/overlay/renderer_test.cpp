#include <gtest/gtest.h>

#include "config/overlay_palette.hpp"
#include "overlay/renderer.hpp"
#include "overlay_test_support.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;
using parlox::overlay::testing::same_pixels;

namespace {

struct RendererPill {
    runtime::Sender<std::uint8_t> state;
    runtime::Sender<float> level;
    OverlayRenderer r;
    Clock::time_point t0;

    static RendererPill make(const config::Palette& palette, std::uint32_t w = 100, std::uint32_t h = 40, bool top = false) {
        auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
        const Clock::time_point t0 = Clock::time_point{} + 1000s;
        auto r = new_overlay_renderer(std::move(state_rx), std::move(level_rx), w, h, palette, top, t0);
        EXPECT_TRUE(r.has_value());
        return RendererPill{std::move(state_tx), std::move(level_tx), std::move(*r), t0};
    }
    void send(std::uint8_t s) { state.try_send(s); }
    void frame(Clock::duration at) { render_overlay_frame(r, t0 + at); }
    Pixel px(std::uint32_t x, std::uint32_t y) const { return r.pixmap.rgba_at(x, y); }
    // Opened and shown from t0, fully open at 300 ms.
    void open(std::uint8_t state_byte) {
        send(state_byte);
        frame(0ms);
        frame(300ms);
    }
};

config::Palette custom(config::OverlayColors colors) {
    config::OverlayConfig o;
    o.theme = "custom";
    o.colors = std::move(colors);
    return config::palette_for_theme(o);
}

// Index of the brightest of the seven bars along the centre line.
int brightest_bar(const RendererPill& p) {
    int best = -1, best_sum = -1;
    for (int i = 0; i < 7; ++i) {
        const Pixel c = p.px(35 + 5 * i, 20);
        const int sum = c.r + c.g + c.b;
        if (sum > best_sum) best = i, best_sum = sum;
    }
    return best;
}

}  // namespace

TEST(RecordingPill, NothingShowsBeforeAnyState) {
    RendererPill p = RendererPill::make(config::carbon_palette());
    p.frame(0ms);
    p.frame(500ms);
    EXPECT_TRUE(p.r.pixmap.is_transparent());
    EXPECT_FALSE(p.r.started);
    EXPECT_EQ(p.r.frame_count, 2u);
    EXPECT_FALSE(p.r.disconnected);
}

TEST(RecordingPill, SilenceDrawsSevenSixPixelBarsWithoutGlow) {
    RendererPill p = RendererPill::make(config::carbon_palette());
    p.open(1);
    EXPECT_EQ(p.px(34, 20), (Pixel{0xF0, 0xED, 0xF5, 255}));
    // (30, y) is plain body: left of the first bar, where a glow would reach.
    for (int i = 0; i < 7; ++i) {
        const std::uint32_t x = 34 + 5 * i;
        for (std::uint32_t y = 17; y <= 22; ++y) EXPECT_NE(p.px(x, y), p.px(30, y)) << "bar " << i << " row " << y;
        EXPECT_EQ(p.px(x, 16), p.px(30, 16)) << "bar " << i;
        EXPECT_EQ(p.px(x, 23), p.px(30, 23)) << "bar " << i;
        EXPECT_EQ(p.px(x + 3, 20), p.px(30, 20)) << "gap after bar " << i;
    }
    // The bars span 33.5 to 66.5: the half-covered edge pixels differ, the
    // next ones out are body.
    EXPECT_NE(p.px(33, 20), p.px(30, 20));
    EXPECT_NE(p.px(66, 20), p.px(30, 20));
    EXPECT_EQ(p.px(32, 20), p.px(30, 20));
    EXPECT_EQ(p.px(67, 20), p.px(30, 20));
}

TEST(RecordingPill, TheSweepTravelsAcrossTheBarsAndBack) {
    struct Case {
        std::uint32_t frame;
        int bar;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {18, 6}, {19, 6}, {20, 6}, {21, 5},
                          {33, 1}, {34, 1}, {35, 1}, {36, 0}, {36 * 1000 + 18, 6}};
    for (std::uint8_t state : {2, 3}) {
        RendererPill p = RendererPill::make(config::carbon_palette());
        p.open(state);
        for (const auto& c : cases) {
            p.r.frame_count = c.frame;
            p.frame(400ms);
            EXPECT_EQ(brightest_bar(p), c.bar) << "frame " << c.frame;
            // The highlighted bar is the full colour.
            EXPECT_EQ(p.px(35 + 5 * c.bar, 20), (Pixel{0x9C, 0xA3, 0xAF, 255})) << "frame " << c.frame;
        }
    }
}

TEST(RecordingPill, LevelIsHeldUntilLateInTheOpeningThenFollowsTheSpring) {
    RendererPill p = RendererPill::make(config::carbon_palette());
    p.send(1);
    p.level.try_send(1.0f);
    p.frame(0ms);
    EXPECT_TRUE(p.r.started);
    EXPECT_TRUE(p.r.pixmap.is_transparent()) << "the opening starts from nothing";
    for (auto at = 16ms; at <= 144ms; at += 16ms) p.frame(at);
    EXPECT_GT(p.r.shown_level, 0.5f);
    // At 144 ms of 220 the bars are still the silent ones.
    EXPECT_EQ(p.px(50, 16), p.px(30, 16));
    p.frame(176ms);
    EXPECT_NE(p.px(50, 12), p.px(30, 12)) << "the level shows from 8/11 of the opening";
    EXPECT_NE(p.px(32, 20), p.px(30, 20)) << "with its glow";
    // Bars and glows mirror each other about the middle bar (the rasteriser
    // is a few levels off symmetric at edges).
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 50; ++x) {
            EXPECT_NEAR(p.px(x, y).a, p.px(99 - x, y).a, 4) << x << "," << y;
            EXPECT_NEAR(p.px(x, y).r, p.px(99 - x, y).r, 4) << x << "," << y;
        }
    }

    // The spring: one 16 ms step from rest towards 1, and a long gap counts as 0.1 s.
    RendererPill q = RendererPill::make(config::carbon_palette());
    q.level.try_send(1.0f);
    tick_overlay(q.r, q.t0 + 16ms);
    EXPECT_NEAR(q.r.level_velocity, 5.76f, 1e-4f);
    EXPECT_NEAR(q.r.shown_level, 0.09216f, 1e-5f);
    RendererPill g = RendererPill::make(config::carbon_palette());
    g.level.try_send(7.0f);  // clamped to 1
    tick_overlay(g.r, g.t0 + 5s);
    EXPECT_FLOAT_EQ(g.r.target_level, 1.0f);
    EXPECT_NEAR(g.r.level_velocity, 36.0f, 1e-4f);
    EXPECT_FLOAT_EQ(g.r.shown_level, 1.0f);
    g.level.try_send(-3.0f);
    tick_overlay(g.r, g.t0 + 5s);  // no time passed: the spring stands still
    EXPECT_FLOAT_EQ(g.r.target_level, 0.0f);
    EXPECT_FLOAT_EQ(g.r.shown_level, 1.0f);
}

TEST(RecordingPill, IdleClosesIn140MsAndActivityReopens) {
    RendererPill p = RendererPill::make(config::carbon_palette());
    p.open(1);
    p.send(0);
    p.frame(1000ms);
    EXPECT_FALSE(p.r.visible);
    EXPECT_EQ(p.r.shown_state, 1) << "the bars fade out with the last state";
    p.frame(1139ms);
    EXPECT_FALSE(p.r.pixmap.is_transparent());
    p.frame(1140ms);
    EXPECT_TRUE(p.r.pixmap.is_transparent());
    EXPECT_EQ(p.r.shown_state, 0);

    // Activity halfway through a close starts the opening again.
    RendererPill q = RendererPill::make(config::carbon_palette());
    q.open(4);
    q.send(0);
    q.frame(1000ms);
    q.r.started = false;
    q.send(1);
    q.frame(1070ms);
    EXPECT_TRUE(q.r.visible);
    EXPECT_TRUE(q.r.started);
    EXPECT_EQ(q.r.anim_start, q.t0 + 1070ms);
    EXPECT_TRUE(q.r.pixmap.is_transparent());
    q.frame(1170ms);
    EXPECT_EQ(q.px(50, 2).a, 0) << "still opening: the pill is lower than the pixmap";
    EXPECT_GT(q.px(50, 38).a, 0);
    q.frame(1400ms);
    EXPECT_GT(q.px(50, 2).a, 0);
}

TEST(RecordingPill, TopPositionsHugTheTopEdge) {
    RendererPill p = RendererPill::make(config::carbon_palette(), 100, 40, true);
    p.send(1);
    p.frame(0ms);
    p.frame(100ms);
    EXPECT_GT(p.px(50, 1).a, 0);
    EXPECT_EQ(p.px(50, 38).a, 0);
}

TEST(RecordingPill, StartedMarksEachOpeningAndAGoneSenderDisconnects) {
    RendererPill p = RendererPill::make(config::carbon_palette());
    p.send(1);
    p.send(2);
    p.send(4);
    tick_overlay(p.r, p.t0);
    EXPECT_TRUE(p.r.started);
    EXPECT_EQ(p.r.latest_state, 4);
    p.r.started = false;
    p.send(2);
    tick_overlay(p.r, p.t0 + 10ms);
    EXPECT_FALSE(p.r.started) << "a change between active states is no opening";
    p.send(0);
    p.send(1);
    tick_overlay(p.r, p.t0 + 20ms);
    EXPECT_TRUE(p.r.started);

    for (bool drop_state : {true, false}) {
        RendererPill q = RendererPill::make(config::carbon_palette());
        q.send(1);
        if (drop_state) {
            q.state = {};
        } else {
            q.level = {};
        }
        tick_overlay(q.r, q.t0);
        EXPECT_TRUE(q.r.disconnected) << drop_state;
        EXPECT_EQ(q.r.latest_state, 1) << "what was queued is still read";
    }
}

TEST(RecordingPill, CustomColoursAndThemesDrawAsChosen) {
    parlox::testing::LogCapture log;
    RendererPill ember = RendererPill::make(config::ember_palette());
    RendererPill plain = RendererPill::make(custom({}));
    ember.open(1);
    plain.open(1);
    EXPECT_TRUE(same_pixels(ember.r.pixmap, plain.r.pixmap));
    EXPECT_TRUE(log.lines().empty());

    config::OverlayColors red;
    red.recording = "#F00";
    RendererPill r = RendererPill::make(custom(red));
    r.open(1);
    EXPECT_EQ(r.px(34, 20), (Pixel{255, 0, 0, 255}));

    config::OverlayColors hidden;
    hidden.recording = "#00000000";
    RendererPill h = RendererPill::make(custom(hidden));
    h.open(1);
    EXPECT_EQ(h.px(34, 20), h.px(30, 20)) << "an invisible slot draws nothing";
    EXPECT_GT(h.px(30, 20).a, 0);
}

TEST(RecordingPill, ASizeThatCannotBeAllocatedIsError14) {
    for (auto [w, h] : {std::pair{0u, 40u}, {100u, 0u}, {1u << 30, 1u << 30}}) {
        auto [stx, srx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [ltx, lrx] = runtime::make_unbounded_channel<float>();
        auto r = new_overlay_renderer(std::move(srx), std::move(lrx), w, h, config::ember_palette(), false, Clock::now());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, OverlayErrorKind::PixmapAllocation);
        EXPECT_EQ(r.error().text(), "failed to allocate a pixmap of " + std::to_string(w) + "x" + std::to_string(h));
    }
}
