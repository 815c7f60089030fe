#pragma once

// What is kept of the dictation in progress, so that a failing back end, a
// stop of the daemon or a crash loses none of what was said: its audio, as a
// recovery file for `parlox transcribe-recovery` once it is needed, and
// removed again once the text is safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::audio {
class RecoveryWriter;
}

namespace parlox::daemon {

// A dictation clip shorter than this is too short for the silence gate.
inline constexpr std::uint64_t kDictationMinClipMs = 300;

// Ten minutes at 16 kHz: a streaming session's audio beyond this goes to its
// recovery file as it comes instead of being held.
inline constexpr std::size_t kHeldRecoverySamples = std::size_t{10} * 60 * 16000;

// One per dictation session, shared by the session's tasks and the state
// record. Every operation runs on the loop; the file work goes to the
// blocking pool, one operation at a time.
class DictationRecovery {
public:
    DictationRecovery(std::filesystem::path dir, runtime::BlockingPool& pool, bool rms_gate,
                      std::size_t held_limit = kHeldRecoverySamples);
    ~DictationRecovery();
    DictationRecovery(const DictationRecovery&) = delete;
    DictationRecovery& operator=(const DictationRecovery&) = delete;

    // A streaming session's audio as it comes.
    void hold(std::span<const std::int16_t> chunk);
    // Once more than the limit is held it should be written out.
    bool spill_due() const { return held_.size() >= held_limit_; }
    runtime::Task<void> spill();

    // A batch dictation's clip: the capture stopped and every sample held.
    // The samples stay until the keeper goes.
    runtime::Task<std::span<const std::int16_t>> collect(audio::CaptureHandle capture);

    // Everything held (and written out) as one recovery file; later calls
    // give the same file. With `gate`, audio the dictation's audio gate finds
    // empty or silent is not kept (none).
    runtime::Task<Result<std::optional<std::filesystem::path>>> save(bool gate);
    const std::optional<std::filesystem::path>& file() const { return file_; }

    // The text is safe: the file and the held audio go.
    runtime::Task<void> discard();

private:
    std::filesystem::path dir_;
    runtime::BlockingPool& pool_;
    bool rms_gate_;
    std::size_t held_limit_;
    runtime::AsyncMutex busy_;
    std::vector<std::int16_t> clip_;  // the batch clip, unchanged once collected
    std::vector<std::int16_t> held_;  // streaming audio not yet written out
    std::unique_ptr<audio::RecoveryWriter> writer_;
    bool broken_ = false;  // writing out failed: nothing more is kept
    std::optional<std::filesystem::path> file_;
};

// A keeper for a dictation of this daemon: its recovery folder and gate.
std::shared_ptr<DictationRecovery> make_dictation_recovery(const DaemonContext& ctx);

// At a stop of the daemon: the dictation in progress is written as recovery
// audio (a batch recording's capture is stopped for it first) and the log
// says where. Ends by `deadline`.
runtime::Task<void> keep_dictation_in_progress(SharedState state, runtime::Deadline deadline);

}  // namespace parlox::daemon
