#include "daemon/dictation/batch_finish.hpp"

namespace parlox::daemon {

runtime::Task<SessionOutcome> finish_batch_dictation(std::optional<audio::CaptureHandle> capture,
                                                     std::optional<std::string>, std::string, SharedContext) {
    if (!capture) co_return fail("no audio capture to collect");
    co_return fail("batch dictation is not built into parloxd yet");
}

}  // namespace parlox::daemon
