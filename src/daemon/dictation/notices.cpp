/*
 * Builds the texts that the voice features show and log, and appends finished dictations to the
 * history. Most functions here only format their arguments; the exceptions are the device listing,
 * which runs on the blocking pool, the history append, and the quality notices, which log and may
 * notify. The gate notices share verdict_text, so the question about a muted mic reads the same in
 * a batch and a streaming session.
 */
#include "daemon/dictation/notices.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "history/history.hpp"
#include "ipc/timestamp.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "runtime/blocking.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDictationNoticesLog = "parloxd::dictation";
constexpr double kSampleRate = 16000.0;
// At or below this peak a silent clip most likely comes from a muted input.
constexpr float kMutedPeakDbfs = -77.3f;

// Both conditions are needed for the mute question: a Silent clip peaking at -90.0 dBFS gets it,
// one at -60.0 does not, and neither does a clip with another verdict at any level.
std::string verdict_text(silencegate::ClipVerdict verdict, const silencegate::LevelSummary& summary) {
    std::string text = audio::classify_clip(verdict, summary);
    if (verdict == silencegate::ClipVerdict::Silent && summary.peak_dbfs <= kMutedPeakDbfs) {
        text += ". Is the mic muted?";
    }
    return text;
}

// Speech, noise and SNR levels may be absent; "none" keeps them apart from a measured 0.0.
std::string level_or_none(const std::optional<float>& value) {
    return value ? fmt::format("{:.1f}", *value) : std::string("none");
}

}  // namespace

std::string audio_gate_notice(const SessionKind& kind, silencegate::ClipVerdict verdict,
                              const silencegate::LevelSummary& summary) {
    const std::string text = verdict_text(verdict, summary);
    switch (kind.tag) {
        case SessionKind::Tag::CommandMode: return "Command mode: the audio was " + text;
        case SessionKind::Tag::Agent:
            return fmt::format("Agent '{}': the audio was {}, nothing was sent", kind.name, text);
        case SessionKind::Tag::Dictation:
        case SessionKind::Tag::LlmCommand: break;
    }
    // Dictation and LlmCommand leave the switch with break and share this wording.
    return "Skipped: the audio was " + text;
}

std::string streaming_gate_notice(silencegate::ClipVerdict verdict, const silencegate::LevelSummary& summary) {
    return "Nothing typed: the audio was " + verdict_text(verdict, summary);
}

std::optional<std::string> processing_label(const SessionKind& kind) {
    switch (kind.tag) {
        case SessionKind::Tag::CommandMode: return std::string("Processing command...");
        case SessionKind::Tag::LlmCommand: return fmt::format("Processing '{}'...", kind.name);
        case SessionKind::Tag::Agent: return fmt::format("Sending to '{}'...", kind.name);
        case SessionKind::Tag::Dictation: break;
    }
    return std::nullopt;
}

std::string clip_span_text(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    // Without a start the end is ignored.
    if (!start) return "heard nothing";
    const double from = static_cast<double>(*start) / kSampleRate;
    // A single mark gives the same start and end, so only one time is shown. At 16 kHz, start 8000
    // and end 8000 read "heard at 0.50 s"; an end of 20000 gives "0.50 to 1.25 s".
    if (!end || *end <= *start) return fmt::format("heard at {:.2f} s", from);
    return fmt::format("heard at {:.2f} to {:.2f} s", from, static_cast<double>(*end) / kSampleRate);
}

std::string clip_span_text(const silencegate::ClipAnalysis& analysis) {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    if (analysis.first_mark) start = analysis.first_mark->start_sample;
    // The end is where the last mark begins, not where its sound stops, so the span is a little
    // shorter than the speech.
    if (analysis.last_mark) end = analysis.last_mark->start_sample;
    return clip_span_text(start, end);
}

std::string clip_levels_text(const silencegate::LevelSummary& s) {
    // Shares are stored as fractions and the duration in milliseconds, hence the scaling: 0.4
    // prints as 40% and 1200 ms as 1.20 s.
    return fmt::format("{:.2f} s, speech {} dBFS ({:.0f}% of frames), background {} dBFS, SNR {} dB, peak {:.1f} dBFS, "
                       "clipped {:.2f}%",
                       static_cast<double>(s.duration_ms) / 1000.0, level_or_none(s.speech_dbfs),
                       static_cast<double>(s.speech_share) * 100.0, level_or_none(s.noise_dbfs),
                       level_or_none(s.snr_db), static_cast<double>(s.peak_dbfs),
                       static_cast<double>(s.clipped) * 100.0);
}

std::string microphone_error_message(const std::vector<audio::InputDeviceInfo>& devices) {
    std::string out = "No microphone found: no default audio input device available.";
    if (devices.empty()) {
        out += "\nNo audio input devices detected. Check that your microphone is connected and PipeWire/PulseAudio is "
               "running.";
        return out;
    }
    out += "\nAvailable input devices:";
    for (const auto& d : devices) out += fmt::format("\n  - {} ({})", d.name, d.description);
    out += "\nSet the device in ~/.config/parlox/config.toml under [audio] device = \"...\"";
    return out;
}

runtime::Task<std::string> microphone_error_message(SharedContext ctx) {
    // Held in the coroutine frame because the lambda on the blocking pool refers to it; the frame
    // must outlast that call, which the co_await below sees to.
    std::string configured = ctx->config.audio.device;
    auto listing = runtime::run_blocking(ctx->blocking, [&configured] { return audio::list_input_devices(configured); });
    std::vector<audio::InputDeviceInfo> devices = co_await std::move(listing);
    co_return microphone_error_message(devices);
}

std::string history_backend_label(std::string_view backend, bool llm_changed) {
    std::string label(backend);
    if (llm_changed) label += "+llm";
    return label;
}

bool save_history_entry(bool enabled, std::string text, std::string backend_label, std::string language,
                        double duration_secs, const EnvLookup& env) {
    // A history that is switched off counts as success, so false always means a lost entry.
    if (!enabled) return true;
    ipc::HistoryEntry entry;
    entry.timestamp = ipc::LocalTime::local(std::chrono::system_clock::now());
    entry.text = std::move(text);
    entry.backend = std::move(backend_label);
    entry.language = std::move(language);
    entry.duration_secs = duration_secs;
    auto appended = history::append_history(entry, env);
    if (!appended) log::warn(kDictationNoticesLog, "failed to save history entry: {}", appended.error().full_text());
    return appended.has_value();
}

// The log line comes before the notice test, so findings are recorded also when notices are off or
// the notifier is null.
void track_quality_notice(std::string_view recording_id, bool notify, notify::Notifier* notifier,
                          const audio::QualityFinding& finding) {
    const std::string text = audio::quality_notice_text(finding);
    log::warn("parloxd::recording", "recording {}: {}", recording_id, text);
    if (!notify || notifier == nullptr) return;
    // A silent system track gets its own sentence with the setting to check; other kinds show the
    // same text as the log.
    if (finding.kind == audio::QualityWarning::SystemSilent) {
        notifier->notify(
            "Recording: nothing has played on the system track yet. If this is a call, check [recording] "
            "system_device.");
    } else {
        notifier->notify("Recording: " + text);
    }
}

TrackQualityHook make_track_quality_hook(std::string recording_id, bool notify, notify::Notifier* notifier) {
    // The id is moved into the hook, but the notifier is captured as a bare pointer that the hook
    // does not own.
    return [id = std::move(recording_id), notify, notifier](const audio::QualityFinding& finding) {
        track_quality_notice(id, notify, notifier, finding);
    };
}

}  // namespace parlox::daemon
