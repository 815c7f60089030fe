#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "config/types.hpp"
#include "daemon/activity.hpp"
#include "daemon/dictation/session_outcome.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"

namespace parlox::daemon {

class DictationRecovery;

// The stop handle of a running read-aloud: setting the flag stops playback.
struct ReadAloudHandle {
    std::atomic<bool> stop{false};
};

// What a running read-aloud reads.
inline constexpr std::uint8_t kReadAloudAgentReply = 2;

// A command-mode recording waiting for its session task.
struct PendingCommandMode {
    std::string selected_text;
    config::LlmConfig llm;
};

// A named language-model command's recording.
struct PendingLlmCommand {
    std::string name;
    std::string instruction;  // as chosen when the recording started
    config::LlmConfig llm;
};

// An agent's voice turn being recorded.
struct PendingAgentTurn {
    std::string name;
    bool fresh_session = false;  // the press asked for a new session
};

// The daemon's changing session state. It is reached only through its
// AsyncMutex (StateLock); the activity changes through apply_activity_event and
// is then published with set_state. The dictation session, the command-mode
// and llm-command markers and the instruction overrides join this record with
// the subsystems that own them.
struct DaemonState {
    ActivityState state = ActivityState::Idle;
    std::optional<std::string> recording_agent;
    std::optional<std::string> transcribing_agent;
    std::optional<std::string> speaking_agent;
    std::shared_ptr<ReadAloudHandle> read_aloud;
    std::uint8_t read_aloud_kind = 0;
    // Stop flag of a streaming dictation, shared with its session task;
    // setting it drops what is still untyped. It outlives the stop so that a
    // cancel can still reach a finishing session.
    std::shared_ptr<std::atomic<bool>> stream_stop;

    // The running dictation (or the capture of another voice session).
    std::optional<std::string> source_window;  // focused when the recording began
    std::optional<std::string> session_language;
    std::optional<std::chrono::steady_clock::time_point> recording_started;
    std::optional<audio::CaptureHandle> capture;
    // A streaming dictation's session task.
    std::optional<runtime::TaskHandle<SessionOutcome>> pipeline_task;
    // The dictation's audio kept for recovery, from its start until its text
    // is safe or its audio saved; a stop of the daemon saves it.
    std::shared_ptr<DictationRecovery> recovery;
    // The language-model call of a command-mode or named-command session
    // waiting for its answer; a cancel aborts it.
    std::optional<runtime::TaskHandle<Result<std::string>>> model_call;

    // Cleared by a stopping toggle and by a cancel.
    std::optional<PendingCommandMode> pending_command_mode;
    std::optional<PendingLlmCommand> pending_llm_command;
    std::optional<PendingAgentTurn> pending_agent_turn;

    // Instructions of [[llm_commands]] entries set at run time, by name.
    std::map<std::string, std::string> instruction_overrides;
};

using StateLock = runtime::AsyncGuarded<DaemonState>;
using SharedState = std::shared_ptr<StateLock>;

inline SharedState make_shared_state() { return std::make_shared<StateLock>(); }

}  // namespace parlox::daemon
