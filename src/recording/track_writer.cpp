/*
 * Moves one track's audio chunks from a channel into a WAV file and measures them on the way.
 * spawn_track_writer packs the receiver, the settings and the meter into a job for the blocking
 * pool; the job runs write_track and sends its result back through a one-shot channel. For a chunk
 * that holds samples, write_track measures first, then writes, and flushes when the interval has
 * passed. finish_meter comes last because it needs the final sample count and the meter's last
 * state. The meter belongs to the one job, but the SystemActivity it points to can be shared with
 * the other track's writer.
 */
#include "recording/track_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "log/log.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace parlox::recording {

namespace {

constexpr const char* kTrackWriterLog = "parlox::recording::recorder";
// Bounds one wait for a chunk, so that a stop request is noticed even while no audio arrives.
constexpr std::chrono::milliseconds kChunkWait{100};
// After a stop request, what is already queued still goes to the file.
constexpr std::chrono::milliseconds kStopDrainBudget{100};
// Samples from -4 to 4 count as silence; 5 and -5 are audible.
constexpr std::int16_t kSilentMagnitude = 4;

// Joins several lambdas into one callable, from which std::visit picks the one for the meter's
// type. A new TrackMeter alternative without a matching lambda stops the build.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

std::unexpected<Error> under(std::string context, Error cause) {
    Error e(std::move(context), ErrorKind::Io);
    e.with_cause(std::move(cause));
    return std::unexpected(std::move(e));
}

// Compares with both signs instead of taking an absolute value, because -32768 has no positive
// counterpart in 16 bits. An empty chunk is not audible.
bool has_audible(std::span<const std::int16_t> chunk, std::int16_t above) {
    return std::any_of(chunk.begin(), chunk.end(), [above](std::int16_t s) { return s > above || s < -above; });
}

}  // namespace

// The silence limit becomes a sample count here, so silence is measured by the audio received and
// not by the clock: a gap in delivery adds nothing to it.
MicMeter::MicMeter(config::VadKind vad, std::shared_ptr<const SystemActivity> system, std::chrono::nanoseconds silence,
                   SilenceHook silence_hook, FindingHook finding_hook)
    : monitor(vad, std::move(system)),
      silence_limit(silence_limit_samples(silence)),
      on_silence(std::move(silence_hook)),
      on_finding(std::move(finding_hook)) {}

// `system` must not be null, because measure_chunk writes through it without a check.
SystemMeter::SystemMeter(config::VadKind vad, std::shared_ptr<SystemActivity> system)
    : meter(system_quality_meter(vad)), activity(std::move(system)) {}

