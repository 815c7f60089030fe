#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "overlay/agent_render.hpp"
#include "overlay_test_support.hpp"

using namespace parlox;
using namespace parlox::overlay;
using agent::RowKind;
using parlox::overlay::testing::patterned;
using parlox::overlay::testing::same_pixels;
using Style = config::AgentOverlayStyle;

namespace {

// The icon's box at (10, 10) on a 64 × 64 canvas, so that a ring growing
// past the box is not cut off: the box centre is at (32, 32).
constexpr double kAt = 10;

Canvas icon(Style style, RowKind state, double scale, double t, double level = 0, double alpha = 1) {
    const auto n = static_cast<std::uint32_t>(std::ceil(64 * scale));
    auto c = Canvas::create(n, n);
    draw_agent_icon(style, *c, state, {kAt, kAt, scale, alpha, t, level});
    return std::move(*c);
}

// Along the four axis rays from the box centre: the alpha-weighted mean
// distance, in layout units, of the pixels between `from` and `to`.
double ring_radius(const Canvas& c, double scale, double from, double to) {
    const double centre = (kAt + 22) * scale;
    const auto row = static_cast<std::uint32_t>(centre);  // half a pixel off the axis
    double sum = 0, weight = 0;
    for (std::uint32_t i = 0; i < c.width(); ++i) {
        const double d = std::abs(i + 0.5 - centre) / scale;
        if (d < from || d > to) continue;
        for (const Pixel p : {c.rgba_at(i, row), c.rgba_at(row, i)}) {
            sum += p.a * d;
            weight += p.a;
        }
    }
    return weight > 0 ? sum / weight : 0;
}

// The most opaque pixel at distance from..to on the rays.
int ring_alpha(const Canvas& c, double scale, double from, double to) {
    const double centre = (kAt + 22) * scale;
    const auto row = static_cast<std::uint32_t>(centre);
    int most = 0;
    for (std::uint32_t i = 0; i < c.width(); ++i) {
        const double d = std::abs(i + 0.5 - centre) / scale;
        if (d >= from && d <= to) most = std::max({most, int{c.rgba_at(i, row).a}, int{c.rgba_at(row, i).a}});
    }
    return most;
}

bool transparent_within(const Canvas& c, double scale, double radius) {
    for (std::uint32_t y = 0; y < c.height(); ++y) {
        for (std::uint32_t x = 0; x < c.width(); ++x) {
            const double d = std::hypot(x + 0.5 - (kAt + 22) * scale, y + 0.5 - (kAt + 22) * scale) / scale;
            if (d < radius && c.rgba_at(x, y).a) {
                return false;
            }
        }
    }
    return true;
}

// How much of the state colour covers a pixel of the face's plate (#1E222B),
// read from one channel: 0 plate, 1 the colour.
double feature(const Canvas& c, std::uint32_t x, std::uint32_t y, int channel, int colour_value) {
    const Pixel p = c.rgba_at(x, y);
    const int plate[] = {0x1E, 0x22, 0x2B};
    const int v[] = {p.r, p.g, p.b};
    return std::clamp((v[channel] - plate[channel]) / double(colour_value - plate[channel]), 0.0, 1.0);
}

std::uint32_t device(double box_units, double scale) { return static_cast<std::uint32_t>((kAt + box_units) * scale); }

// Weighted mean of a feature down one column, in the box's units.
double column_centroid(const Canvas& c, double scale, double x, double y0, double y1, int channel, int colour) {
    const auto col = device(x, scale);
    double sum = 0, weight = 0;
    for (auto y = device(y0, scale); y < device(y1, scale); ++y) {
        const double f = feature(c, col, y, channel, colour);
        sum += f * ((y + 0.5) / scale - kAt);
        weight += f;
    }
    return weight > 0 ? sum / weight : 0;
}

// A feature's area inside a box, in square units, and the mean y of it.
struct Blob {
    double area = 0;
    double mean_y = 0;
};
Blob blob(const Canvas& c, double scale, double x0, double y0, double x1, double y1, int channel, int colour) {
    double sum = 0, weight = 0;
    for (auto y = device(y0, scale); y < device(y1, scale); ++y) {
        for (auto x = device(x0, scale); x < device(x1, scale); ++x) {
            const double f = feature(c, x, y, channel, colour);
            sum += f * ((y + 0.5) / scale - kAt);
            weight += f;
        }
    }
    return {weight / (scale * scale), weight > 0 ? sum / weight : 0};
}

class AtScale : public ::testing::TestWithParam<double> {};

}  // namespace

