// What the interface's jobs reach through the command line's areas: parloxd
// through its daemon client, and the sound devices.
#pragma once

#include "cli/tui/worker.hpp"

namespace parlox::cli {

tui::DaemonCalls tui_daemon_calls();
// The sound server's and ALSA's input devices, by name and description.
std::vector<tui::FoundSource> tui_input_devices();
// The meter's description and capture of a device.
tui::MeterDevices tui_meter_devices();

}  // namespace parlox::cli
