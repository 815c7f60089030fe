#pragma once

// The spoken fixture the whole-feature tests play into the private sound
// server for parloxd to record, and the playing of it.
//
// paplay ends once the sink has rendered its last sample, so everything
// before the closing silence reached the sink's monitor (the daemon's
// capture) at least that silence earlier: the speech is in the capture
// before the test stops the recording, with no wait after paplay. The
// silence stays well under the 2 s silence auto-stop, with the speech's own
// quiet end added.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "support/pulse_server.hpp"

namespace parlox::testing {

inline constexpr std::size_t kSpeechLeadSamples = 4000;   // 250 ms at 16 kHz
inline constexpr std::size_t kSpeechTailSamples = 12000;  // 750 ms

// The utterance between its silences as a WAV file's bytes, and how long it plays.
struct PlayedSpeech {
    std::string wav;
    double seconds = 0;
};

inline std::optional<PlayedSpeech> played_speech(const silencegate::fixtures::Samples& utterance) {
    namespace fx = silencegate::fixtures;
    const fx::Samples lead = fx::silence(kSpeechLeadSamples);
    const fx::Samples tail = fx::silence(kSpeechTailSamples);
    auto wav = audio::encode_wav(fx::concat({&lead, &utterance, &tail}));
    if (!wav) return std::nullopt;
    return PlayedSpeech{std::string(wav->begin(), wav->end()),
                        static_cast<double>(kSpeechLeadSamples + utterance.size() + kSpeechTailSamples) / 16000.0};
}

// Plays `wav` into `sink` and waits for paplay to end. A half-second player
// buffer rides out a busy machine: a stalled player would leave gaps of
// silence in the sink, which add to the closing silence the auto-stop counts.
inline ::testing::AssertionResult play_to_the_end(const PulseServer& pulse, const std::filesystem::path& wav,
                                                  const std::string& sink = "nullA") {
    using namespace std::chrono_literals;
    auto player = pulse.play(wav, sink, 500ms);
    if (!player->wait(20s)) return ::testing::AssertionFailure() << "paplay did not end within 20 s";
    return ::testing::AssertionSuccess();
}

}  // namespace parlox::testing
