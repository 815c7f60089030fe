// The level meter (a bar from -60 to 0 dBFS with the gate and the held peak
// marked) and the microphone screen it is drawn on.
#pragma once

#include <array>
#include <cstddef>

#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/buffer.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

struct App;

// A level's place on the meter's scale, 0..1.
float meter_fraction(float dbfs);

// One line `width` columns wide (a bar of at least 4 cells, then the level
// text right-aligned in 10 columns).
tuikit::Line draw_level_meter(bool show_peak, std::size_t width, const DrawContext& context, float level, float gate,
                              float peak);

inline constexpr std::array<KeyHint, 5> kMicFooterHints = {
    KeyHint{"h/l", "device"}, KeyHint{"enter", "pick"}, KeyHint{"w", "save device"}, KeyHint{"esc", "back"},
    KeyHint{"?", "help"}};

void draw_mic_test(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
