/*
 * Builds short tones as float samples and plays them on ALSA's default output. The functions that
 * start a named tone hand a generator to play_on_own_thread, so building the samples and the
 * blocking playback both happen away from the caller. There play_feedback_samples opens host,
 * device and stream in turn and gives up with a warning if one fails. The stream callback and the
 * waiting thread share a ClipCursor: the callback fills from it, and the wait ends once it is
 * finished or the time limit passes.
 */
#include "audio/feedback.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>

#include "audio/lingering_threads.hpp"
#include "audio/playback.hpp"
#include "log/log.hpp"

namespace parlox::audio {

namespace {

constexpr const char* kFeedbackLog = "parloxd::audio";
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr std::size_t kGapSamples = 2646;  // 60 ms
constexpr auto kToneLimit = std::chrono::seconds(2);
constexpr auto kTonePoll = std::chrono::milliseconds(10);
// The ALSA host keeps about 100 ms queued beyond the last period taken, and
// closing the stream drops it: the tone is played out first, within this.
constexpr auto kTonePlayOut = std::chrono::seconds(1);

// The fade-in wins where both fades reach.
float faded(float v, std::size_t i, std::size_t n, std::size_t fade) {
    const auto len = static_cast<float>(fade);
    // With n = 3087 and fade = 441, sample 0 is silent and full level is reached at 441. The
    // fade-out starts at 2647 with 440/441 and ends at 3086 with 1/441, close to zero, which
    // avoids a click.
    if (i < fade) return v * (static_cast<float>(i) / len);
    if (i + fade > n) return v * (static_cast<float>(n - i) / len);
    return v;
}

void on_feedback_stream_error(const HostError& e) { log::warn(kFeedbackLog, "audio feedback stream error: {}", e.message); }

void play_on_own_thread(std::vector<float> (*make)(float), float volume, AlsaOpener open_alsa) {
    // No thread, no tone.
    lingering_threads().start([make, volume, open_alsa = std::move(open_alsa)] {
        // Linux limits a thread name to 15 characters plus the terminator, and this one has
        // exactly 15; a longer name would be refused.
        pthread_setname_np(pthread_self(), "parlox-feedback");
        play_feedback_samples(make(volume), open_alsa);
    });
}

}  // namespace

std::size_t tone_sample_count(float seconds) { return static_cast<std::size_t>(seconds * kFeedbackRate); }

std::vector<float> sweep_samples(float f0, float f1, float duration, float amplitude) {
    const std::size_t n = tone_sample_count(duration);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto fi = static_cast<float>(i);
        // Goes linearly from f0 towards f1. Because it is multiplied by the elapsed time below,
        // the rising sweep from 800 to 1200 is heard ending near 1600 Hz.
        const float f = (fi / static_cast<float>(n)) * (f1 - f0) + f0;
        out[i] = faded(std::sin(f * kTwoPi * (fi / kFeedbackRate)) * amplitude, i, n, 882);
    }
    return out;
}

std::vector<float> beep_samples(float frequency, float duration, float amplitude) {
    const std::size_t n = tone_sample_count(duration);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto fi = static_cast<float>(i);
        out[i] = faded(std::sin((fi / kFeedbackRate) * (kTwoPi * frequency)) * amplitude, i, n, 441);
    }
    return out;
}

std::vector<float> rising_sweep_samples(float volume) { return sweep_samples(800.0f, 1200.0f, 0.15f, volume); }
std::vector<float> falling_sweep_samples(float volume) { return sweep_samples(1200.0f, 800.0f, 0.15f, volume); }

std::vector<float> double_beep_samples(float volume) {
    std::vector<float> out = beep_samples(1000.0f, 0.07f, volume);
    // Each beep has 3087 samples, so the whole is 3087 + 2646 + 3087 = 8820 samples, or 200 ms.
    out.resize(out.size() + kGapSamples, 0.0f);
    const auto second = beep_samples(1200.0f, 0.07f, volume);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

void play_rising_sweep(float volume, AlsaOpener open_alsa) {
    play_on_own_thread(&rising_sweep_samples, volume, std::move(open_alsa));
}
void play_falling_sweep(float volume, AlsaOpener open_alsa) {
    play_on_own_thread(&falling_sweep_samples, volume, std::move(open_alsa));
}
void play_double_beep(float volume, AlsaOpener open_alsa) {
    play_on_own_thread(&double_beep_samples, volume, std::move(open_alsa));
}

void play_feedback_samples(std::vector<float> samples, const AlsaOpener& open_alsa) {
    auto host = open_alsa();
    if (!host) {
        log::warn(kFeedbackLog, "ALSA audio host unavailable: {}", host.error().message);
        return;
    }
    auto device = (*host)->default_output_device();
    if (!device || !*device) {
        log::warn(kFeedbackLog, "no default audio output device for feedback");
        return;
    }
    auto cursor = std::make_shared<ClipCursor>(std::move(samples));
    const StreamConfig config{1, static_cast<std::uint32_t>(kFeedbackRate), SampleFormat::F32,
                              BufferSize::device_default()};
    auto feed_feedback_output = [cursor](OutputPeriod& p) {
        // The clip goes into the f32 samples only; the i16 ones are silenced so that they hold no
        // leftover data.
        std::fill(p.i16.begin(), p.i16.end(), std::int16_t{0});
        cursor->fill(p.f32);
    };
    auto stream = (**device)->build_output_stream(config, feed_feedback_output, on_feedback_stream_error, std::nullopt);
    if (!stream) {
        log::warn(kFeedbackLog, "failed to build audio feedback stream: {}", stream.error().message);
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        log::warn(kFeedbackLog, "failed to play audio feedback: {}", played.error().message);
        return;
    }
    // The limit also ends the wait when the stream never asks for samples and the cursor cannot
    // finish.
    const auto started = Clock::now();
    while (!cursor->finished.load() && Clock::now() - started < kToneLimit) std::this_thread::sleep_for(kTonePoll);
    (*stream)->play_out(kTonePlayOut);
    // Has to come after play_out, since closing drops what is still queued.
    stream->reset();
}

}  // namespace parlox::audio
