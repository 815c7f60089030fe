// The interface's jobs reach parloxd through the command line's daemon client.
#pragma once

#include "cli/tui/worker.hpp"

namespace parlox::cli {

tui::DaemonCalls tui_daemon_calls();
// The sound server's and ALSA's input devices, by name and description.
std::vector<tui::FoundSource> tui_input_devices();

}  // namespace parlox::cli
