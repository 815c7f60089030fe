/*
 * Checks the feedback tones first as plain sample buffers and then as sound played through a fake
 * ALSA host. The buffer tests measure length, fades, peak and pitch at 44100 samples per second,
 * with no device involved. The playback tests hand an opener to a play function, which returns at
 * once while a thread of its own opens the stream and feeds it. What that thread does is visible
 * through the fake's live streams, its build records and the captured log, so the tests poll for
 * results with a time limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/feedback.hpp"
#include "audio/lingering_threads.hpp"
#include "audio/output_fixture.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::audio;
using parlox::audio::testing::add_default_output;
using parlox::testing::FakeAudio;
using parlox::testing::FakeBuild;
using parlox::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// The pitch heard over samples [from, from + n): rising zero crossings per second.
double pitch(const std::vector<float>& s, std::size_t from, std::size_t n) {
    // One rising crossing per cycle gives a resolution of 44100 / n Hz: about 33 Hz for 1323
    // samples and 20 Hz for 2205, within the tolerances of 70 and 25 used below. The range must
    // lie inside the buffer, as nothing checks it here.
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < from + n; ++i) crossings += (s[i - 1] < 0.0f && s[i] >= 0.0f) ? 1 : 0;
    return static_cast<double>(crossings) * 44100.0 / static_cast<double>(n);
}

TEST(FeedbackTones, LengthsFadesAndSilence) {
    const auto rising = rising_sweep_samples(1.0f);
    const auto falling = falling_sweep_samples(1.0f);
    const auto beeps = double_beep_samples(1.0f);
    // At 44100 samples per second the sweeps last 0.15 s (6615 samples) and the double beep 0.2 s
    // (8820).
    ASSERT_EQ(rising.size(), 6615u);
    ASSERT_EQ(falling.size(), 6615u);
    ASSERT_EQ(beeps.size(), 8820u);
    EXPECT_EQ(rising.front(), 0.0f);
    EXPECT_EQ(beeps.front(), 0.0f);

    // The last sample is the raw value scaled by 1/882.
    const float n = 6615.0f;
    const float i = n - 1.0f;
    // Written with the same grouping as the tone's own arithmetic, because the comparison below is
    // exact and regrouped float operations could differ in the last bit.
    const float f = (i / n) * (1200.0f - 800.0f) + 800.0f;
    const float raw = std::sin(f * (2.0f * std::numbers::pi_v<float>) * (i / 44100.0f)) * 1.0f;
    EXPECT_EQ(rising.back(), raw * (1.0f / 882.0f));
    // Over the final 881 samples the envelope falls linearly.
    for (std::size_t k = 6615 - 881; k < 6615; ++k) {
        // The limit falls from 881/882 at the first of these samples to 1/882 at the last; the
        // small addition allows for rounding.
        EXPECT_LE(std::abs(rising[k]), static_cast<float>(6615 - k) / 882.0f + 1e-6f) << k;
    }

    // The beeps fill samples 0 to 3086 and 5733 to 8819, 70 ms each, with 60 ms of exact silence
    // between them.
    for (std::size_t k = 3087; k <= 5732; ++k) ASSERT_EQ(beeps[k], 0.0f) << k;
    EXPECT_NE(beeps[3086 - 200], 0.0f);
    EXPECT_NE(beeps[5733 + 200], 0.0f);
}

TEST(FeedbackTones, EveryToneStaysWithinItsVolume) {
    for (float volume : {0.25f, 1.0f, 1.5f}) {
        for (const auto& tone : {rising_sweep_samples(volume), falling_sweep_samples(volume), double_beep_samples(volume)}) {
            float peak = 0.0f;
            for (float v : tone) peak = std::max(peak, std::abs(v));
            EXPECT_LE(peak, volume) << volume;
            // The volume is not limited: a loud setting is loud.
            EXPECT_GT(peak, volume * 0.95f) << volume;
        }
    }
}

TEST(FeedbackTones, ThePitchHeardMovesTwiceAsFarAsTheSweep) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double start_hz;
        double end_hz;
    };
    // The sine's argument is f(t) * t with f itself moving, so its rate of change moves twice as
    // fast as f. The rising sweep takes f from 800 to 1200 Hz, and the ear hears 800 to 1600.
    const std::vector<Case> cases = {
        {"rising", rising_sweep_samples(1.0f), 800.0, 1600.0},
        {"falling", falling_sweep_samples(1.0f), 1200.0, 400.0},
    };
    // 30 ms windows, past the fades: their centres lie 35 ms from either end.
    const std::size_t window = 1323;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double start = pitch(c.samples, 882, window);
        const double end = pitch(c.samples, c.samples.size() - 882 - window, window);
        const double slope = (c.end_hz - c.start_hz) / 0.15;
        // For the rising sweep the slope is 800 / 0.15, about 5333 Hz per second, so 35 ms in, the
        // pitch should be near 987 Hz, and 35 ms before the end near 1413.
        EXPECT_NEAR(start, c.start_hz + slope * 0.035, 70.0);
        EXPECT_NEAR(end, c.end_hz - slope * 0.035, 70.0);
    }
    const auto beeps = double_beep_samples(1.0f);
    // Skips the first 10 ms of each beep and measures 50 ms, which ends before the beep does.
    EXPECT_NEAR(pitch(beeps, 441, 2205), 1000.0, 25.0);
    EXPECT_NEAR(pitch(beeps, 5733 + 441, 2205), 1200.0, 25.0);
}

struct ToneRig {
    FakeAudio audio;
    ToneRig() {
        add_default_output(audio);
    }
    AlsaOpener opener() const { return audio.factories().open_alsa; }
    // Tests the condition before the clock, so one that already holds succeeds whatever the limit.
    bool wait_for(std::function<bool()> done, std::chrono::milliseconds limit = 3s) {
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(FeedbackPlayback, AToneStreamsItsSamplesOnAThreadOfItsOwn) {
    ToneRig rig;
    const auto start = Clock::now();
    play_double_beep(0.25f, rig.opener());
    EXPECT_LT(Clock::now() - start, 1s);  // played here, it would wait for the pulls below
    ASSERT_TRUE(rig.wait_for([&] { return rig.audio.live_streams("default") == 1; }));
    std::vector<float> heard;
    // Asks for slightly more than the 8820 samples of the tone, since pulls come in blocks of 512;
    // whatever follows the tone is cut off before comparing.
    while (heard.size() < 9000) {
        auto out = rig.audio.pull_output("default", 512);
        if (!out) break;
        heard.insert(heard.end(), out->begin(), out->end());
    }
    ASSERT_GE(heard.size(), 8820u);
    heard.resize(8820);
    EXPECT_EQ(heard, double_beep_samples(0.25f));
    EXPECT_TRUE(rig.wait_for([&] { return rig.audio.live_streams("default") == 0; }));
    const auto builds = rig.audio.builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].config, (StreamConfig{1, 44100, SampleFormat::F32, BufferSize::device_default()}));
    EXPECT_FALSE(builds[0].limit);
}

TEST(FeedbackPlayback, TwoTonesStartedTogetherPlaySideBySide) {
    ToneRig rig;
    play_rising_sweep(0.5f, rig.opener());
    std::this_thread::sleep_for(10ms);
    play_falling_sweep(0.5f, rig.opener());
    // Both streams must be open at the same moment; tones played one after the other would not
    // reach a count of 2.
    ASSERT_TRUE(rig.wait_for([&] { return rig.audio.live_streams("default") == 2; }));
    // Nothing drains them: each gives up after its 2 s on its own.
    EXPECT_TRUE(rig.wait_for([&] { return rig.audio.live_streams("default") == 0; }, 4s));
    EXPECT_EQ(rig.audio.builds().size(), 2u);
}

TEST(FeedbackPlayback, FailuresAreWarningsAndSilence) {
    struct Case {
        const char* name;
        std::function<void(FakeAudio&)> arrange;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no default output", [](FakeAudio& a) { a.set_alsa_default(std::nullopt); },
         "WARN parloxd::audio: no default audio output device for feedback"},
        {"no ALSA", [](FakeAudio& a) { a.set_alsa_available(false); },
         "WARN parloxd::audio: ALSA audio host unavailable: no ALSA here"},
        {"a refused build", [](FakeAudio& a) { a.script_build("default", FakeBuild{FakeBuild::Kind::Fail}); },
         "WARN parloxd::audio: failed to build audio feedback stream: the fake device refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        ToneRig rig;
        c.arrange(rig.audio);
        const auto start = Clock::now();
        play_rising_sweep(0.5f, rig.opener());
        EXPECT_LT(Clock::now() - start, 1s);
        // The warning comes from the playback thread after the call has returned, so it has to be
        // waited for.
        EXPECT_TRUE(logs.wait_for(c.warning)) << logs.joined_messages();
        // The warning is the thread's last act: it has returned before the capture goes.
        EXPECT_EQ(lingering_threads().join_until(Clock::now() + 10s), 0u);
    }
}

}  // namespace
