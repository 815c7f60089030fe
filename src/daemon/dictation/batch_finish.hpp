#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/dictation/session_outcome.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

class DictationRecovery;

// The stop road of a batch back end: the whole clip is transcribed, cleaned,
// and typed into the remembered window. Runs without the dictation lock.
// `recovery` holds the clip and writes it to the recovery folder before the
// upload; removing it once the text is safe is the caller's. Without one the
// clip is saved only when the transcription fails.
runtime::Task<SessionOutcome> finish_batch_dictation(std::optional<audio::CaptureHandle> capture,
                                                     std::optional<std::string> window, std::string language,
                                                     SharedContext ctx,
                                                     std::shared_ptr<DictationRecovery> recovery = nullptr);

}  // namespace parlox::daemon
