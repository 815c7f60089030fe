/*
 * Records one input on a thread of its own and passes its chunks to consumers through channels. A
 * starting call moves the request and the sending ends into the thread, waits for a one-shot
 * report, and on success returns a handle with the receiving ends. The stream's callback then
 * delivers chunks under a shared mutex, while the capture thread ticks a keeper that looks after
 * the stream. Handle and thread meet in one control block with the stop flag, the failure text and
 * the gap log. A stop has a fixed order: wait for audio in flight, destroy the stream, finish the
 * keeper, and drain the channel last.
 */
#include "audio/capture.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "audio/lingering_threads.hpp"
#include "audio/system_follow.hpp"
#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "util/utf8.hpp"

namespace parlox::audio {

namespace {

constexpr const char* kCaptureLog = "parloxd::audio";

// How long a period in flight at stop may still take: one period of the
// stream, or the general limit when the device chose its own.
Clock::duration last_period_wait(const BufferSize& buffer) {
    if (!buffer.fixed_frames) return kLastPeriodWait;
    // The division is done in floating-point seconds, because whole seconds would turn a period
    // shorter than 16000 frames into 0. A period of 320 frames gives 20 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(*buffer.fixed_frames) / kCaptureRate));
}

// The flag lets open_input_stream tell a dead sound-server connection, which is worth one
// reconnect, from a device that simply does not open.
struct OpenFailure {
    Error error;
    bool connection_lost = false;  // the sound-server connection failed underneath
};

// The returned callback co-owns the shared state and the counters, so both live as long as the
// stream keeps the callback. Level and chunk are prepared before the mutex is taken, which keeps
// the lock down to the delivery itself. The counters are told last, so a thread waiting on them
// wakes only after the chunk went through deliver_chunk.
InputCallback on_input_audio(std::shared_ptr<CaptureShared> shared, std::shared_ptr<StreamCounters> counters,
                             std::optional<runtime::Watch<float>> level) {
    return [shared = std::move(shared), counters = std::move(counters), level = std::move(level)](const InputPeriod& p) {
        const auto samples = p.i16;
        if (level) level->send_if_listened(period_level(samples));
        AudioChunk chunk(samples.begin(), samples.end());
        {
            std::lock_guard lock(shared->mutex);
            // When the host says the audio was captured, not this callback's
            // instant: a sound server hands a reopened stream its audio
            // late, and the gap before it is measured by these instants.
            deliver_chunk(*shared, std::move(chunk), p.captured_at);
        }
        // An empty period is not counted, so a stream that hands over nothing but empty periods
        // still leads to the no-audio warning.
        if (!samples.empty()) counters->note_delivery(p.captured_at);
    };
}

// The callback leaves the stream alone and only raises a flag in the shared counters, which
// outlive any single stream.
StreamErrorCallback on_stream_error(std::shared_ptr<StreamCounters> counters) {
    return [counters = std::move(counters)](const HostError& e) {
        log::error(kCaptureLog, "audio stream error: {}", e.message);
        counters->failed = true;
    };
}

// Returns a stream only once play() has succeeded. Each failing step keeps the host's message as
// the cause and passes on whether the connection was lost, so the caller can decide about a second
// try.
std::expected<OpenedStream, OpenFailure> build_input_stream(const InputSpec& spec, const CaptureContext& cx,
                                                            std::optional<Clock::time_point> resume_at) {
    const std::string display = spec.device->display_name();
    log::info(kCaptureLog, "using audio input device: {} ({})", display, spec.source.display());

    auto configs = spec.device->supported_input_configs();
    if (!configs) {
        Error e("failed to query supported input configs");
        e.with_cause(configs.error().message);
        return std::unexpected(OpenFailure{std::move(e), configs.error().is_connection_error()});
    }
    // This decides only about the warning. The stream is requested as mono 16-bit at kCaptureRate
    // either way, and an empty list of configs counts as not native.
    bool native = false;
    for (const auto& c : *configs) native = native || c.accepts(1, kCaptureRate, SampleFormat::I16);
    if (!native) {
        log::warn(kCaptureLog,
                  "audio input device {} may not natively support {} Hz mono 16-bit input; the audio layer will "
                  "attempt the conversion",
                  display, kCaptureRate);
    }

    // Every opening gets its own shared state, while the sender, the copy and the clock in it come
    // from the context and so carry on across a reopen.
    auto shared = std::make_shared<CaptureShared>(cx.sender, cx.copy, cx.clock, resume_at);
    const auto started = Clock::now();
    // Follows the latest attempt, so the result names the buffer the stream was really built with.
    // After a retry with the device's default there is no fixed size, and last_period_wait falls
    // back to kLastPeriodWait.
    BufferSize used = spec.buffer;
    const auto build = [&](BufferSize buffer) {
        used = buffer;
        StreamConfig config{1, kCaptureRate, SampleFormat::I16, buffer};
        return spec.device->build_input_stream(config, on_input_audio(shared, cx.counters, cx.request.level),
                                               on_stream_error(cx.counters), spec.build_timeout);
    };
    auto stream = build(spec.buffer);
    // Only the system default and ALSA sources get the second attempt; for another source the
    // failure with a fixed buffer is final.
    const bool alsa_side = spec.source.is_system_default() || spec.source.is_alsa;
    if (!stream && spec.buffer.is_fixed() && alsa_side) {
        log::debug(kCaptureLog, "opening the default input with {} failed ({}), retrying with the device's default buffer",
                   spec.buffer.describe(), stream.error().message);
        stream = build(BufferSize::device_default());
    }
    if (!stream) {
        const auto& cause = stream.error();
        Error e("failed to build audio input stream");
        // Elapsed time, not the kind of host error, selects the timeout text, so a quick refusal
        // keeps the general one. The host's message is attached as the cause in both cases.
        if (spec.build_timeout && Clock::now() - started >= *spec.build_timeout) {
            const auto name = spec.source.kind == InputSource::Kind::Named ? spec.source.name : display;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*spec.build_timeout).count();
            e = Error(fmt::format("audio device {} did not start within {} s; {}", name, secs,
                                  device_hint(cx.request.recording)));
        }
        e.with_cause(cause.message);
        return std::unexpected(OpenFailure{std::move(e), cause.is_connection_error()});
    }
    if (auto played = (*stream)->play(); !played) {
        Error e("failed to start audio stream");
        e.with_cause(played.error().message);
        return std::unexpected(OpenFailure{std::move(e), played.error().is_connection_error()});
    }
    return OpenedStream{std::move(*stream), display, spec.source, std::move(shared), used,
                        spec.device->native_input_format()};
}

}  // namespace

