// Stand-in until the History screen is built: its state is kept and nothing
// is drawn. Its keys are in history_keys.cpp.
#include "cli/tui/screens/history.hpp"

namespace parlox::cli::tui {

void history_reset(HistoryScreen& screen) {
    screen.loaded = false;
    screen.entries.clear();
    screen.cursor = 0;
    screen.filter.clear();
    screen.filter_input.reset();
    screen.open.reset();
    screen.scroll = 0;
    screen.max_scroll.reset();
    screen.page_height = 10;
}

bool history_typing(const HistoryScreen& screen) { return screen.filter_input.has_value(); }

void history_screen(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                    const DrawContext& /*context*/) {}

}  // namespace parlox::cli::tui
