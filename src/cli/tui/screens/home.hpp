// The Home screen: the menu of the other screens and the daemon at a glance.
// It owns no state but the App's `home_cursor`; every frame is drawn from the
// App as it is, so a new status reply or overview shows on the next frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/screen_kind.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "cli/tui/widgets/row.hpp"
#include "config/types.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// Moves the menu's cursor for `key`; the screen to open, when the key opens
// one (Config, Setup, Mic, Recordings, Profiles or History).
std::optional<Screen> home_menu_index(std::size_t& cursor, Key key);

// One status row: its label and its value, separators already in place.
struct StatusRow {
    std::string label;
    StyledText value;
    friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

// daemon (and start), backend, language, profile, hotkeys, built with.
std::vector<StatusRow> home_status_rows(const App& app, const GlyphSet& glyphs);
inline constexpr auto& home_summary_lines = home_status_rows;

// "toggle ctrl+alt+d", ... for each of toggle, cancel, command, speak and
// recording that is set, in that order.
std::vector<std::string> hotkey_lines(const config::HotkeyConfig& hotkeys);

void home_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
