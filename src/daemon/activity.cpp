/*
 * Decides how the daemon's activity may change, as a pure lookup plus a small step that writes the
 * result into a state the caller owns. next_activity answers for a pair of state and event,
 * apply_activity_event stores that answer or wraps the refused pair in an error, and the error's
 * text is built when message is called. Nothing is locked here, so a caller that shares the state
 * must guard it across the call.
 */
#include "daemon/activity.hpp"

#include <fmt/format.h>

namespace parlox::daemon {

std::string_view event_name(ActivityEvent event) {
    switch (event) {
        case ActivityEvent::Toggle: return "toggle";
        case ActivityEvent::Cancel: return "cancel";
        case ActivityEvent::TranscriptionDone: return "transcription_done";
        case ActivityEvent::SpeakStart: return "speak_start";
        case ActivityEvent::SpeakPlaying: return "speak_playing";
        case ActivityEvent::SpeakDone: return "speak_done";
        case ActivityEvent::RetryStart: return "retry_start";
    }
    // Reached only by a value outside the enumerators; every named event returns above.
    return "?";
}

std::string TransitionError::message() const {
    return fmt::format("invalid state transition from {} on {}", ipc::wire_name(from), event_name(event));
}

std::optional<ActivityState> next_activity(ActivityState from, ActivityEvent event) {
    using S = ActivityState;
    using E = ActivityEvent;
    switch (from) {
        case S::Idle:
            if (event == E::Toggle) return S::Recording;
            if (event == E::SpeakStart) return S::Synthesizing;
            // A retry skips Recording and joins the usual path at Transcribing, so
            // TranscriptionDone ends it as well.
            if (event == E::RetryStart) return S::Transcribing;
            break;
        case S::Recording:
            if (event == E::Toggle) return S::Transcribing;
            if (event == E::Cancel) return S::Idle;
            break;
        case S::Transcribing:
            // A transcription runs to its end: cancel does not leave it.
            if (event == E::TranscriptionDone) return S::Idle;
            break;
        case S::Synthesizing:
            if (event == E::SpeakPlaying) return S::Speaking;
            // SpeakDone counts here too: a read-aloud that ends before SpeakPlaying still gets
            // back to Idle.
            if (event == E::Cancel || event == E::SpeakDone) return S::Idle;
            break;
        case S::Speaking:
            if (event == E::Cancel || event == E::SpeakDone) return S::Idle;
            break;
    }
    return std::nullopt;
}

std::expected<void, TransitionError> apply_activity_event(ActivityState& state, ActivityEvent event) {
    const auto next = next_activity(state, event);
    // Nothing has been written yet, so the error carries the state that refused the event.
    if (!next) return std::unexpected(TransitionError{state, event});
    state = *next;
    return {};
}

}  // namespace parlox::daemon
