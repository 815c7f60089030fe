// Echo removal on small generated tracks written as WAVs in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <variant>
#include <vector>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "recording/echo/cancel_echo.hpp"
#include "recording/echo/track_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"

namespace parlox::recording::echo {
namespace {

using Samples = std::vector<std::int16_t>;
// Samples per second, so `20 * kEchoRate` is 20 seconds of track and a lag of 800 samples is 50
// ms.
constexpr std::size_t kEchoRate = 16000;

// `rms` is a fraction of full scale: the default 0.1 gives a standard deviation of 3,276.8. A
// fixed seed makes a run repeatable, and one seed used with two lengths gives tracks that agree up
// to the shorter one; different seeds stand for unrelated tracks.
Samples noise(std::size_t n, std::uint32_t seed, double rms = 0.1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, rms * 32768.0);
    Samples out(n);
    // The normal distribution has no bounds and converting a double outside the int16 range is
    // undefined, so the clamp has to come before the cast.
    for (auto& s : out) s = static_cast<std::int16_t>(std::clamp(d(gen), -32768.0, 32767.0));
    return out;
}

// A sweep from 300 to 3000 Hz, a stand-in for a voice in the speech band.
Samples chirp(std::size_t n, double amplitude = 0.2) {
    Samples out(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double hz = 300.0 + 2700.0 * static_cast<double>(i) / static_cast<double>(n);
        // The phase is summed sample by sample because the frequency keeps changing. Halfway
        // through, hz is 300 + 1350 = 1650, and the wave continues from the phase reached so far
        // without a jump.
        phase += 2.0 * std::numbers::pi * hz / kEchoRate;
        out[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(phase));
    }
    return out;
}

// The system track heard `delay(t)` samples later.
template <typename Delay>
Samples delayed(const Samples& system, std::size_t n, Delay delay) {
    // `delay` maps a mic index to a lag in samples. With a constant 800, out[800] is system[0] and
    // out[0] to out[799] keep their zeros.
    Samples out(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        // The subtraction is signed because the source index is negative until the delay has
        // passed. The check below then leaves zeros both there and beyond the end of the system
        // track.
        const std::int64_t from = static_cast<std::int64_t>(t) - delay(t);
        if (from >= 0 && static_cast<std::size_t>(from) < system.size()) out[t] = system[static_cast<std::size_t>(from)];
    }
    return out;
}

// The result is as long as the input, so the last `d` system samples never reach the mic.
Samples delayed_by(const Samples& system, std::int64_t d) {
    return delayed(system, system.size(), [d](std::size_t) { return d; });
}

// The result is in int16 units, not the fraction of full scale that noise() takes. Dividing by at
// least 1 makes an empty track 0 instead of NaN.
double rms(const Samples& s) {
    double sum = 0.0;
    for (auto v : s) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(s.size(), 1)));
}

class EchoTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const Samples& samples) {
        auto bytes = audio::encode_wav(samples);
        EXPECT_TRUE(bytes.has_value());
        const auto path = dir / name;
        testing::write_file(path, std::string(bytes->begin(), bytes->end()));
        return path;
    }

    // Both inputs and the result have fixed names in the test's folder, so the cases of one test
    // share them. Whether `out` exists afterwards tells if a cleaned track was written.
    Result<EchoOutcome> run(const Samples& mic, const Samples& system, std::int64_t initial_lag = 0,
                            std::stop_token stop = {}) {
        return cancel_echo(write("mic.wav", mic), write("system.wav", system), initial_lag, out, stop);
    }

    // Unwraps both layers, the Result and then the variant inside it. A failure at either is
    // recorded without ending the test, and the caller gets a default EchoRemoval to go on with.
    EchoRemoval removal(const Samples& mic, const Samples& system, std::int64_t initial_lag = 0) {
        auto result = run(mic, system, initial_lag);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().full_text());
        if (!result) return {};
        const auto* done = std::get_if<EchoRemoval>(&*result);
        // The streamed message is evaluated only when the check fails. That matters here:
        // std::get<NoEchoReason> throws if the variant holds an EchoRemoval.
        EXPECT_NE(done, nullptr) << "no echo: " << no_echo_text(std::get<NoEchoReason>(*result));
        return done ? *done : EchoRemoval{};
    }

    // `dir` must stay declared before `out`, whose initialiser uses it; members are initialised in
    // declaration order.
    testing::TempDir dir;
    std::filesystem::path out = dir / "mic-echo-cancelled.wav.tmp";
};

