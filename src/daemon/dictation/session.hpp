#pragma once

// The dictation session: the `toggle` that starts and stops it and the
// dictation side of `cancel`.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// The first toggle starts recording and answers recording; the second answers
// only once the text is typed and the session has ended.
runtime::Task<ipc::Response> toggle_dictation(SharedContext ctx, SharedState state, std::optional<std::string> language);
runtime::Task<ipc::Response> cancel_dictation(SharedContext ctx, SharedState state);

// Stops and drops what a recording session holds; the caller holds the lock.
void teardown_dictation_session(DaemonState& state);
// Drops the pending command-mode, llm-command and agent records, one log line
// each, headed by `reason`.
void discard_pending_sessions(DaemonState& state, std::string_view reason);

// None for none; else the checked code, or the message to answer with.
std::expected<std::optional<std::string>, std::string> parse_language_override(const std::optional<std::string>& text);
bool is_no_input_device_error(std::string_view text);
Error missing_audio_receiver_error();
std::string effective_session_language(const std::optional<std::string>& checked, const std::string& configured);

}  // namespace parlox::daemon
