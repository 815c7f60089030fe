#pragma once

// The three feedback tones: 44.1-kHz mono float samples built in memory and
// played on the ALSA host's default output, each on a short-lived thread of
// its own, so that the caller never waits. Callers check
// `[general] audio_feedback` first and pass `audio_feedback_volume` as the
// peak amplitude, unlimited.

#include <cstddef>
#include <functional>
#include <vector>

#include "audio/host.hpp"

namespace parlox::audio {

inline constexpr float kFeedbackRate = 44100.0f;

using AlsaOpener = std::function<HostResult<HostHandle>()>;

// A length in seconds as samples, in 32-bit floats, truncated.
std::size_t tone_sample_count(float seconds);

// The frequency multiplies the elapsed time directly, without a phase, so
// the pitch heard moves twice as far as from `f0` to `f1`. 20-ms fades.
std::vector<float> sweep_samples(float f0, float f1, float duration, float amplitude);
// 10-ms fades.
std::vector<float> beep_samples(float frequency, float duration, float amplitude);

std::vector<float> rising_sweep_samples(float volume);
std::vector<float> falling_sweep_samples(float volume);
// 1000 Hz, 60 ms of silence, 1200 Hz.
std::vector<float> double_beep_samples(float volume);

// Each starts a `parlox-feedback` thread and returns at once; nothing is
// reported, a failure is a logged warning and silence.
void play_rising_sweep(float volume, AlsaOpener open_alsa = open_alsa_host);
void play_falling_sweep(float volume, AlsaOpener open_alsa = open_alsa_host);
void play_double_beep(float volume, AlsaOpener open_alsa = open_alsa_host);

// Plays to the end (2 s at most) on the calling thread.
void play_feedback_samples(std::vector<float> samples, const AlsaOpener& open_alsa = open_alsa_host);

}  // namespace parlox::audio
