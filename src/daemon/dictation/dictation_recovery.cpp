/*
 * Keeps a dictation's audio either as a batch clip, filled by collect, or as streaming samples
 * that gather in memory and move to a partly written file through spill. Saving turns what is
 * there into one finished recovery file, and discarding ends the keeper. These coroutines hold one
 * async mutex across their awaits, so file work never overlaps, while hold takes no lock and can
 * add samples during another operation's await. At shutdown, keep_dictation_in_progress drives
 * collect and save against a deadline.
 */
#include "daemon/dictation/dictation_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "audio/recovery.hpp"
#include "config/choices.hpp"
#include "daemon/dictation/session_audio.hpp"
#include "log/log.hpp"
#include "runtime/timeout.hpp"
#include "silencegate/vad.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kDictationDictationRecoveryLog = "parloxd::dictation";
constexpr std::uint32_t kRecoveryRate = 16000;

// Clamped at zero: a deadline 3 s in the past gives a wait of 0, not -3 s.
std::chrono::steady_clock::duration left_until(runtime::Deadline deadline) {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

}  // namespace

// The limit is at least 1, since with 0 an empty buffer would already count as due for writing
// out.
DictationRecovery::DictationRecovery(std::filesystem::path dir, runtime::BlockingPool& pool, bool rms_gate,
                                     std::size_t held_limit)
    : dir_(std::move(dir)), pool_(pool), rms_gate_(rms_gate), held_limit_(std::max<std::size_t>(held_limit, 1)) {}

// An unfinished written-out part goes with its writer; a saved file stays.
DictationRecovery::~DictationRecovery() = default;

void DictationRecovery::hold(std::span<const std::int16_t> chunk) {
    if (broken_ || file_) return;
    held_.insert(held_.end(), chunk.begin(), chunk.end());
}

runtime::Task<void> DictationRecovery::spill() {
    auto locking = busy_.lock();
    auto guard = co_await std::move(locking);
    // Checked only once the lock is held, because a save or discard may have finished during the
    // wait.
    if (broken_ || file_ || held_.empty()) co_return;
    // Taken out first: the session goes on holding while this is written.
    std::vector<std::int16_t> part = std::exchange(held_, {});
    // The writer is opened at the first spill, so a session below the limit never opens one here.
    // Capturing the part by reference works because this coroutine awaits the job before the part
    // goes out of scope.
    auto writing = runtime::run_blocking(pool_, [this, &part]() -> Status {
        if (!writer_) {
            auto opened = audio::RecoveryWriter::open(dir_);
            if (!opened) return std::unexpected(std::move(opened.error()));
            writer_ = std::make_unique<audio::RecoveryWriter>(std::move(*opened));
        }
        return writer_->append(part);
    });
    Status written = co_await std::move(writing);
    if (!written) {
        log::warn(kDictationDictationRecoveryLog, "the audio of this dictation is no longer kept for recovery: {}", written.error().full_text());
        // From here on hold and spill do nothing and save reports no file; the dictation itself
        // goes on.
        broken_ = true;
        writer_.reset();
    }
}

// The returned span points into the keeper's own clip, so the caller must keep the keeper alive
// while reading it. The lock is held until the capture has been collected, so a save arriving
// meanwhile waits for the whole clip.
runtime::Task<std::span<const std::int16_t>> DictationRecovery::collect(audio::CaptureHandle capture) {
    auto locking = busy_.lock();
    auto guard = co_await std::move(locking);
    auto collecting = collect_capture(std::move(capture), pool_);
    clip_ = co_await std::move(collecting);
    co_return std::span<const std::int16_t>(clip_);
}

