#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/activity_state.hpp"

namespace parlox::daemon {

using ipc::ActivityState;

// What moves the activity from one state to the next.
enum class ActivityEvent : std::uint8_t {
    Toggle = 0,
    Cancel = 1,
    TranscriptionDone = 2,
    SpeakStart = 3,
    SpeakPlaying = 4,
    SpeakDone = 5,
    RetryStart = 6,
};

// "toggle", "transcription_done", ...: the names refusals use.
std::string_view event_name(ActivityEvent event);

// A refused pair of the transition table.
struct TransitionError {
    ActivityState from;
    ActivityEvent event;
    // "invalid state transition from idle on cancel"
    std::string message() const;
};

// The state the event leads to, or none when the table refuses the pair.
std::optional<ActivityState> next_activity(ActivityState from, ActivityEvent event);

// Moves `state` on an allowed pair; leaves it unchanged on a refused one.
std::expected<void, TransitionError> apply_activity_event(ActivityState& state, ActivityEvent event);

}  // namespace parlox::daemon
