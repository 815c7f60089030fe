// Speech answers and feedback tones through ALSA's `default` into a real
// pulseaudio, recorded back from the null sink's monitor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "audio/feedback.hpp"
#include "audio/lingering_threads.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "pulse_main.hpp"
#include "support/temp_dir.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::PulseServer;
using parlox::testing::rms;
using parlox::testing::test_pulse_server;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kRate = 16000;  // what the recorder gives
constexpr std::size_t kWindow = 80;   // 5 ms

// Every case plays into nullA.
#define REQUIRE_SINK()  \
    REQUIRE_SERVER();   \
    ASSERT_TRUE(server->pactl({"set-default-sink", "nullA"}));

struct Span {
    std::size_t from = 0;
    std::size_t to = 0;  // one past the last sample
    double ms() const { return double(to - from) * 1000.0 / kRate; }
};

// Runs of 5-ms windows louder than `threshold`.
std::vector<Span> bursts(const Samples& s, double threshold) {
    std::vector<Span> out;
    for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
        if (rms(s, at, kWindow) < threshold) continue;
        if (!out.empty() && out.back().to == at) {
            out.back().to = at + kWindow;
        } else {
            out.push_back(Span{at, at + kWindow});
        }
    }
    return out;
}

// From the rising zero crossings, interpolated between samples.
double frequency(const Samples& s, std::size_t from, std::size_t to) {
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(double(i - 1) + double(s[i - 1]) / double(s[i - 1] - s[i]));
    }
    if (crossings.size() < 2) return 0.0;
    return double(crossings.size() - 1) * kRate / (crossings.back() - crossings.front());
}

std::size_t ms(double v) { return static_cast<std::size_t>(v * kRate / 1000.0); }

// A tone's energy as the 16-kHz recording holds it, in squared samples.
double tone_energy(const std::vector<float>& tone) {
    double sum = 0;
    for (float v : tone) sum += double(v) * v * 32768.0 * 32768.0;
    return sum * double(kRate) / 44100.0;
}

double energy(const Samples& s) {
    double sum = 0;
    for (auto v : s) sum += double(v) * v;
    return sum;
}

// What nullA's monitor heard while `play` ran.
Samples tone_recording(PulseServer& server, const std::function<void()>& play) {
    return server.monitor_while("nullA", play);
}

std::string describe(const std::vector<Span>& found) {
    std::string out;
    for (const auto& b : found) {
        out += fmt::format(" {:.0f}-{:.0f} ms", double(b.from) * 1000.0 / kRate, double(b.to) * 1000.0 / kRate);
    }
    return out;
}

// A tone's shape as heard. When the machine stalls the player's thread or
// the server for longer than the stream's buffer, the server plays silence
// into the tone and breaks it up: that take is played again, up to three
// takes. A tone made wrong is wrong in every take, and all are reported.
// `wrong` names what is off in a take, or nothing.
void expect_a_whole_take(PulseServer& server, const std::function<void()>& play,
                         const std::function<std::string(const Samples&)>& wrong) {
    std::string seen;
    for (int take = 1; take <= 3; ++take) {
        const std::string off = wrong(tone_recording(server, play));
        if (off.empty()) return;
        seen += fmt::format("take {}: {}\n", take, off);
    }
    ADD_FAILURE() << seen << server.log();
}

TEST(PulsePlayback, AStreamedSpeechAnswerIsHeardForItsLength) {
    REQUIRE_SINK();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    std::ifstream in(PARLOX_SPEECH_FIXTURE, std::ios::binary);
    const Bytes wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(wav.size(), 44u);
    Samples source((wav.size() - 44) / 2);
    std::memcpy(source.data(), wav.data() + 44, source.size() * 2);

    auto [tx, rx] = runtime::make_unbounded_channel<TtsChunk>();
    auto [first_tx, first_rx] = runtime::make_oneshot<std::monostate>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Status result;
    const Samples heard = server->monitor_while("nullA", [&] {
        auto done = std::async(std::launch::async, [&, rx = std::move(rx), first = std::move(first_tx)]() mutable {
            return play_tts_stream(std::move(rx), stop, std::nullopt, std::move(first));
        });
        for (std::size_t at = 0; at < wav.size(); at += 1024) {
            tx.try_send(TtsChunk::audio(Bytes(wav.begin() + at, wav.begin() + std::min(wav.size(), at + 1024))));
        }
        tx.try_send(TtsChunk::end());
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        result = done.get();
    });
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_TRUE(first_rx.try_recv().has_value());
    const auto loud = [](const Samples& s) {
        double total = 0;
        for (const auto& b : bursts(s, 300.0)) total += b.ms();
        return total;
    };
    const double expected = loud(source);
    ASSERT_GT(expected, 1000.0);
    EXPECT_NEAR(loud(heard), expected, expected * 0.25) << heard.size() << " samples\n" << server->log();
#endif
}