runtime::Task<Result<std::optional<std::filesystem::path>>> DictationRecovery::save(bool gate) {
    auto locking = busy_.lock();
    auto guard = co_await std::move(locking);
    using Saved = std::optional<std::filesystem::path>;
    if (file_) co_return Saved(file_);
    // Audio given up earlier is reported as no file, not as an error.
    if (broken_) co_return Saved{};
    // The batch clip does not change; streaming audio may still grow meanwhile.
    std::vector<std::int16_t> tail;
    std::span<const std::int16_t> samples = clip_;
    if (clip_.empty()) {
        // Copied because hold may grow the buffer, and so move its memory, while a pool thread
        // reads the samples.
        tail = held_;
        samples = tail;
    }
    if (samples.empty() && !writer_) co_return Saved{};
    // The gate is skipped once a part has been written out, since it would judge only the tail in
    // memory. With the default limit of 10 * 60 * 16000 = 9,600,000 samples, two silent seconds
    // after ten minutes of speech would otherwise throw the speech away.
    if (gate && !writer_) {
        const bool rms = rms_gate_;
        auto judging = runtime::run_blocking(pool_, [samples, rms] {
            // At 16 kHz the 300 ms minimum is 4,800 samples.
            return silencegate::analyze_clip(samples, kRecoveryRate, kDictationMinClipMs, silencegate::dictation_gate_config(rms)).verdict;
        });
        const silencegate::ClipVerdict verdict = co_await std::move(judging);
        // A rejected clip leaves the held audio in place, so a later call without the gate can
        // still write it.
        if (verdict != silencegate::ClipVerdict::Accepted) co_return Saved{};
    }
    auto writing = runtime::run_blocking(pool_, [this, samples]() -> Result<std::filesystem::path> {
        if (writer_) return writer_->finish(samples, audio::kRecoveryKeep);
        return audio::save_recovery_audio(dir_, samples, audio::kRecoveryKeep);
    });
    Result<std::filesystem::path> saved = co_await std::move(writing);
    writer_.reset();
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // Remembering the path makes later saves return it and stops further holding and spilling.
    file_ = *saved;
    held_ = {};
    co_return Saved(file_);
}

runtime::Task<void> DictationRecovery::discard() {
    auto locking = busy_.lock();
    auto guard = co_await std::move(locking);
    std::optional<std::filesystem::path> file = std::exchange(file_, std::nullopt);
    held_ = {};
    // Serves as the end marker here: late chunks are ignored and a later save finds nothing to
    // keep.
    broken_ = true;
    auto removing = runtime::run_blocking(pool_, [this, &file] {
        // Dropped on the pool, ahead of the early return, so that an unfinished part goes even
        // when no file was saved.
        writer_.reset();
        if (!file) return;
        std::error_code ec;
        // Remove gives false without an error when the file is already gone, and that case passes
        // silently.
        if (std::filesystem::remove(*file, ec)) {
            log::debug(kDictationDictationRecoveryLog, "removed recovery audio {}: the text is safe", file->string());
        } else if (ec) {
            log::warn(kDictationDictationRecoveryLog, "failed to remove recovery audio {}: {}", file->string(), ec.message());
        }
    });
    co_await std::move(removing);
}

std::shared_ptr<DictationRecovery> make_dictation_recovery(const DaemonContext& ctx) {
    return std::make_shared<DictationRecovery>(audio::recovery_dir(ctx.env), ctx.blocking,
                                               config::vad_kind(ctx.config.audio) == config::VadKind::Rms);
}

// The state lock is held only to pick up the keeper and the capture, then released before the slow
// work. Each step gets what is left of one shared deadline: with 5 s in total, 1 s spent on the
// lock and 2 s on collecting, saving has 2 s.
runtime::Task<void> keep_dictation_in_progress(SharedState state, runtime::Deadline deadline) {
    std::shared_ptr<DictationRecovery> recovery;
    std::optional<audio::CaptureHandle> capture;
    {
        auto locking = runtime::with_timeout(left_until(deadline), state->lock());
        auto locked = co_await std::move(locking);
        if (!locked) {
            log::warn(kDictationDictationRecoveryLog, "could not look at the dictation in progress before stopping: {}",
                      locked.error().message());
            co_return;
        }
        DaemonState& st = **locked;
        recovery = st.recovery;
        if (!recovery) co_return;
        // A batch recording's audio is still in its capture.
        if (st.state == ActivityState::Recording && st.capture && !st.pipeline_task) {
            // Taken out of the state so that no other task can collect the same capture.
            capture = std::exchange(st.capture, std::nullopt);
        }
    }
    if (capture) {
        auto collecting = runtime::with_timeout(left_until(deadline), recovery->collect(std::move(*capture)));
        auto collected = co_await std::move(collecting);
        if (!collected) {
            log::warn(kDictationDictationRecoveryLog, "the dictation in progress was lost: its capture did not stop in time");
            co_return;
        }
    }
    auto saving = runtime::with_timeout(left_until(deadline), recovery->save(true));
    auto saved = co_await std::move(saving);
    // Three layers are unpacked in turn: the timeout, the save's own error, and whether a file
    // exists. Having no file, as with a silent clip, logs nothing.
    if (!saved) {
        log::warn(kDictationDictationRecoveryLog, "the dictation in progress was not saved in time: {}", saved.error().message());
    } else if (!*saved) {
        log::warn(kDictationDictationRecoveryLog, "failed to save the dictation in progress: {}", saved->error().full_text());
    } else if (**saved) {
        log::info(kDictationDictationRecoveryLog, "saved the dictation in progress to {}; recover it with 'parlox transcribe-recovery'",
                  (**saved)->string());
    }
}

}  // namespace parlox::daemon
