/*
 * Gathers the microphone samples of a spoken instruction. Chunks from the capture's channel are
 * collected and fed to a silence gate until the channel ends or the gate reports silence, in which
 * case the capture is taken out of the shared state and stopped. A second way in stops a capture
 * handed to it and returns what that recorded.
 */
#include "daemon/dictation/session_audio.hpp"

#include <utility>

#include "config/choices.hpp"
#include "daemon/dictation/notices.hpp"
#include "log/log.hpp"
#include "runtime/recv.hpp"
#include "silencegate/vad.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kDictationSessionAudioLog = "parloxd::dictation";

// Stops the capture the state still holds; a manual stop or a cancel may
// have taken it first.
runtime::Task<void> auto_stop_capture(const SharedContext& ctx, const SharedState& state) {
    auto locked = co_await state->lock();
    // Taken out under the lock, so that just one party stops the capture; finding none is normal.
    auto capture = std::exchange(locked->capture, std::nullopt);
    if (capture) {
        auto stopping = capture->stop(ctx->blocking);
        (void)co_await std::move(stopping);
    }
}

std::optional<std::uint64_t> mark_start(const std::optional<silencegate::SpeechMark>& mark) {
    if (!mark) return std::nullopt;
    return mark->start_sample;
}

std::string session_audio_levels(const silencegate::SilenceGate& gate) {
    const auto& detector = gate.detector;
    return clip_levels_text(silencegate::gate_level_summary(gate)) + ", " +
           clip_span_text(mark_start(detector.first_mark), mark_start(detector.last_mark));
}

}  // namespace

runtime::Task<std::vector<std::int16_t>> capture_session_audio(std::string label, SharedContext ctx, SharedState state,
                                                               runtime::Receiver<audio::AudioChunk> audio) {
    const config::Config& cfg = ctx->config;
    silencegate::SilenceGate gate(silencegate::dictation_gate_config(config::vad_kind(cfg.audio) == config::VadKind::Rms),
                                  cfg.general.silence_timeout_ms, audio::kCaptureRate);
    std::vector<std::int16_t> samples;
    while (true) {
        auto next = co_await audio.recv();
        if (!next) break;
        // Added before the gate is asked, so the chunk that completes the silence is kept too.
        samples.insert(samples.end(), next->begin(), next->end());
        if (silencegate::silence_gate_step(gate, *next)) {
            log::info(kDictationSessionAudioLog, "{}: silence auto-stop", label);
            co_await auto_stop_capture(ctx, state);
            break;
        }
    }
    // Closed first so that no more chunks come in; those still queued are then thrown away, not
    // added to the samples.
    audio.close();
    while (audio.try_recv()) {
    }
    log::info(kDictationSessionAudioLog, "{} audio: {}", label, session_audio_levels(gate));
    co_return samples;
}

runtime::Task<std::vector<std::int16_t>> collect_capture(audio::CaptureHandle capture, runtime::BlockingPool& pool) {
    auto stopping = capture.stop(pool);
    Result<std::vector<std::int16_t>> samples = co_await std::move(stopping);
    // A failed stop yields an empty list, which callers can't tell from a recording without
    // samples; only the log shows the difference.
    if (!samples) {
        log::warn(kDictationSessionAudioLog, "audio capture ended abnormally: {}", samples.error().full_text());
        co_return std::vector<std::int16_t>{};
    }
    co_return std::move(*samples);
}

}  // namespace parlox::daemon
