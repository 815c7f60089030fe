#pragma once

// What a Claude Code turn passes on the command line: the words of a run
// that starts a session and of one that resumes it, and the settings that
// install the Stop and permission-prompt hooks, which report back through
// `parlox agent-hook`. The program itself is the agent's command.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.hpp"

namespace parlox::agent {

// "auto", "bypassPermissions" or "default".
std::string_view claude_permission_mode(config::Permissions permissions);

// "<program> agent-hook --socket <socket>", each path quoted for the shell
// where it needs it (bytes that are not UTF-8 as U+FFFD).
std::string build_hook_command(const std::filesystem::path& program, const std::filesystem::path& socket);

// The compact settings document with both hooks running `hook_command`.
std::string hook_settings_json(std::string_view hook_command);

std::vector<std::string> new_session_args(const config::ResolvedAgent& agent, std::string settings,
                                          std::string prompt);
std::vector<std::string> resume_args(std::string session_id, std::string prompt);

}  // namespace parlox::agent
