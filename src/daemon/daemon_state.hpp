#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/activity.hpp"
#include "runtime/async_mutex.hpp"

namespace parlox::daemon {

// The stop handle of a running read-aloud: setting the flag stops playback.
struct ReadAloudHandle {
    std::atomic<bool> stop{false};
};

// What a running read-aloud reads.
inline constexpr std::uint8_t kReadAloudAgentReply = 2;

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
    // Stop flag of a streaming dictation that is finishing (present while transcribing).
    std::shared_ptr<std::atomic<bool>> stream_stop;
};

using StateLock = runtime::AsyncGuarded<DaemonState>;
using SharedState = std::shared_ptr<StateLock>;

inline SharedState make_shared_state() { return std::make_shared<StateLock>(); }

}  // namespace parlox::daemon
