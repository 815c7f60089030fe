#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// The audio of a spoken instruction (command mode, named commands, agent
// turns) until the capture is stopped or the speaker falls silent for
// [general] silence_timeout_ms; on that silence it stops the capture held in
// the state itself. `label` names the session in log lines. Never fails.
runtime::Task<std::vector<std::int16_t>> capture_session_audio(std::string label, SharedContext ctx, SharedState state,
                                                               runtime::Receiver<audio::AudioChunk> audio);

// Stops the capture and gives every sample it produced, in order.
runtime::Task<std::vector<std::int16_t>> collect_capture(audio::CaptureHandle capture, runtime::BlockingPool& pool);

}  // namespace parlox::daemon
