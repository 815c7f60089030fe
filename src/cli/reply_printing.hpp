#pragma once

#include <string>
#include <vector>

#include "ipc/payloads.hpp"
#include "ipc/response.hpp"

namespace parlox::cli {

// The plain forms of daemon replies; `styled` adds escape sequences (bold,
// colours), which the callers allow only when standard output is a terminal.
std::string format_activity_state(ipc::ActivityState state, bool styled);
// One line without its line feed.
std::string format_recording_status(const ipc::RecordingStatus& status, bool styled);
// Three lines per entry, the third empty; times in the local time zone.
std::string format_history_entries(const std::vector<ipc::HistoryEntry>& entries, bool styled);
// One row per agent, no header; a hint when there are none.
std::string format_agents(const std::vector<ipc::AgentInfo>& agents, bool styled);
// What standard output shows for a reply of any kind but `error`.
std::string format_reply(const ipc::Response& reply, bool styled);

}  // namespace parlox::cli
