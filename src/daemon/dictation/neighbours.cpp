/*
 * Plays the start, stop and done tones and turns a feature away while a meeting recording runs.
 */
#include "daemon/dictation/neighbours.hpp"

#include "audio/feedback.hpp"
#include "daemon/state_publisher.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"

namespace parlox::daemon {
namespace {

// The refusal belongs to the recording that causes it.
constexpr const char* kRecordingBusyLog = "parloxd::recording";

}  // namespace

void play_feedback_tone(FeedbackTone tone, float volume) {
    switch (tone) {
        case FeedbackTone::Start: audio::play_rising_sweep(volume); break;
        case FeedbackTone::Stop: audio::play_falling_sweep(volume); break;
        case FeedbackTone::Done: audio::play_double_beep(volume); break;
    }
}

// Goes through the context's play_tone hook instead of calling play_feedback_tone, so a context
// without a hook makes no sound.
void feedback_tone(const DaemonContext& ctx, FeedbackTone tone) {
    if (ctx.config.general.audio_feedback && ctx.play_tone) ctx.play_tone(tone, ctx.config.general.audio_feedback_volume);
}

std::optional<std::string> recording_busy_refusal(const DaemonContext& ctx, const FeatureNames& feature) {
    // No value means the feature may start. The flag is read once, so the answer holds only for
    // that moment.
    if (!ctx.meeting_recording.load()) return std::nullopt;
    log::info(kRecordingBusyLog, "{} not started: a recording is in progress", feature.log);
    // The notice and the returned reply share this one text.
    std::string text = fmt::format("A recording is in progress. {} is off until you stop it.", feature.notice);
    if (ctx.notify) ctx.notifier->notify(text);
    return text;
}

}  // namespace parlox::daemon
