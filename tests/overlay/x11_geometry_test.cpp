// The X11 windows' arithmetic: placement, sizes, the Xft.dpi scale, the
// outline rectangles, the pixel words and the PutImage bands.
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/draw.hpp"
#include "overlay/x11/agents_window.hpp"
#include "overlay/x11/common.hpp"
#include "overlay/x11/recording_window.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace parlox::overlay::x11;
using config::OverlayPosition;

namespace {

// Each box is x, y, width, height, filled with an opaque colour on a canvas that starts
// transparent. Whole-number edges leave no partly covered pixels, so the visible pixels are
// exactly the boxes.
Canvas canvas_with(std::uint32_t w, std::uint32_t h, std::initializer_list<std::array<double, 4>> boxes) {
    auto c = Canvas::create(w, h);
    for (const auto& [x, y, bw, bh] : boxes) {
        Path p;
        p.move_to(x, y).line_to(x + bw, y).line_to(x + bw, y + bh).line_to(x, y + bh).close();
        fill_path(*c, p, Rgb::hex(0x102030), Transform::identity(), 1.0);
    }
    return std::move(*c);
}

}  // namespace

TEST(X11Placement, PositionsInsideAMonitor) {
    struct Case {
        const char* what;
        Monitor monitor;
        std::uint32_t w, h;
        OverlayPosition position;
        std::int32_t margin;
        Point expected;
    };
    // Right and bottom positions subtract size and margin: 1920 − 100 − 16 = 1804. Centring halves
    // the room and drops the fraction: (801 − 100) / 2 gives 350. The result is then held inside
    // the monitor: with 110 − 100 = 10 pixels of room, a right margin of 16 would give −6 and
    // becomes 0, while a top margin of 16 in 50 − 40 = 10 becomes 10. A window too large for its
    // monitor keeps the left or top edge, so its start stays visible.
    const Case cases[] = {
        {"top-right", {0, 0, 1920, 1080}, 100, 40, OverlayPosition::TopRight, 16, {1804, 16}},
        {"bottom-center", {0, 0, 1920, 1080}, 100, 40, OverlayPosition::BottomCenter, 16, {910, 1024}},
        {"bottom-center on a monitor at x 1920", {1920, 0, 1000, 800}, 100, 40, OverlayPosition::BottomCenter, 16,
         {2370, 744}},
        {"top-left", {100, 50, 800, 600}, 100, 40, OverlayPosition::TopLeft, 16, {116, 66}},
        {"bottom-left", {0, 0, 800, 600}, 100, 40, OverlayPosition::BottomLeft, 16, {16, 544}},
        {"top-center", {0, 0, 801, 600}, 100, 40, OverlayPosition::TopCenter, 16, {350, 16}},
        {"wider than its monitor: its left edge", {1920, 0, 80, 600}, 100, 40, OverlayPosition::BottomRight, 16,
         {1920, 544}},
        {"wider and centred: its left edge", {1920, 0, 80, 600}, 100, 40, OverlayPosition::BottomCenter, 16,
         {1920, 544}},
        {"taller than its monitor: its top edge", {0, 300, 800, 30}, 100, 40, OverlayPosition::BottomLeft, 16,
         {16, 300}},
        {"a margin larger than the room is held inside", {0, 0, 110, 50}, 100, 40, OverlayPosition::TopRight, 16,
         {0, 10}},
        {"far out: at most 32767", {40000, 40000, 800, 600}, 100, 40, OverlayPosition::TopLeft, 16, {32767, 32767}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_in_monitor(c.monitor, c.w, c.h, c.position, c.margin), c.expected) << c.what;
    }
    // The whole-screen rule is the same at the origin.
    EXPECT_EQ(place_in_area(1920, 1080, 450, 354, OverlayPosition::BottomRight, 24), (Point{1446, 702}));
    // Smaller than the window both ways, the area has no room for the margin and both coordinates
    // fall to 0.
    EXPECT_EQ(place_in_area(50, 20, 100, 40, OverlayPosition::BottomCenter, 16), (Point{0, 0}));
}

