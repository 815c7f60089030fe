// The interface's jobs reach parloxd through the command line's daemon client.
#pragma once

#include "cli/tui/worker.hpp"

namespace parlox::cli {

tui::DaemonCalls tui_daemon_calls();

}  // namespace parlox::cli
