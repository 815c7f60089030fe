#pragma once

// Command mode (`command`: a spoken instruction applied to the selected
// text) and the steps it shares with the named llm commands: the start and
// the manual stop in the dispatcher, the typing of the model's reply and the
// end of the session.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "ipc/response.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::daemon {

// The first request takes the selection and starts recording; the same
// request while the session records stops it.
runtime::Task<ipc::Response> handle_command_mode(SharedContext ctx, SharedState state);

// From the end of the recording to the typed reply; ends the session.
runtime::Task<void> command_mode_session(SharedContext ctx, SharedState state,
                                         runtime::Receiver<audio::AudioChunk> audio);

// What tells the voice-command requests apart in their shared steps.
struct VoiceCommandKind {
    std::string feature;  // "command mode", "llm-command": read-aloud stop reason
    std::string transcribing_refusal;
    std::string reading_aloud_refusal;
    std::string other_recording_refusal;
    std::string manual_stop_log;
    // Whether the recording session is one of this kind.
    std::function<bool(const DaemonState&)> is_ours;
};

// Steps 1 and 2 of a voice-command request: an agent's spoken reply stopped,
// the refusals, the manual stop. None: the daemon is idle and the start goes
// on.
runtime::Task<std::optional<ipc::Response>> enter_voice_command(const SharedContext& ctx, const SharedState& state,
                                                                const VoiceCommandKind& kind);

// The microphone on [audio] device, then recording under the lock: the
// capture, the start instant and whatever `store` adds. The audio, or the
// reply that ends the request. `capture_failure` makes that reply's text.
runtime::Task<std::expected<runtime::Receiver<audio::AudioChunk>, ipc::Response>> start_voice_recording(
    const SharedContext& ctx, const SharedState& state,
    std::function<runtime::Task<std::string>(const Error&)> capture_failure,
    std::function<void(DaemonState&)> store);

// The microphone's failure as a voice request's reply: the device list when
// there is no input device; logged as an error under `target` (a constant).
runtime::Task<std::string> capture_failure_reply(SharedContext ctx, Error error, std::string_view target);

// Steps 1 and 2 of a session: the audio until the capture stops, then,
// under the lock, the record taken by `take` and recording → transcribing.
// None when a cancel discarded the session.
runtime::Task<std::optional<std::vector<std::int16_t>>> collect_voice_session(
    std::string label, SharedContext ctx, SharedState state, runtime::Receiver<audio::AudioChunk> audio,
    std::function<bool(DaemonState&)> take);

// The started notice (when given), the session task spawned in `owner`, the
// `ok` recording reply. A closed group (the daemon stopping) drops the session.
ipc::Response launch_voice_session(const DaemonContext& ctx, runtime::TaskGroup& owner,
                                   std::optional<std::string> started_notice, std::string task_name,
                                   runtime::Task<void> session);

// The multi-line refusal: `head` + " spans multiple lines and the target is
// a terminal — not typed. " + how to recover it.
std::string terminal_refusal_notice(std::string_view head, bool history);

// The end of every session: transcribing → idle, published, level zero.
runtime::Task<void> finish_voice_session(const SharedContext& ctx, const SharedState& state);

// What came of a voice command's language-model call.
struct ModelAnswer {
    Result<std::string> reply;
    bool cancelled = false;  // a cancel ended the wait
};

// The edit prompt through llm_edit, as a task that a cancel can abort (held
// in the state's model_call while it runs), within the context's
// voice_command_model_limit: "the LLM did not answer within 30s" after it.
runtime::Task<ModelAnswer> ask_model(SharedContext ctx, SharedState state, config::LlmConfig llm, std::string selected,
                                     std::string instruction);

// What the user said, for a command whose model gave no answer: one history
// entry labelled `label` + " (not applied)", so that nothing said is lost.
void keep_unapplied(const DaemonContext& ctx, std::string said, std::string_view label, double duration_secs);

// Seconds since `started` (0 when unknown).
double seconds_since(const std::optional<std::chrono::steady_clock::time_point>& started);

// The [llm] section, or its defaults.
config::LlmConfig llm_settings(const config::Config& config);

// A notice for 2 s when `on`.
void notice_if(const DaemonContext& ctx, bool on, std::string body);
// The start and done notices: notices on and no overlay.
bool progress_notices(const DaemonContext& ctx);
// `body` while progress notices are shown.
std::optional<std::string> started_notice(const DaemonContext& ctx, std::string body);

}  // namespace parlox::daemon
