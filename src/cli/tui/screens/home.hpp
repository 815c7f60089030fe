// The Home screen: the menu of the other screens and the daemon at a glance.
// Until the screen is built, the stand-in moves no cursor and draws nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "cli/tui/keys.hpp"
#include "cli/tui/screen_kind.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// Moves the menu's cursor for `key`; the screen to open, when the key opens
// one (Config, Setup, Mic, Recordings, Profiles or History).
std::optional<Screen> home_menu_index(std::size_t& cursor, Key key);

void home_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