Result<OpenedStream> open_input_stream(const CaptureContext& cx, std::string_view name,
                                       std::optional<Clock::time_point> resume_at, std::optional<bool> strict) {
    AudioDevices& devices = *cx.request.devices;
    // An explicit `strict` wins; without one, a recorder's track is looked up strictly and a
    // dictation leniently.
    const bool strictly = strict.value_or(cx.request.recording);
    const auto resolve = [&] {
        return strictly ? devices.resolve_input_device_strict(name) : devices.resolve_input_device(name, false);
    };
    auto spec = resolve();
    if (!spec) return std::unexpected(spec.error());
    auto opened = build_input_stream(*spec, cx, resume_at);
    // At most one reconnect is made, and only when both the spec allows it and the connection
    // itself failed. The name is resolved again after the host is forgotten, since the first spec
    // was obtained before that. A second failure goes to the caller.
    if (!opened && spec->reconnect_on_failure && opened.error().connection_lost) {
        log::debug(kCaptureLog, "opening input on the cached PulseAudio connection failed ({}), reconnecting",
                   opened.error().error.full_text());
        devices.forget_pulse_host();
        spec = resolve();
        if (!spec) return std::unexpected(spec.error());
        opened = build_input_stream(*spec, cx, resume_at);
    }
    if (!opened) return std::unexpected(std::move(opened.error().error));
    return std::move(*opened);
}

namespace {

void warn_no_audio(const OpenedStream& opened, bool recording) {
    const auto head = fmt::format("no audio from input device {} ({}) {} s after starting; ", opened.display_name,
                                  opened.source.display(), kNoAudioAfter.count());
    if (opened.source.is_system_default()) {
        log::warn(kCaptureLog, "{}check that the microphone is connected and not muted", head);
    } else {
        log::warn(kCaptureLog, "{}check that the device is connected and not muted, or {}", head, device_hint(recording));
    }
}

}  // namespace

