#pragma once

#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/dictation/session_outcome.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// The stop road of a batch back end: the whole clip is transcribed, cleaned,
// and typed into the remembered window. Runs without the dictation lock.
runtime::Task<SessionOutcome> finish_batch_dictation(std::optional<audio::CaptureHandle> capture,
                                                     std::optional<std::string> window, std::string language,
                                                     SharedContext ctx);

}  // namespace parlox::daemon