TEST_P(AtScale, ListeningOrbBreathesWithTheLevel) {
    const double s = GetParam();
    struct Case {
        double level;
        double t;
        double radius;
    };
    // p1 is 0 at t 0 and 1 at t 0.8: the outer ring spans 18.4..19.6 in
    // silence and 18.4..22.4 at full level.
    for (const Case c : {Case{0, 0, 18.4}, Case{0, 0.8, 19.6}, Case{1, 0, 18.4}, Case{1, 0.8, 22.4}}) {
        const Canvas orb = icon(Style::Orb, RowKind::Recording, s, c.t, c.level);
        EXPECT_NEAR(ring_radius(orb, s, 16.8, 25), c.radius, 0.12) << "level " << c.level << " t " << c.t;
    }
    // The core grows with the level: 6 → 7.5.
    EXPECT_NEAR(ring_radius(icon(Style::Orb, RowKind::Recording, s, 0, 1), s, 7.0, 8.0), 7.3, 0.3);
    EXPECT_EQ(ring_alpha(icon(Style::Orb, RowKind::Recording, s, 0, 0), s, 7.0, 8.0), 0);
}

TEST_P(AtScale, SpeakingOrbsFirstWaveStartsSmall) {
    const double s = GetParam();
    const Canvas orb = icon(Style::Orb, RowKind::Speaking, s, 0, 0);
    EXPECT_NEAR(ring_radius(orb, s, 8.5, 12.2), 10.725, 0.12);
    // Its alpha is 0.95 × g with g = 0.55 in silence.
    EXPECT_NEAR(ring_alpha(orb, s, 8.5, 12.2), 0.95 * 0.55 * 255, 1.5);
    // The second wave (phase 2/3) at 16.575, the third (1/3) at 13.65.
    EXPECT_NEAR(ring_radius(orb, s, 15.5, 17.6), 16.575, 0.15);
    EXPECT_NEAR(ring_radius(orb, s, 12.6, 14.7), 13.65, s == 1 ? 0.25 : 0.15);
}

TEST_P(AtScale, NeedsYouRingPulsesWhileTheMarkStays) {
    const double s = GetParam();
    const Canvas whole = icon(Style::Orb, RowKind::Waiting, s, 0);
    const Canvas half = icon(Style::Orb, RowKind::Waiting, s, 0.5);
    EXPECT_EQ(ring_alpha(whole, s, 18.5, 21.5), 255);
    EXPECT_NEAR(ring_alpha(half, s, 18.5, 21.5), 0.3 * 255, 1);
    // The "!" keeps alpha A: everything inside the ring is the same.
    const auto n = whole.width();
    std::uint8_t most = 0;
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            if (std::hypot(x + 0.5 - (kAt + 22) * s, y + 0.5 - (kAt + 22) * s) / s >= 15) continue;
            EXPECT_EQ(whole.rgba_at(x, y), half.rgba_at(x, y)) << x << "," << y;
            most = std::max(most, whole.rgba_at(x, y).a);
        }
    }
    EXPECT_EQ(most, 255);
}

TEST_P(AtScale, DoneOrbDrawsItsCheckIn) {
    const double s = GetParam();
    const Canvas start = icon(Style::Orb, RowKind::Finished, s, 0);
    EXPECT_EQ(ring_alpha(start, s, 19, 21), 255);
    EXPECT_TRUE(transparent_within(start, s, 15)) << "only the ring at t 0";
    const Canvas early = icon(Style::Orb, RowKind::Finished, s, 0.1);
    const Canvas full = icon(Style::Orb, RowKind::Finished, s, 0.3);
    EXPECT_FALSE(transparent_within(early, s, 15));
    EXPECT_FALSE(same_pixels(early, full));
    EXPECT_TRUE(same_pixels(full, icon(Style::Orb, RowKind::Finished, s, 4)));
    // The check's far end (27.6, 18.4) is drawn only once it is complete.
    const auto x = static_cast<std::uint32_t>((kAt + 27.6) * s), y = static_cast<std::uint32_t>((kAt + 18.4) * s);
    EXPECT_EQ(early.rgba_at(x, y).a, 0);
    EXPECT_GT(full.rgba_at(x, y).a, 100);
}

TEST_P(AtScale, ListeningFaceOpensItsMouthWithTheLevel) {
    const double s = GetParam();
    // The mouth ring around (22.31, 29.76): its lower edge, read down the
    // column through the centre in the green channel (#4FC3F7).
    for (auto [level, radius] : {std::pair{0.0, 2.1}, {1.0, 2.9}}) {
        const Canvas face = icon(Style::Face, RowKind::Recording, s, 0, level);
        const double edge = column_centroid(face, s, 22.31, 29.76 + 1.0, 29.76 + 4.2, 1, 0xC3);
        EXPECT_NEAR(edge - 29.76, radius, s == 1 ? 0.25 : 0.12) << "level " << level;
    }
}

