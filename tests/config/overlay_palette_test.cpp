#include <gtest/gtest.h>

#include "config/overlay_palette.hpp"
#include "support/log_capture.hpp"

using namespace parlox::config;
using parlox::testing::LogCapture;

namespace {

OverlayConfig with_theme(std::string theme, std::optional<OverlayColors> colors = std::nullopt) {
    OverlayConfig o;
    o.theme = std::move(theme);
    o.colors = std::move(colors);
    return o;
}

}  // namespace

TEST(OverlayPalette, BuiltInThemesIgnoreCustomColours) {
    OverlayColors red;
    red.background = "#F00";
    red.glow = "#F00";
    struct Case {
        const char* theme;
        Palette expected;
    };
    const Case cases[] = {
        {"ember", {{0x0E, 0x0E, 0x10, 235}, {0xF9, 0x73, 0x16, 64}, {0xF9, 0x73, 0x16, 255},
                   {0xF0, 0xED, 0xF5, 255}, {0x34, 0xD3, 0x99, 255}, {0xF9, 0x73, 0x16, 60}}},
        {"carbon", {{0x0E, 0x0E, 0x10, 235}, {0x3A, 0x3A, 0x40, 80}, {0xF0, 0xED, 0xF5, 255},
                    {0x9C, 0xA3, 0xAF, 255}, {0x2D, 0xD4, 0xBF, 255}, {0xF0, 0xED, 0xF5, 40}}},
        {"cyan", {{0x0A, 0x0F, 0x14, 235}, {0x22, 0xD3, 0xEE, 64}, {0x22, 0xD3, 0xEE, 255},
                  {0x38, 0xBD, 0xF8, 255}, {0x4A, 0xDE, 0x80, 255}, {0x22, 0xD3, 0xEE, 50}}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(palette_for_theme(with_theme(c.theme)), c.expected) << c.theme;
        EXPECT_EQ(palette_for_theme(with_theme(c.theme, red)), c.expected) << c.theme;
    }
    EXPECT_TRUE(log.lines().empty());
    // The default theme is carbon.
    EXPECT_EQ(palette_for_theme(OverlayConfig{}), carbon_palette());
}

TEST(OverlayPalette, UnknownThemeWarnsAndFallsBackToEmber) {
    for (const char* theme : {"Ember", " ember", "", "solarized"}) {
        LogCapture log;
        EXPECT_EQ(palette_for_theme(with_theme(theme)), ember_palette()) << theme;
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u) << theme;
        EXPECT_EQ(lines[0], std::string(" WARN parlox::overlay::palette: unknown overlay theme ") + theme +
                                ", falling back to ember");
    }
}

TEST(OverlayPalette, CustomTakesEachReadableColour) {
    LogCapture log;
    EXPECT_EQ(palette_for_theme(with_theme("custom")), ember_palette());
    EXPECT_EQ(palette_for_theme(with_theme("custom", OverlayColors{})), ember_palette());

    OverlayColors c;
    c.background = "#F00";
    c.ring = "#00000000";
    c.recording = "not a colour";
    c.speaking = "12345678";
    // transcribing and glow unset
    const Palette p = palette_for_theme(with_theme("custom", c));
    const Palette e = ember_palette();
    EXPECT_EQ(p.background, (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(p.ring, (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(p.recording, e.recording);
    EXPECT_EQ(p.transcribing, e.transcribing);
    EXPECT_EQ(p.speaking, (Rgba{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(p.glow, e.glow);
    EXPECT_TRUE(log.lines().empty());
}
