// What the interface's jobs reach through the command line's areas: parloxd
// through its daemon client, and the sound devices.
#pragma once

#include "cli/tui/launcher.hpp"
#include "cli/tui/worker.hpp"

namespace parlox::cli {

tui::DaemonCalls tui_daemon_calls();
// The sound server's and ALSA's input devices, by name and description.
std::vector<tui::FoundSource> tui_input_devices();
// The meter's description and capture of a device.
tui::MeterDevices tui_meter_devices();
// The system checks' probes and the service files, over the command line's
// service control and the service manager's programs in `host`.
tui::SystemProbes tui_system_probes(const service::ServiceHost& host = service::default_host());
tui::ServiceFiles tui_service_files();
// The Recordings screen's list, in the configured recordings folder (its
// headers cached between reads), and one recording's transcript.
tui::RecordingsReader tui_recordings_reader();
tui::RecordingLoader tui_recording_loader();
// The downloaded speech models in the data folder's parlox/models.
tui::ModelFileLister tui_model_files(const EnvLookup& env = process_env_lookup());
// Every seam the interface's jobs need (the socket, init system and
// environment are the interface's own).
tui::LauncherParts tui_launcher_parts();

}  // namespace parlox::cli