// Owned jointly by the handle and the thread, so it stays valid whichever of them ends first.
// `mutex` guards `failure` and pairs with `woken`.
struct CaptureHandle::Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};  // the capture thread's last act
    std::mutex mutex;
    std::condition_variable woken;       // the stop, without waiting for the next tick
    std::optional<std::string> failure;  // what ended the thread abnormally
    // Has a pointer of its own, so gap_log() can hand out the log without keeping the whole
    // control block alive.
    std::shared_ptr<CaptureGapLog> gaps = std::make_shared<CaptureGapLog>();
    // Written once, before the start report that hands the handle out.
    std::optional<InputFormat> input_format;

    void request_stop() {
        // The flag is set under the mutex so that it cannot change between the check in
        // sleep_until and the start of its sleep. Otherwise the notification could be missed and
        // the stop would wait out the tick.
        std::lock_guard lock(mutex);
        stop = true;
        woken.notify_all();
    }
    // Sleeps until `until` or the stop; true when stopped.
    bool sleep_until(Clock::time_point until) {
        std::unique_lock lock(mutex);
        // The condition is tested before the first sleep as well, so a stop requested earlier
        // returns at once, and a spurious wake-up goes back to sleep.
        return woken.wait_until(lock, until, [&] { return stop.load(); });
    }
};