TEST_F(EchoTest, NoEchoOutcomesWriteNothing) {
    const Samples system = noise(20 * kEchoRate, 1);
    struct Case {
        const char* name;
        Samples mic;
        Samples system;
        std::int64_t initial_lag;
        NoEchoReason want;
    };
    // In the case of the short system track, the last mic sample, 159,999, less the lag of 200,000
    // is -40,001. Even 8,000 samples nearer is still before the track's start, so non-zero noise
    // counts as silent.
    const Case cases[] = {
        {"empty mic", {}, system, 0, NoEchoReason::MicEmpty},
        {"all-zero system", noise(20 * kEchoRate, 2), Samples(20 * kEchoRate, 0), 0, NoEchoReason::SystemSilent},
        // The lag reaches before the system track's start: all of it reads as zeros.
        {"system shorter than the lag reaches", delayed_by(noise(10 * kEchoRate, 3), 0), noise(5 * kEchoRate, 3), 200'000,
         NoEchoReason::SystemSilent},
        {"independent noise", noise(20 * kEchoRate, 4), system, 0, NoEchoReason::NotPickedUp},
        // Beyond the search range of the first block, and no block moves it.
        {"delay 8,001 past the initial lag", delayed_by(system, 8001), system, 0, NoEchoReason::NotPickedUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.mic, c.system, c.initial_lag);
        ASSERT_TRUE(result.has_value()) << result.error().full_text();
        ASSERT_TRUE(std::holds_alternative<NoEchoReason>(*result));
        EXPECT_EQ(std::get<NoEchoReason>(*result), c.want);
        // The cases share one folder, so a file left behind by an earlier case would fail here
        // too.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(no_echo_text(NoEchoReason::MicEmpty), "the mic track is empty");
    EXPECT_EQ(no_echo_text(NoEchoReason::SystemSilent), "the system track is silent");
    EXPECT_EQ(no_echo_text(NoEchoReason::NotPickedUp), "the mic does not pick up the system audio");
}

// Two tracks of speech that never met: other voices, other sentences, other
// pauses, no acoustic path. Voices peak in each other's correlation now and
// then (a pitch, a rhythm in common), at lags that wander from block to block.
Samples talk(const std::vector<std::string>& names, std::size_t n, std::size_t pause, float dbfs) {
    // Repeats the clips in order until the track is long enough. An empty result means a clip
    // could not be loaded, which the caller turns into a skipped test.
    Samples out;
    while (out.size() < n) {
        for (const std::string& name : names) {
            auto clip = silencegate::fixtures::load(name);
            if (!clip) return {};
            const Samples voice = silencegate::fixtures::speech_at(*clip, dbfs);
            out.insert(out.end(), voice.begin(), voice.end());
            // The length so far, voice included, varies the pause by 0 to 0.6 s without a random
            // source: a remainder of 3 adds 3 * 16000 / 10 = 4,800 samples, or 0.3 s. This keeps
            // the rhythm from being strictly regular.
            out.insert(out.end(), pause + (out.size() % 7) * kEchoRate / 10, 0);
        }
    }
    // The last round usually overshoots; cutting it gives both tracks the same length, which the
    // mixing loop in the test relies on.
    out.resize(n);
    return out;
}

TEST_F(EchoTest, VoicesWithoutAnAcousticPathAreLeftAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> far, near;
        std::size_t far_pause, near_pause;
    };
    const Case cases[] = {
        {"recorded prompts far, synthetic near",
         {"alsa_front_center", "alsa_front_left", "alsa_rear_right", "alsa_side_left"},
         {"espeak_en_us_0", "espeak_en_gb_f3_1", "espeak_en_us_1", "espeak_en_gb_f3_0"},
         kEchoRate / 2,
         3 * kEchoRate / 2},
        {"synthetic far, recorded prompts near",
         {"espeak_en_gb_f3_0", "espeak_en_us_1", "espeak_en_gb_f3_1", "espeak_en_us_0"},
         {"alsa_rear_center", "alsa_side_right", "alsa_front_right", "alsa_rear_left"},
         kEchoRate / 3,
         kEchoRate},
    };
    // Five minutes make thirty 10-s blocks, which gives chance peaks many occasions to pass for an
    // echo.
    constexpr std::size_t kTrack = 300 * kEchoRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Samples system = talk(c.far, kTrack, c.far_pause, -20.0f);
        const Samples voice = talk(c.near, kTrack, c.near_pause, -26.0f);
        // The skip leaves the whole test, not just this case.
        if (system.empty() || voice.empty()) GTEST_SKIP() << silencegate::fixtures::missing_reason();
        // A faint noise floor, with a deviation of about 33 units, keeps the mic's pauses from
        // being pure digital silence.
        Samples mic = noise(kTrack, 13, 0.001);
        // The sum is computed as int, so it cannot wrap before the clamp brings it back into the
        // int16 range.
        for (std::size_t i = 0; i < kTrack; ++i) mic[i] = static_cast<std::int16_t>(std::clamp(mic[i] + voice[i], -32768, 32767));
        auto result = run(mic, system);
        ASSERT_TRUE(result.has_value()) << result.error().full_text();
        const auto* reason = std::get_if<NoEchoReason>(&*result);
        ASSERT_NE(reason, nullptr) << "an echo path of " << std::get<EchoRemoval>(*result).echo_path_db
                                   << " dB at a lag of " << std::get<EchoRemoval>(*result).lag_samples;
        EXPECT_EQ(*reason, NoEchoReason::NotPickedUp);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(EchoTest, DelayedCopyIsFoundAndRemoved) {
    // 35 s: three full blocks and a half one; the second is silent.
    Samples system = noise(35 * kEchoRate, 5);
    // Silences the second block, 10 to 20 s. It offers nothing to match, hence the count of 3
    // blocks below although the track spans four.
    std::fill(system.begin() + 10 * kEchoRate, system.begin() + 20 * kEchoRate, 0);
    const Samples mic = delayed_by(system, 800);
    const EchoRemoval r = removal(mic, system);
    EXPECT_EQ(r.lag_samples, 800);
    EXPECT_EQ(r.drift_samples, 0);
    EXPECT_EQ(r.blocks, 3u);
    // The mic holds the system track at its own level, so the echo path has a gain of about 0 dB.
    EXPECT_NEAR(r.echo_path_db, 0.0f, 3.0f);
    auto cleaned = testing::read_wav_file(out);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().full_text();
    ASSERT_EQ(cleaned->size(), mic.size());
    // Compares the levels in dB: -30 means that at most about 1/32 of the amplitude is left. The
    // floor of 1e-9 keeps the logarithm finite if the cleaned track is all zeros.
    EXPECT_LE(20.0 * std::log10(std::max(rms(*cleaned), 1e-9) / rms(mic)), -30.0);
    for (bool near_end : r.near_end_mask) EXPECT_FALSE(near_end);
}

TEST_F(EchoTest, SearchRangeEdgeIsStillFound) {
    const Samples system = noise(12 * kEchoRate, 6);
    // The range includes its edge: 8,000 is found, while 8,001 in the test of outcomes without
    // echo is not.
    EXPECT_EQ(removal(delayed_by(system, 8000), system).lag_samples, 8000);
    // The search is centred on the initial lag: 8,700 is 7,700 past 1,000, but would be out of
    // reach from 0.
    EXPECT_EQ(removal(delayed_by(system, 8700), system, 1000).lag_samples, 8700);
}

TEST_F(EchoTest, GrowingDelayIsFollowed) {
    // 16 samples more per 10-s block, six blocks.
    const Samples system = noise(60 * kEchoRate, 7);
    // Integer division makes the delay a staircase: it stays at 800 for the first 160,000 samples,
    // then jumps to 816, so each block has one exact lag.
    const Samples mic = delayed(system, system.size(), [](std::size_t t) {
        return static_cast<std::int64_t>(800 + 16 * (t / 160'000));
    });
    const EchoRemoval r = removal(mic, system);
    EXPECT_EQ(r.blocks, 6u);
    // Block lags 800..880; each point the lower median of its neighbours:
    // 816, 816, 832, 848, 848, 864.
    EXPECT_EQ(r.drift_samples, 48);
    // The listed points fit a window of up to two blocks on either side: the first sees 800, 816,
    // 832 and gives 816; the second sees 800 to 848 and takes the lower middle, 816. The drift of
    // 48 is 864 - 816, not the raw 80. The lag of 848 is the upper of the two middle values.
    EXPECT_EQ(r.lag_samples, 848);
}

TEST_F(EchoTest, CleanedTrackHasTheMicLengthAndPrivateMode) {
    // 500 samples do not fill one mask entry of 1,600, and 1,601 spill a single sample into a
    // second one.
    for (std::size_t n : {500u, 1601u}) {
        SCOPED_TRACE(n);
        // With three frames only the loudest can lie above the 0.7 quantile,
        // and then only when it sits more than 0.01 dB into its 0.1-dB level
        // bin: this seed's noise does.
        const Samples system = noise(n, 12);
        const EchoRemoval r = removal(system, system);
        auto cleaned = testing::read_wav_file(out);
        ASSERT_TRUE(cleaned.has_value()) << cleaned.error().full_text();
        EXPECT_EQ(cleaned->size(), n);
        EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // One entry covers 1,600 samples, 0.1 s, and a partial one counts: 500 gives 1 and 1,601
        // gives 2.
        EXPECT_EQ(r.near_end_mask.size(), (n + 1599) / 1600);
        // Nine header bytes come first, then eight entries to a byte, rounded up; one or two
        // entries both make 10 bytes.
        EXPECT_EQ(encode_echo_mask(n, r.near_end_mask).size(), 9 + (r.near_end_mask.size() + 7) / 8);
    }
    EXPECT_EQ(encode_echo_mask(1601, {true, false}).size(), 10u);
}

TEST_F(EchoTest, NearEndSpeechIsMarkedAndPureEchoIsNot) {
    // The system plays for 10 s, then stays silent; the local voice speaks at 12-14 s.
    Samples system = noise(10 * kEchoRate, 9);
    system.resize(20 * kEchoRate, 0);
    Samples mic = delayed_by(system, 800);
    const Samples voice = chirp(2 * kEchoRate);
    // The delayed echo ends at 10.05 s, so the voice replaces only zeros and never overlaps it.
    for (std::size_t i = 0; i < voice.size(); ++i) mic[12 * kEchoRate + i] = voice[i];
    const EchoRemoval r = removal(mic, system);
    ASSERT_EQ(r.near_end_mask.size(), 200u);
    for (std::size_t b = 0; b < 100; ++b) EXPECT_FALSE(r.near_end_mask[b]) << "echo block " << b;
    // The voice fills entries 120 to 139. The entries at its borders are left unchecked, as are
    // those between the end of the echo and the voice.
    for (std::size_t b = 121; b < 139; ++b) EXPECT_TRUE(r.near_end_mask[b]) << "voice block " << b;
    for (std::size_t b = 141; b < 200; ++b) EXPECT_FALSE(r.near_end_mask[b]) << "silent block " << b;
}

TEST_F(EchoTest, StopRequestEndsItWithAnError) {
    const Samples system = noise(20 * kEchoRate, 10);
    std::stop_source stop;
    // Stopping before the call keeps the test independent of timing. The echo at 100 samples is
    // well within reach, so the tracks themselves give no cause to fail.
    stop.request_stop();
    auto result = run(delayed_by(system, 100), system, 0, stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kEchoStopped);
}

TEST_F(EchoTest, UnreadableTrackIsAnError) {
    testing::write_file(dir / "system.wav", "not a wav");
    const auto mic = write("mic.wav", noise(kEchoRate, 11));
    // Calls cancel_echo directly, because run() would write a valid track over the broken
    // system.wav.
    auto result = cancel_echo(mic, dir / "system.wav", 0, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().full_text().find("system.wav"), std::string::npos);
}

TEST_F(EchoTest, WindowReaderPadsWithZerosAndOnlyMovesForward) {
    Samples track(1000);
    // Starting at 1 makes every sample non-zero and tells its position, so padding cannot be
    // mistaken for audio.
    for (std::size_t i = 0; i < track.size(); ++i) track[i] = static_cast<std::int16_t>(i + 1);
    auto reader = TrackWindowReader::open(write("track.wav", track));
    ASSERT_TRUE(reader.has_value());
    std::vector<float> window(8);
    // The window covers -4 to 3: index 3 is the sample before the start, a zero, and index 4 is
    // the track's first.
    ASSERT_TRUE(reader->read(-4, window));
    EXPECT_EQ(window[3], 0.0f);
    EXPECT_EQ(window[4], 1.0f / 32768.0f);
    // Now it covers 996 to 1003: index 3 is the last sample, 1000, and index 4 is past the end.
    // Dividing by 32,768 is exact in float, so equality can be tested.
    ASSERT_TRUE(reader->read(996, window));
    EXPECT_EQ(window[3], 1000.0f / 32768.0f);
    EXPECT_EQ(window[4], 0.0f);
    auto back = reader->read(500, window);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message(), "track read went backwards");
}

TEST(EchoMask, RoundTripsAndRefusesWhatDoesNotMatch) {
    const std::vector<bool> mask = {true, false, true, true, false, false, false, false, true};
    // 14,395 frames leave the ninth entry partly filled, so the count must be rounded up to match
    // the nine flags.
    const std::uint64_t frames = 9 * 1600 - 5;
    const auto bytes = encode_echo_mask(frames, mask);
    ASSERT_EQ(bytes.size(), 11u);
    EXPECT_EQ(bytes[0], 1);
    // The first entry is the lowest bit: entries 0, 2 and 3 give 1 + 4 + 8 = 13. The ninth starts
    // the next byte, whose other bits stay zero.
    EXPECT_EQ(bytes[9], 0b00001101);
    EXPECT_EQ(bytes[10], 0b00000001);
    EXPECT_EQ(decode_echo_mask(bytes, frames), mask);

    auto version = bytes;
    version[0] = 2;
    EXPECT_FALSE(decode_echo_mask(version, frames));
    EXPECT_FALSE(decode_echo_mask(bytes, frames + 1600));  // another count
    auto short_by_one = bytes;
    short_by_one.pop_back();
    EXPECT_FALSE(decode_echo_mask(short_by_one, frames));
    // The version byte is right, but two bytes are shorter than the nine-byte header, so this must
    // be refused even for zero frames.
    EXPECT_FALSE(decode_echo_mask(std::vector<std::uint8_t>{1, 0}, 0));
}

TEST(EchoLag, InterpolatesBetweenPointsAndHoldsBeyondThem) {
    const std::vector<LagPoint> points = {{1000.0, 10.0}, {3000.0, 30.0}};
    // Before the first point and after the last the lag is held, not extrapolated. Between them it
    // is linear: 2,050 gives 10 + 20 * 1050 / 2000 = 20.5.
    EXPECT_EQ(lag_at(points, 0.0), 10);
    EXPECT_EQ(lag_at(points, 2000.0), 20);
    EXPECT_EQ(lag_at(points, 2050.0), 21);  // 20.5 rounds away from zero
    EXPECT_EQ(lag_at(points, 5000.0), 30);
    EXPECT_EQ(round_to_i64(-2.5), -3);
    // NaN and values beyond the range have no defined integer conversion, so they get fixed
    // results: 0 and the nearest limit.
    EXPECT_EQ(round_to_i64(std::nan("")), 0);
    EXPECT_EQ(round_to_i64(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(EchoLag, AWalkForwardFindsWhatAFreshSearchFinds) {
    // One point; points sharing a time (a step); a lag that falls back.
    const std::vector<std::vector<LagPoint>> cases = {
        {{500.0, 7.0}},
        {{1000.0, 10.0}, {2000.0, 10.0}, {2000.0, 50.0}, {2600.0, 20.0}, {4000.0, -5.0}},
    };
    for (const auto& points : cases) {
        // `segment` carries the position from one call to the next, so it starts at 0 for each
        // list and the times must only rise.
        std::size_t segment = 0;
        // Steps of 50 are exact in double and land on every point's time, including the shared
        // 2,000, and the walk runs on past the last point.
        for (double t = 0.0; t <= 4500.0; t += 50.0) {
            SCOPED_TRACE(t);
            EXPECT_EQ(lag_at(points, t, segment), lag_at(points, t));
        }
    }
    // At the step the later point holds.
    const std::vector<LagPoint> step = {{1000.0, 10.0}, {2000.0, 10.0}, {2000.0, 50.0}, {3000.0, 50.0}};
    EXPECT_EQ(lag_at(step, 2000.0), 50);
}

}  // namespace
}  // namespace parlox::recording::echo
