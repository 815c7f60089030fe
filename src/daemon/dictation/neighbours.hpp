#pragma once

// What a dictation asks of the features around it: the agents' spoken
// notices, the meeting recorder, a running read-aloud and the feedback tones.
// Each answers "nothing there" until its feature is part of the daemon.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"

namespace parlox::daemon {

// The agents' queue of messages waiting to be spoken.
class AgentNoticeQueue {
public:
    virtual ~AgentNoticeQueue() = default;
    // Everything queued: a cancel interrupted an agent's spoken reply.
    virtual void drop_queued_notices() = 0;
    // Only the acknowledgements and updates; queued replies stay.
    virtual void drop_timed_notices() = 0;
};

enum class FeedbackTone : std::uint8_t { Start, Stop, Done };

// The real tones on the default output; returns at once.
void play_feedback_tone(FeedbackTone tone, float volume);

// Plays `tone` when [general] audio_feedback is on.
void feedback_tone(const DaemonContext& ctx, FeedbackTone tone);

// How a refused feature is named: in the log ("llm-command 'tidy'") and in
// the notice and reply ("'tidy'").
struct FeatureNames {
    std::string log;
    std::string notice;
};

// While a meeting recording runs: logs, shows the notice (notices on) and
// returns its text for the `error` reply.
std::optional<std::string> recording_busy_refusal(const DaemonContext& ctx, const FeatureNames& feature);

// `stop_read_aloud` is read-aloud's own (daemon/speak.hpp).

}  // namespace parlox::daemon
