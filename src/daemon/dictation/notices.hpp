#pragma once

// The texts the voice features show and log: the gate's verdict, the
// processing line of a voice command, the missing-microphone message, two
// measurement lines, the history append after a dictation, and the quality
// notices of a running meeting recording.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device.hpp"
#include "audio/quality.hpp"
#include "daemon/context.hpp"
#include "daemon/dictation/friendly_error.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "runtime/task.hpp"
#include "silencegate/vad.hpp"
#include "util/env.hpp"

namespace parlox::notify {
class Notifier;
}

namespace parlox::daemon {

// For a clip the batch gate refused: "Skipped: the audio was silent (peak -90.0 dB). Is the mic muted?"
std::string audio_gate_notice(const SessionKind& kind, silencegate::ClipVerdict verdict,
                              const silencegate::LevelSummary& summary);
// For a streaming session whose audio the gate refused: "Nothing typed: the audio was ..."
std::string streaming_gate_notice(silencegate::ClipVerdict verdict, const silencegate::LevelSummary& summary);
// "Processing command...", "Processing 'name'...", "Sending to 'name'..."; none for a dictation.
std::optional<std::string> processing_label(const SessionKind& kind);

// Where speech was heard, from sample indices at 16 kHz: "heard nothing",
// "heard at 0.50 s", "heard at 0.50 to 1.25 s".
std::string clip_span_text(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end);
std::string clip_span_text(const silencegate::ClipAnalysis& analysis);
// "1.20 s, speech -20.5 dBFS (40% of frames), background none dBFS, SNR none dB, peak -3.0 dBFS, clipped 0.00%"
std::string clip_levels_text(const silencegate::LevelSummary& summary);

// For a microphone that failed to open, with the input devices found.
std::string microphone_error_message(const std::vector<audio::InputDeviceInfo>& devices);
// The same, listing the devices for [audio] device on the blocking pool.
runtime::Task<std::string> microphone_error_message(SharedContext ctx);

// "<backend>" or "<backend>+llm" when the language-model clean-up changed the text.
std::string history_backend_label(std::string_view backend, bool llm_changed);

// Appends a finished dictation to the history (timestamp now, local time)
// when `enabled` ([general] history); a failure is logged. False only when
// the history is on and did not take the entry.
bool save_history_entry(bool enabled, std::string text, std::string backend_label, std::string language,
                        double duration_secs, const EnvLookup& env = process_env_lookup());

// One quality finding of a running recording's microphone track: always the
// warning log line; the notice only when notices were on as the recording
// started. The notifier may be null (no notices).
void track_quality_notice(std::string_view recording_id, bool notify, notify::Notifier* notifier,
                          const audio::QualityFinding& finding);

// The hook the microphone track's writer calls for each finding, fixed when
// the recording starts; callable from any thread while `notifier` lives.
using TrackQualityHook = std::function<void(const audio::QualityFinding&)>;
TrackQualityHook make_track_quality_hook(std::string recording_id, bool notify, notify::Notifier* notifier);

}  // namespace parlox::daemon
