#pragma once

// A meeting recording must not record an agent talking: its start holds
// agent speech and cuts off a notice being said. A cut reply is said again
// after the recording; a cut interim is not.

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/speak.hpp"

namespace parlox::daemon {

// Holds agent speech while it lives. Built, it has cut the notice being said,
// or, while someone else holds the session lock, left a task that cuts it
// once the lock is free and the recording still starts or runs.
class RecordingHold {
public:
    explicit RecordingHold(const SharedContext& ctx);
    RecordingHold(const RecordingHold&) = delete;
    RecordingHold& operator=(const RecordingHold&) = delete;

private:
    SpeechHold hold_;
};

// Called by a recording's start once its refusals are passed.
inline RecordingHold hold_replies_for_recording(const SharedContext& ctx) { return RecordingHold(ctx); }

// Stops an agent notice being said because a recording starts; the caller
// holds the session lock over `state`.
void cut_reply_for_recording(DaemonState& state, const DaemonContext& ctx);

}  // namespace parlox::daemon