TEST(X11Placement, TheMonitorOfTheFocusedWindowElseThePrimaryElseTheFirst) {
    const Monitor left{0, 0, 960, 1080, false};
    const Monitor right{960, 0, 960, 1080, false};
    const Monitor primary_right{960, 0, 960, 1080, true};
    const std::vector<Monitor> plain = {left, right};
    const std::vector<Monitor> with_primary = {left, primary_right};
    // x 1300 lies in the right monitor, which covers 960 to 1919.
    EXPECT_EQ(choose_monitor(plain, Point{1300, 200})->x, 960);
    // The last pixel of the left monitor still belongs to it, as its far edges at 960 and 1080 are
    // exclusive.
    EXPECT_EQ(choose_monitor(plain, Point{959, 1079})->x, 0);
    EXPECT_EQ(choose_monitor(plain, Point{960, 0})->x, 960);  // edges belong to the monitor on their right
    // With neither a focused window nor a primary monitor, list order decides.
    EXPECT_EQ(choose_monitor(plain, std::nullopt)->x, 0);
    EXPECT_EQ(choose_monitor(with_primary, std::nullopt)->x, 960);
    EXPECT_EQ(choose_monitor(with_primary, Point{5000, 5000})->x, 960);  // on no monitor
    // A focused window outranks the primary monitor, which is the right one here.
    EXPECT_EQ(choose_monitor(with_primary, Point{10, 10})->x, 0);
    // An empty list gives no monitor at all, so callers have to test the result before using it.
    EXPECT_FALSE(choose_monitor({}, Point{10, 10}));
}

TEST(X11RecordingWindow, TheConfiguredSizeIsHeldToThePillsRange) {
    // Widths are held to 90–120 and heights to 36–48. A configured 0 is not special: it gives the
    // minimum.
    EXPECT_EQ(recording_width(200), 120u);
    EXPECT_EQ(recording_width(0), 90u);
    EXPECT_EQ(recording_width(100), 100u);
    EXPECT_EQ(recording_height(10), 36u);
    EXPECT_EQ(recording_height(4000), 48u);
    EXPECT_EQ(recording_height(40), 40u);
}

TEST(X11AgentsWindow, ScaleFromXftDpi) {
    struct Case {
        const char* resources;
        float scale;
    };
    // The scale is the value over 96, held to 1–3: 144 gives 1.5, 48 would give 0.5 and becomes 1,
    // 400 would give about 4.17 and becomes 3. Zero, negative and NaN values give 1. The key must
    // match exactly, including its case, and text after the number makes the value unreadable.
    // Bytes that are not valid UTF-8 on another line do no harm.
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5f},
        {"Xft.dpi: 48\n", 1.0f},
        {"Xft.dpi: 400\n", 3.0f},
        {"Xft.dpi: 192", 2.0f},
        {"Xft.dpi: abc\n", 1.0f},
        {"Xft.dpi: 0\n", 1.0f},
        {"Xft.dpi: -5\n", 1.0f},
        {"Xft.dpi: nan\n", 1.0f},
        {"", 1.0f},
        {"Xft.antialias: 1\nXft.dpi: 120\r\n", 1.25f},
        {"  Xft.dpi  :  168  \n", 1.75f},
        // A line whose value does not read is passed over; the next decides.
        {"Xft.dpi: lots\nXft.dpi: 144\n", 1.5f},
        // The first number decides, even one that gives 1.
        {"Xft.dpi: 0\nXft.dpi: 144\n", 1.0f},
        {"xft.dpi: 144\n*Xft.dpi: 144\n", 1.0f},
        {"Xft.dpi: 144 dpi\n", 1.0f},
        {"Xft.dpi: +192\n", 2.0f},
        {"Xft.dpi: 1.44e2\n", 1.5f},
        {"Xcursor.theme: \xff\xfe\nXft.dpi: 144\n", 1.5f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(xft_dpi_scale(c.resources), c.scale) << c.resources;
}

TEST(X11Shapes, OpaqueRowsSpanFromTheFirstToTheLastVisiblePixel) {
    // Row 1 holds only the first box, x 2 to 4. Row 2 holds both, and its single rectangle runs
    // from 2 to 13, taking in the empty pixels 5 to 9 between them.
    const Canvas c = canvas_with(20, 6, {{2, 1, 3, 2}, {10, 2, 4, 1}});
    const std::vector<ShapeRect> expected = {{2, 1, 3, 1}, {2, 2, 12, 1}};
    EXPECT_EQ(opaque_row_rects(c), expected);
    // A fully transparent canvas gives no rectangles, not one of zero size.
    EXPECT_TRUE(opaque_row_rects(*Canvas::create(5, 5)).empty());
}