namespace {

// Owns the sending ends for the life of the thread. run_capture only borrows it, so it is
// destroyed when capture_thread returns, also after an exception; a report not sent by then shows
// up in spawn_capture as a closed channel.
struct ThreadArgs {
    CaptureRequest request;
    runtime::Sender<AudioChunk> sender;
    std::optional<runtime::Sender<AudioChunk>> copy;
    runtime::Sender<CaptureGap> gap_events;
    std::shared_ptr<CaptureHandle::Control> control;
    runtime::OneShotSender<Status> report;
};

// The name a broken stream is opened again by: the source that was open.
std::string reopen_name(const OpenedStream& opened, const std::string& device) {
    if (opened.source.kind == InputSource::Kind::Named) return opened.source.name;
    // The default stays symbolic instead of being pinned to the device it stood for when the
    // capture began.
    if (opened.source.is_system_default()) return "default";
    return std::string(utf8::trim(device));
}

void run_capture(ThreadArgs& a) {
    CaptureContext cx{a.request, a.sender, a.copy, std::make_shared<StreamCounters>(),
                      std::make_shared<CaptureClock>(Clock::now())};
    auto opened = open_input_stream(cx, a.request.device);
    if (!opened) {
        a.report.send(std::unexpected(std::move(opened.error())));
        return;
    }
    log::debug(kCaptureLog, "audio capture started at {}Hz mono i16", kCaptureRate);
    a.control->input_format = opened->native;
    // The caller may have given up while the device was opening: either the stop is already set or
    // the report finds no receiver. Returning here destroys `opened`, and the stream with it.
    if (a.control->stop || !a.report.send(Status{})) {
        log::debug(kCaptureLog, "audio capture started after the caller gave up; stopping");
        return;
    }
    // The no-audio time counts from here, so a device that was slow to open is not blamed for that
    // delay.
    const auto loop_start = Clock::now();
    const auto gaps = a.control->gaps;
    // The keeper works on this same `opened`, so after a tick its stream and buffer are the
    // current ones, or the stream is empty after a failed reopen. A capture that follows the
    // default output keeps the requested source as its name; others use the source that was really
    // opened.
    StreamKeeper keeper(
        cx, *opened,
        a.request.follow_default_output ? std::string(utf8::trim(a.request.device)) : reopen_name(*opened, a.request.device),
        [] { return Clock::now(); },
        [&](const CaptureGap& gap) {
            // The log is filled before the event is sent, so a consumer woken by the event already
            // finds the gap in gap_log().
            gaps->add(gap);
            a.gap_events.try_send(CaptureGap(gap));
        });
    bool no_audio_check = true;
    std::uint64_t seen = 0;  // the periods delivered when the stop was seen
    Clock::time_point stop_seen;
    for (;;) {
        // A stop wakes the thread at once: the text waits for this.
        if (a.control->stop) {
            // Counted before the waiting below, so a period that arrives in between already ends
            // that wait.
            seen = cx.counters->delivered.load();
            stop_seen = Clock::now();
            log::debug(kCaptureLog, "audio capture stopping");
            break;
        }
        // When the sleep ends through a stop, the loop goes straight to the check above, without
        // another keeper tick that could begin a reopen.
        if (a.control->sleep_until(Clock::now() + kCaptureTick)) continue;
        if (no_audio_check && Clock::now() - loop_start >= kNoAudioAfter) {
            no_audio_check = false;
            if (cx.counters->delivered == 0) warn_no_audio(*opened, a.request.recording);
        }
        keeper.tick();
    }
    // The period in flight still arrives, within one period; its arrival
    // ends the wait. A failing reopen left no stream, so nothing is in flight.
    if (opened->stream) {
        const Clock::duration limit = a.request.last_period_limit ? Clock::duration(*a.request.last_period_limit)
                                                                  : last_period_wait(opened->buffer);
        // Then what a stream that still delivers owes of the time before the
        // stop, so a busy machine does not cut off the last words: until a
        // period reaches within one period of the stop (what was in flight).
        // Each further period may take as long as the one in flight.
        if (cx.counters->wait_for_next(seen, Clock::now() + limit)) {
            // With 320-frame periods and no explicit limit, the target is 20 ms before the stop,
            // each further period gets 20 ms, and all of it ends at most 2 s after the stop. A
            // last_period_limit of 3 s moves that end to 3 s but leaves the target at 20 ms, which
            // depends on the buffer alone.
            cx.counters->wait_for_backlog(stop_seen - last_period_wait(opened->buffer), limit,
                                          stop_seen + std::max<Clock::duration>(kBacklogWait, limit));
        }
    }
    // The stream goes first, so that no period it still hands over is cut
    // off; then what a reopened stream holds back is let go.
    opened->stream.reset();
    keeper.finish();
    // No period follows that could bring the meter down, so it is set to zero here.
    if (a.request.level) a.request.level->send_if_listened(0.0f);
}

// An exception that left the thread function would end the process through std::terminate, so it
// is kept as text for stop_blocking. `finished` is set after the handlers and therefore on both
// the normal and the failing path.
void capture_thread(ThreadArgs a) {
    // Linux accepts thread names of up to 15 characters; this one has 12.
    pthread_setname_np(pthread_self(), "parlox-audio");
    try {
        run_capture(a);
    } catch (const std::exception& e) {
        std::lock_guard lock(a.control->mutex);
        a.control->failure = e.what();
    } catch (...) {
        std::lock_guard lock(a.control->mutex);
        a.control->failure = "unknown exception";
    }
    a.control->finished = true;
}

}  // namespace