TEST(PulseFeedback, TheDoubleBeepIsTwoPitchesWithAGap) {
    REQUIRE_SINK();
    expect_a_whole_take(*server, [] { play_feedback_samples(double_beep_samples(0.5f)); }, [](const Samples& heard) {
        const auto found = bursts(heard, 1500.0);
        if (found.size() != 2) return fmt::format("{} bursts:{} in {} samples", found.size(), describe(found), heard.size());
        const double gap = double(found[1].from - found[0].to) * 1000.0 / kRate;
        const double low = frequency(heard, found[0].from + ms(10), found[0].to - ms(10));
        const double high = frequency(heard, found[1].from + ms(10), found[1].to - ms(10));
        if (std::abs(gap - 60.0) > 15.0 || std::abs(low - 1000.0) > 20.0 || std::abs(high - 1200.0) > 24.0) {
            return fmt::format("a gap of {:.1f} ms (60 wanted) between {:.1f} Hz (1000) and {:.1f} Hz (1200):{}", gap,
                               low, high, describe(found));
        }
        return std::string();
    });
}

// The stream is closed once the device has played the tone, not after a
// fixed time, so its end is not cut off on a busy machine.
TEST(PulseFeedback, ATonePlaysToItsEnd) {
    REQUIRE_SINK();
    for (int i = 0; i < 3; ++i) {
        const Samples heard = tone_recording(*server, [] { play_feedback_samples(double_beep_samples(0.5f)); });
        const double expected = tone_energy(double_beep_samples(0.5f));
        EXPECT_GT(energy(heard), expected * 0.85) << i << "\n" << server->log();
        EXPECT_LT(energy(heard), expected * 1.15) << i;
    }
}

TEST(PulseFeedback, TheRisingSweepRisesFromAbout800ToAbout1600Hertz) {
    REQUIRE_SINK();
    expect_a_whole_take(*server, [] { play_feedback_samples(rising_sweep_samples(0.5f)); }, [](const Samples& heard) {
        const auto found = bursts(heard, 1500.0);
        if (found.size() != 1) return fmt::format("{} bursts:{} in {} samples", found.size(), describe(found), heard.size());
        const Span b = found[0];
        // 25-ms windows inside either end. The pitch heard moves from 800 to
        // 1600 Hz; the path through the server takes some of the tone's first
        // tens of milliseconds, so its start is checked loosely.
        const double start = frequency(heard, b.from + ms(5), b.from + ms(30));
        const double end = frequency(heard, b.to - ms(30), b.to - ms(5));
        if (start <= 780.0 || start >= 1150.0 || std::abs(end - 1550.0) > 80.0) {
            return fmt::format("from {:.1f} Hz (780-1150) to {:.1f} Hz (1470-1630):{}", start, end, describe(found));
        }
        return std::string();
    });
}

TEST(PulseFeedback, TwoTonesStartedTenMillisecondsApartAreBothHeard) {
    REQUIRE_SINK();
    // Their energies add up: one tone alone brings about half of it.
    const double expected = tone_energy(double_beep_samples(0.4f)) + tone_energy(rising_sweep_samples(0.4f));
    const Samples heard = tone_recording(*server, [] {
        play_double_beep(0.4f);
        std::this_thread::sleep_for(10ms);
        play_rising_sweep(0.4f);
        // Both tone threads have played to their end.
        EXPECT_EQ(lingering_threads().join_until(std::chrono::steady_clock::now() + 20s), 0u);
    });
    const double measured = energy(heard);
    // One tone alone gives about half; the bound asks for clearly more than
    // one tone (0.88-1.08 of the sum seen with every core busy).
    EXPECT_GT(measured, expected * 0.56) << server->log();
    EXPECT_LT(measured, expected * 1.5);
}

}  // namespace
}  // namespace parlox::audio
