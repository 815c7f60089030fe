// Stand-in until the Home screen is built: no menu to move, nothing drawn.
#include "cli/tui/screens/home.hpp"

namespace parlox::cli::tui {

std::optional<Screen> home_menu_index(std::size_t& /*cursor*/, Key /*key*/) { return std::nullopt; }

void home_render(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                 const DrawContext& /*context*/) {}

}  // namespace parlox::cli::tui