float period_level(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (const auto s : samples) {
        const double x = s / 32767.0;
        sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    // The curve spreads out quiet input: an rms of 0.01 gives about 0.16, 0.1 gives about 0.83,
    // and full scale comes close to 1.
    const double level = 1.0 - std::exp(-18.0 * rms);
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

std::string gap_text(std::string_view what, const CaptureGap& gap) {
    // Rounds to the nearest second with halves going up, so 2.4 s reads as 2 and 2.5 s as 3.
    const auto secs = std::llround(std::chrono::duration<double>(gap.length()).count());
    if (gap.until_stop) {
        return fmt::format("{} was lost for the last {} s ({} did not come back)", what, secs,
                           gap.server_lost ? "the sound server" : "the device");
    }
    return fmt::format("{} was lost for {} s ({})", what, secs,
                       gap.server_lost ? "the sound server restarted" : "the device failed");
}

void CaptureGapLog::add(const CaptureGap& gap) {
    std::lock_guard lock(mutex_);
    gaps_.push_back(gap);
}

std::vector<CaptureGap> CaptureGapLog::all() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the reader can walk through it while the capture
    // thread adds more.
    return gaps_;
}

CaptureHandle::CaptureHandle(std::shared_ptr<Control> control, runtime::Receiver<AudioChunk> audio, std::thread thread,
                             std::optional<runtime::Receiver<AudioChunk>> live_copy,
                             std::optional<runtime::Receiver<CaptureGap>> gap_events)
    : control_(std::move(control)),
      audio_(std::move(audio)),
      live_copy_(std::move(live_copy)),
      gap_events_(std::move(gap_events)),
      thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        // The capture held so far must be let go first, because assigning to a std::thread that is
        // still joinable calls std::terminate. The self-check keeps an assignment to itself from
        // stopping its own capture.
        release();
        control_ = std::move(other.control_);
        audio_ = std::move(other.audio_);
        live_copy_ = std::move(other.live_copy_);
        gap_events_ = std::move(other.gap_events_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

void CaptureHandle::release() {
    // A handle that was moved from or already stopped has no joinable thread, so the control
    // pointer, null after a move, is not touched.
    if (!thread_.joinable()) return;
    // The thread holds only shared state; it ends after the last-period wait.
    control_->request_stop();
    // The aliasing pointer shows only `finished` but owns the whole control block, so the flag
    // stays readable after the handle is gone.
    lingering_threads().adopt(std::move(thread_), std::shared_ptr<const std::atomic<bool>>(control_, &control_->finished));
}

// A plain move would leave the optional engaged with a moved-from receiver; the exchange makes a
// second call return none.
std::optional<runtime::Receiver<AudioChunk>> CaptureHandle::take_audio() { return std::exchange(audio_, std::nullopt); }

std::optional<runtime::Receiver<AudioChunk>> CaptureHandle::take_live_copy() {
    return std::exchange(live_copy_, std::nullopt);
}

std::optional<runtime::Receiver<CaptureGap>> CaptureHandle::take_gap_events() {
    return std::exchange(gap_events_, std::nullopt);
}

std::shared_ptr<const CaptureGapLog> CaptureHandle::gap_log() const {
    // A moved-from handle gives an empty log, so callers need no null check.
    if (!control_) return std::make_shared<const CaptureGapLog>();
    return control_->gaps;
}

std::optional<InputFormat> CaptureHandle::input_format() const {
    if (!control_) return std::nullopt;
    // Read without the mutex: the value does not change after the start report, and spawn_capture
    // builds the handle only once that report is in.
    return control_->input_format;
}

void CaptureHandle::request_stop() {
    if (control_) control_->request_stop();
}

// The join comes before the reading, so no further chunk can arrive and the first empty try_recv
// marks the real end. A second call returns an empty result, or the same failure again if the
// thread had ended abnormally.
Result<std::vector<std::int16_t>> CaptureHandle::stop_blocking() {
    if (control_) control_->request_stop();
    if (thread_.joinable()) thread_.join();
    if (control_) {
        std::lock_guard lock(control_->mutex);
        if (control_->failure) {
            // Chunks recorded before the failure are dropped; the caller gets only the error.
            audio_.reset();
            return fail("the audio capture thread failed: " + *control_->failure);
        }
    }
    std::vector<std::int16_t> samples;
    // After take_audio() the samples belong to whoever took the receiver, so the result is empty
    // and not an error.
    if (!audio_) return samples;
    audio_->close();
    while (auto chunk = audio_->try_recv()) samples.insert(samples.end(), chunk->begin(), chunk->end());
    audio_.reset();
    log::info(kCaptureLog, "captured {} audio samples", samples.size());
    return samples;
}

runtime::Task<Result<std::vector<std::int16_t>>> CaptureHandle::stop(runtime::BlockingPool& pool) {
    // The job uses `this` on a pool thread, so the handle must be neither moved nor destroyed
    // until the task has completed.
    auto waiting = runtime::run_blocking(pool, [this] { return stop_blocking(); });
    auto samples = co_await std::move(waiting);
    co_return samples;
}

// A good report yields the handle. A bad report or a closed channel means the thread is on its way
// out, so joining it is short. With no report in time the thread may still be inside a device
// call; it is told to stop and handed over instead of joined, so the caller is not held beyond the
// limit.
Result<CaptureHandle> spawn_capture(CaptureRequest request) {
    auto [sender, audio] = runtime::make_unbounded_channel<AudioChunk>();
    std::optional<runtime::Sender<AudioChunk>> copy_tx;
    std::optional<runtime::Receiver<AudioChunk>> copy_rx;
    if (request.live_copy) {
        auto [tx, rx] = runtime::make_unbounded_channel<AudioChunk>();
        copy_tx.emplace(std::move(tx));
        copy_rx.emplace(std::move(rx));
    }
    auto [gaps_tx, gaps_rx] = runtime::make_unbounded_channel<CaptureGap>();
    auto [report_tx, report] = runtime::make_oneshot<Status>();
    auto control = std::make_shared<CaptureHandle::Control>();
    // Copied now because the request moves into the thread, while the timeout text still needs
    // both values.
    const std::string device = request.device;
    const bool recording = request.recording;
    std::thread thread;
    try {
        thread = std::thread(capture_thread,
                             ThreadArgs{std::move(request), std::move(sender), std::move(copy_tx), std::move(gaps_tx),
                                        control, std::move(report_tx)});
    } catch (const std::system_error& e) {
        Error err("failed to spawn audio capture thread");
        err.with_cause(e.what());
        return std::unexpected(std::move(err));
    }
    auto started = report.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kCaptureStartLimit));
    if (started) {
        if (*started) {
            return CaptureHandle(std::move(control), std::move(audio), std::move(thread), std::move(copy_rx),
                                 std::move(gaps_rx));
        }
        thread.join();
        return std::unexpected(std::move(started->error()));
    }
    // The report sender was destroyed unused, as happens when an exception ends run_capture before
    // it reports.
    if (started.error() == runtime::RecvError::Closed) {
        thread.join();
        return fail("audio capture thread exited unexpectedly");
    }
    // The thread notices once its stream has started, and closes it.
    control->request_stop();
    lingering_threads().adopt(std::move(thread), std::shared_ptr<const std::atomic<bool>>(control, &control->finished));
    return std::unexpected(start_timeout_error(device, recording));
}