// Counts 16,000 samples a second: 180 s give 2,880,000, and 0.1 ms gives 1.6, cut to 1.
std::uint64_t silence_limit_samples(std::chrono::nanoseconds limit) {
    const double samples = static_cast<double>(limit.count()) / 1e9 * 16000.0;
    if (!(samples > 0.0)) return 0;
    if (samples >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

void measure_chunk(TrackMeter& meter, std::span<const std::int16_t> chunk, Clock::time_point now) {
    std::visit(Overloaded{
                   [](std::monostate&) {},
                   [&](MicMeter& m) {
                       if (has_audible(chunk, kSilentMagnitude)) {
                           m.silent_run = 0;
                           m.armed = true;
                       } else {
                           // The run adds up over chunks, and one audible sample anywhere in a
                           // chunk resets it. `armed` lets on_silence fire once per run: with a
                           // limit of 2,880,000 and chunks of 1,600 samples it fires on the
                           // 1,800th silent chunk, then not again until something audible has
                           // come.
                           m.silent_run += chunk.size();
                           if (m.armed && m.silent_run >= m.silence_limit) {
                               m.armed = false;
                               if (m.on_silence) m.on_silence();
                           }
                       }
                       // The hooks run on the thread that writes the file, so a slow one holds up
                       // the writing.
                       for (const audio::QualityFinding& f : live_monitor_push(m.monitor, chunk, now)) {
                           if (m.on_finding) m.on_finding(f);
                       }
                   },
                   [&](SystemMeter& s) {
                       s.meter.push(chunk, true);
                       // -32768 is audible too.
                       if (has_audible(chunk, kSilentMagnitude)) {
                           // Atomic because the microphone's writer, on another thread, can hold
                           // the same object.
                           s.activity->last_heard_ms.store(s.activity->ms_since_start(now), std::memory_order_relaxed);
                           s.activity->heard.store(true, std::memory_order_relaxed);
                       }
                   },
               },
               meter);
}

// Leaves `measures` empty when no sample was written, and `reported` empty for a system track.
// `result.samples` must be set before the call.
void finish_meter(const TrackMeter& meter, TrackWriteResult& result) {
    if (result.samples == 0) return;
    if (const auto* m = std::get_if<MicMeter>(&meter)) {
        result.measures = track_measures(m->monitor.meter);
        result.reported = m->monitor.reported;
    } else if (const auto* s = std::get_if<SystemMeter>(&meter)) {
        result.measures = track_measures(s->meter);
    }
}

Result<std::unique_ptr<audio::WavSink>> open_track_file(const std::filesystem::path& path) {
    // A file that was there keeps no wider bits, and one with another name
    // elsewhere is not cut.
    auto fd = create_own_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return audio::fd_wav_sink(std::move(*fd));
}

Result<TrackWriteResult> write_track(runtime::Receiver<audio::AudioChunk>& chunks, const TrackWriterSetup& setup,
                                     TrackMeter& meter, std::stop_token stop) {
    const std::string path = setup.path.string();
    auto sink = setup.open(setup.path);
    if (!sink) return std::unexpected(std::move(sink.error()));
    auto writer = audio::WavWriter::start(std::move(*sink));
    if (!writer) return under("failed to start WAV " + path, std::move(writer.error()));

    TrackWriteResult result;
    auto last_flush = setup.clock();
    // Empty chunks return before the clock is read, so they cannot set first_audio_at or cause a
    // flush.
    const auto take = [&](const audio::AudioChunk& chunk) -> Status {
        if (chunk.empty()) return {};
        const auto now = setup.clock();
        measure_chunk(meter, chunk, now);
        if (!result.first_audio_at) result.first_audio_at = now;
        if (auto written = writer->write(chunk); !written) return under("failed to write " + path, std::move(written.error()));
        result.samples += chunk.size();
        // Checked only when a chunk arrives. The clock is read again after the flush, so the time
        // the flush took does not count toward the next interval.
        if (now - last_flush >= setup.flush_interval) {
            if (auto flushed = writer->flush(); !flushed) return under("failed to flush " + path, std::move(flushed.error()));
            last_flush = setup.clock();
        }
        return {};
    };

    for (;;) {
        if (stop.stop_requested()) {
            // The drain ends when the queue is empty or the budget is spent, whichever comes
            // first. It uses the steady clock and not setup.clock, so a replaced clock cannot
            // stretch it.
            const auto until = std::chrono::steady_clock::now() + kStopDrainBudget;
            while (std::chrono::steady_clock::now() < until) {
                auto chunk = chunks.try_take();
                if (!chunk) break;
                if (auto taken = take(*chunk); !taken) return std::unexpected(std::move(taken.error()));
            }
            break;
        }
        auto chunk = chunks.recv_for(kChunkWait);
        if (chunk) {
            if (auto taken = take(*chunk); !taken) return std::unexpected(std::move(taken.error()));
        } else if (chunk.error() == runtime::RecvError::Closed) {
            break;
        }
    }
    if (auto done = writer->finalize(); !done) return under("failed to finalize " + path, std::move(done.error()));
    log::debug(kTrackWriterLog, "wrote {} samples to {}", result.samples, path);
    finish_meter(meter, result);
    return result;
}

namespace {

// Takes the job by value so that the coroutine frame owns it until the pool gets it. The pool is
// only referenced and must outlive the task.
runtime::Task<void> run_writer(runtime::BlockingPool& pool, std::move_only_function<void(std::stop_token)> job) {
    co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace

Result<runtime::OneShotReceiver<TrackWriterOutcome>> spawn_track_writer(runtime::TaskGroup& group,
                                                                        runtime::BlockingPool& pool,
                                                                        std::string task_name,
                                                                        runtime::Receiver<audio::AudioChunk> chunks,
                                                                        TrackWriterSetup setup, TrackMeter meter) {
    auto [done, outcome] = runtime::make_oneshot<TrackWriterOutcome>();
    // Copied before `setup` moves into the job, for the message when the group refuses the task.
    const std::string path = setup.path.string();
    std::move_only_function<void(std::stop_token)> job =
        [chunks = std::move(chunks), setup = std::move(setup), meter = std::move(meter),
         done = std::move(done)](std::stop_token stop) mutable {
            std::optional<TrackWriterOutcome> result;
            try {
                // Both go with the job, whichever way it ends: the capture's
                // later sends then fail.
                auto rx = std::move(chunks);
                auto m = std::move(meter);
                result = write_track(rx, setup, m, std::move(stop));
            } catch (const std::exception& e) {
                result = fail(std::string("writer task failed: ") + e.what());
            } catch (...) {
                result = fail("writer task failed: unknown exception");
            }
            // Sent after the try block, so the receiver and the meter are already gone when the
            // outcome arrives. Each path above has set `result`.
            done.send(std::move(*result));
        };
    if (!group.spawn(std::move(task_name), run_writer(pool, std::move(job)))) {
        return fail("could not start the writer of " + path + ": the recorder is stopping");
    }
    return std::move(outcome);
}

}  // namespace parlox::recording
