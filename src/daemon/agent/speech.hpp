#pragma once
// The one consumer of the agents' notice queue: it says one notice at a time
// through read-aloud, and only while nothing else uses the sound (the daemon
// idle, no hold on agent speech, no meeting recording, no profile switch).
#include <functional>
#include <memory>
#include <variant>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tts/backend.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// Builds the speech back end for one notice; tests give their own.
using TtsFactory = std::function<Result<std::unique_ptr<tts::TtsBackend>>()>;

struct AgentSpeechSetup {
    SharedState state;
    SharedContext ctx;   // holds the agents and their notice queue
    TtsFactory backend;  // empty: the [tts] section's back end
};

// Until the activity watch closes.
runtime::Task<void> agent_speech_task(AgentSpeechSetup setup, runtime::Receiver<std::monostate> wake,
                                      runtime::Watch<ActivityState>::Receiver activity);

// Waits for a change of the activity or of the holds, or a wake-up; false
// once the activity watch is closed.
runtime::Task<bool> wait_for_release(runtime::Watch<ActivityState>::Receiver& activity,
                                     runtime::Watch<std::uint32_t>::Receiver& holds,
                                     runtime::Receiver<std::monostate>& wake);

// Starts the speech task in the agents' task group, once; nothing without
// agents.
void start_agent_speech(SharedState state, const SharedContext& ctx, TtsFactory backend = {});

// Makes the speech task look again (a hold that ended without a watch of
// its own, such as a failed profile switch).
void wake_agent_speech(const DaemonContext& ctx);

}  // namespace parlox::daemon