namespace {
runtime::Task<Result<CaptureHandle>> spawn_on_pool(runtime::BlockingPool& pool, CaptureRequest request) {
    // spawn_capture blocks until the start report or its limit, so it runs on the pool and the
    // awaiting coroutine is only suspended. The lambda is mutable because it moves the request
    // out, which makes it good for one call.
    auto waiting = runtime::run_blocking(pool, [request = std::move(request)]() mutable {
        return spawn_capture(std::move(request));
    });
    auto handle = co_await std::move(waiting);
    co_return handle;
}
}  // namespace

runtime::Task<Result<CaptureHandle>> start_capture(runtime::BlockingPool& pool, std::string device,
                                                   std::optional<runtime::Watch<float>> level,
                                                   std::shared_ptr<AudioDevices> devices, bool live_copy) {
    // The fields are filled by position: the `false` is `recording`, which selects the lenient
    // lookup.
    CaptureRequest request{std::move(device), std::move(level), false, std::move(devices), live_copy};
    auto started = spawn_on_pool(pool, std::move(request));
    co_return co_await std::move(started);
}

runtime::Task<Result<CaptureHandle>> start_track_capture(runtime::BlockingPool& pool, std::string device,
                                                         std::shared_ptr<AudioDevices> devices, std::string track_name) {
    // The `true` is `recording`, for the strict lookup; `live_copy` and `follow_default_output`
    // keep their default of false.
    CaptureRequest request{std::move(device), std::nullopt, true, std::move(devices)};
    request.track_name = std::move(track_name);
    auto started = spawn_on_pool(pool, std::move(request));
    co_return co_await std::move(started);
}

runtime::Task<Result<CaptureHandle>> start_system_capture(runtime::BlockingPool& pool, std::string source,
                                                          std::shared_ptr<AudioDevices> devices) {
    // The last two values are `live_copy` off and `follow_default_output` on; the latter also
    // makes run_capture pass the source name to the keeper as requested.
    CaptureRequest request{std::move(source), std::nullopt, true, std::move(devices), false, true};
    request.track_name = std::string(kSystemTrackName);
    auto started = spawn_on_pool(pool, std::move(request));
    co_return co_await std::move(started);
}

}  // namespace parlox::audio
