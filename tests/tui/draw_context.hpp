// The theme and glyph sets the widget tests draw with.
#pragma once

#include "cli/tui/theme.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {

inline const Theme& ansi_theme() {
    static const Theme theme = [] {
        config::OverlayConfig ember;
        ember.theme = "ember";  // accent Yellow, success Green, faint DarkGray
        return theme_from_env(ember, ColorLevel::Ansi16, 0);
    }();
    return theme;
}
inline DrawContext unicode_context() { return DrawContext{ansi_theme(), unicode_glyphs()}; }
inline DrawContext ascii_context() { return DrawContext{ansi_theme(), ascii_glyphs()}; }

}  // namespace parlox::cli::tui
