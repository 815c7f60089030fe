#pragma once

// Named language-model commands: `llm-command` records speech and types it
// rewritten by a [[llm_commands]] entry's instruction; `set-llm-instruction`
// makes the selected text that entry's instruction, at once and in
// config.toml.

#include <filesystem>
#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "config/types.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// The first entry of that name (exact, case-sensitive); none when absent.
const config::LlmCommandConfig* find_llm_command(const config::Config& config, std::string_view name);

// "no llm_commands entry named 'NAME' — check config.toml"
std::string unknown_llm_command_message(std::string_view name);

// Starts recording for the entry; any llm-command while one records stops it.
runtime::Task<ipc::Response> handle_llm_command(SharedContext ctx, SharedState state, std::string name);

// From the end of the recording to the typed rewrite; ends the session.
runtime::Task<void> llm_command_session(SharedContext ctx, SharedState state,
                                        runtime::Receiver<audio::AudioChunk> audio);

// The selected text, trimmed, becomes the entry's instruction for the
// daemon's lifetime and in config.toml.
runtime::Task<ipc::Response> handle_set_llm_instruction(SharedContext ctx, SharedState state, std::string name);

// Blocking: writes `instruction` into the first entry named `name` of the
// config.toml at `path`, every other byte kept. A file that does not parse
// is left alone.
Status persist_llm_instruction(std::string_view name, const std::string& instruction,
                               const std::filesystem::path& path);

}  // namespace parlox::daemon