TEST_P(AtScale, SpeakingFaceInSilenceHasFourStillBars) {
    const double s = GetParam();
    const Canvas a = icon(Style::Face, RowKind::Speaking, s, 0, 0);
    EXPECT_TRUE(same_pixels(a, icon(Style::Face, RowKind::Speaking, s, 0.37, 0)));
    // A 1.8 × 1.9 bar with ends of radius 0.9 covers 1.8 × 1.9 − (4 − π) × 0.81.
    const double still = 1.8 * 1.9 - (4 - std::numbers::pi) * 0.81;
    for (int i = 0; i < 4; ++i) {
        const double x = 16.3 + 3.2 * i;
        const Blob b = blob(a, s, x - 0.6, 25, x + 2.4, 35, 1, 0xD9);
        EXPECT_NEAR(b.area, still, s == 1 ? 0.5 : 0.15) << "bar " << i;  // coarse coverage at scale 1
        EXPECT_NEAR(b.mean_y, 30.07, 0.1) << "bar " << i;
    }
    // With a level they move and grow.
    const Canvas loud = icon(Style::Face, RowKind::Speaking, s, 0, 1);
    EXPECT_GT(blob(loud, s, 15.7, 24, 18.7, 36, 1, 0xD9).area, 2 * still);
    EXPECT_FALSE(same_pixels(loud, icon(Style::Face, RowKind::Speaking, s, 0.37, 1)));
}

TEST_P(AtScale, NeedsYouFaceBobsUp) {
    const double s = GetParam();
    // The left eye (15.17, 18.90), in the red channel (#FF8A3D).
    const double rest = blob(icon(Style::Face, RowKind::Waiting, s, 0), s, 11, 14.5, 20, 24, 0, 0xFF).mean_y;
    const double up = blob(icon(Style::Face, RowKind::Waiting, s, 0.8), s, 11, 14.5, 20, 24, 0, 0xFF).mean_y;
    EXPECT_NEAR(rest, 18.9, 0.15);
    EXPECT_NEAR(rest - up, 1.3, 0.1);
}

TEST_P(AtScale, StillFacesAndOrbsIgnoreTheClock) {
    const double s = GetParam();
    for (Style style : {Style::Face, Style::Orb}) {
        for (RowKind state : {RowKind::Finished, RowKind::Failed}) {
            EXPECT_TRUE(same_pixels(icon(style, state, s, 0.3), icon(style, state, s, 5.7)));
        }
    }
}

TEST_P(AtScale, NothingAtZeroAlphaOrForAnUnknownState) {
    const double s = GetParam();
    const auto n = static_cast<std::uint32_t>(64 * s);
    for (Style style : {Style::Face, Style::Orb}) {
        for (int state = 0; state <= 8; ++state) {
            const bool known = state < 7;
            for (double alpha : {0.0, -0.5, 1.0}) {
                if (known && alpha > 0) continue;
                Canvas canvas = patterned(n, n);
                draw_agent_icon(style, canvas, static_cast<RowKind>(state), {kAt, kAt, s, alpha, 1.3, 0.5});
                EXPECT_TRUE(same_pixels(canvas, patterned(n, n))) << int(style) << " state " << state;
            }
        }
    }
    // Every known state draws something of its own.
    for (Style style : {Style::Face, Style::Orb}) {
        for (int state = 0; state < 7; ++state) {
            EXPECT_FALSE(icon(style, static_cast<RowKind>(state), s, 1.3, 0.5).is_transparent()) << state;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, AtScale, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return info.param == 1.0 ? "scale1" : "scale2"; });

TEST(AgentLabels, ElapsedTimeSwitchesToHoursAtOneHour) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    for (const Case c : {Case{0, "0:00"}, Case{65, "1:05"}, Case{425, "7:05"}, Case{3599, "59:59"},
                         Case{3600, "1:00:00"}, Case{3729, "1:02:09"}, Case{-4, "0:00"}}) {
        EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
    }
    EXPECT_EQ(agent_card_label(RowKind::Waiting), "needs you");
    EXPECT_EQ(agent_card_label(RowKind::Recording), "listening");
    EXPECT_FALSE(agent_state_colour(static_cast<RowKind>(7)));
}
