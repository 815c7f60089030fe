// The History screen's keys: moving through the list, opening one entry and
// scrolling it, the filter typed and kept, and the answers that leave or ask
// to clear the history.
#pragma once

#include <cstddef>
#include <vector>

#include "cli/tui/screens/history.hpp"

namespace parlox::cli::tui {

// The positions in `entries` of the entries the filter keeps, in order (all
// of them for an empty filter).
std::vector<std::size_t> history_visible_entries(const HistoryScreen& screen);

}  // namespace parlox::cli::tui