TEST(X11Shapes, AgentRectanglesAreBandedAndCoverExactlyTheVisiblePixels) {
    // Two cards of the same outline side by side, a third below them.
    const Canvas c = canvas_with(40, 12, {{1, 1, 10, 4}, {20, 1, 10, 4}, {5, 7, 30, 2}});
    const std::vector<ShapeRect> expected = {{1, 1, 10, 4}, {20, 1, 10, 4}, {5, 7, 30, 2}};
    EXPECT_EQ(agent_shape_rects(c), expected);
    // Runs that change from one row to the next start a new band.
    const Canvas steps = canvas_with(10, 3, {{0, 0, 4, 1}, {0, 1, 6, 1}, {0, 2, 6, 1}});
    // Row 0 is 4 wide and stands alone; rows 1 and 2 are both 6 wide and merge into one rectangle
    // of height 2.
    const std::vector<ShapeRect> banded = {{0, 0, 4, 1}, {0, 1, 6, 2}};
    EXPECT_EQ(agent_shape_rects(steps), banded);
    // A gap row breaks the band even when the rows around it match.
    const Canvas gap = canvas_with(10, 3, {{0, 0, 4, 1}, {0, 2, 4, 1}});
    const std::vector<ShapeRect> split = {{0, 0, 4, 1}, {0, 2, 4, 1}};
    EXPECT_EQ(agent_shape_rects(gap), split);
    EXPECT_TRUE(rects_equal(expected, agent_shape_rects(c)));
    EXPECT_FALSE(rects_equal(expected, banded));
}

TEST(X11Pixels, ChannelsAreScaledToTheirMasks) {
    // Four different channel values, so that a swapped pair shows in the word.
    const Pixel p{0xF0, 0x80, 0x01, 0xFF};
    // The usual ARGB visual: the canvas word itself.
    EXPECT_EQ(PixelFormat({0xFF0000, 0xFF00, 0xFF}).word(p), 0xFFF08001u);
    // Swapped channels, and narrower ones scaled and rounded.
    EXPECT_EQ(PixelFormat({0xFF, 0xFF00, 0xFF0000}).word(p), 0xFF0180F0u);
    // Alpha takes the bits that no colour mask claims, here the upper 16.
    const PixelFormat narrow({0xF800, 0x07E0, 0x001F});  // 5-6-5 with 16 alpha bits above
    const std::uint32_t w = narrow.word(p);
    // Red: 240 × 31 / 255 is about 29.2 and rounds to 29. Green: 128 × 63 / 255 is about 31.6 and
    // rounds to 32, where truncation would give 31. Blue: 1 × 31 / 255 rounds to 0.
    EXPECT_EQ((w >> 11) & 0x1F, static_cast<std::uint32_t>(std::lround(0xF0 * 31 / 255.0)));
    EXPECT_EQ((w >> 5) & 0x3F, static_cast<std::uint32_t>(std::lround(0x80 * 63 / 255.0)));
    EXPECT_EQ(w & 0x1F, 0u);
    // Full alpha is widened to fill all 16 bits, not left as 0xFF.
    EXPECT_EQ(w >> 16, 0xFFFFu);

    const Canvas c = canvas_with(3, 1, {{1, 0, 1, 1}});
    // Room for three pixels of four bytes, filled with a value that must not survive: transparent
    // pixels have to be written as zeros, not skipped.
    std::vector<std::uint8_t> out(12, 0xAA);
    pixmap_to_visual_pixels(c, PixelFormat({0xFF0000, 0xFF00, 0xFF}), out);
    // The middle pixel is the word 0xFF102030, stored with its lowest byte first.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0x30, 0x20, 0x10, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(out, expected);  // little-endian words
}

TEST(X11Images, RowsPerRequestFitTheServersLimit) {
    // A request has 24 bytes of its own fields and a row of 300 pixels takes 1200, so this limit
    // fits three rows exactly. One byte less, in the next line, leaves only two.
    EXPECT_EQ(rows_per_request(24 + 1200 * 3, 300), 3u);
    EXPECT_EQ(rows_per_request(24 + 1200 * 3 - 1, 300), 2u);
    EXPECT_EQ(rows_per_request(100, 300), 1u);  // too small for one row: still one
    EXPECT_EQ(rows_per_request(10, 300), 1u);   // below the request's own fields
    // (16777216 − 24) / 1800 is about 9320.7, and only whole rows count.
    EXPECT_EQ(rows_per_request(std::size_t{16} << 20, 450), 9320u);
}
