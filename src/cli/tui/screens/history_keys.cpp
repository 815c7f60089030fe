// Stand-in until History's keys are built: no key moves the screen.
#include "cli/tui/screens/history.hpp"

namespace parlox::cli::tui {

HistoryAnswer history_handle_key(HistoryScreen& /*screen*/, Key /*key*/) { return HistoryAnswer::Nothing; }

}  // namespace parlox::cli::tui
