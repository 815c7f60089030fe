/*
 * Tests playback of WAV answers that arrive chunk by chunk, with a fake ALSA host in place of the
 * sound device. A Rig holds both ends: the test sends byte chunks into a channel and pulls samples
 * from the fake device, while start() runs play_tts_stream on another thread that shares the stop
 * flag, the level and the environment. Changes to the environment therefore come before start().
 * Small helpers build the WAV bytes, and a virtual clock stands in where a limit lasts seconds.
 * The resampler and the whole-clip conversion are also tested alone, on a few frames worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/playback.hpp"
#include "audio/wav_fixture.hpp"
#include "audio/output_fixture.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::audio;
using namespace parlox::audio::testing;
using parlox::testing::FakeAudio;
using parlox::testing::FakeBuild;
using parlox::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// Time that moves only when playback sleeps, plus `step` on every reading,
// so that limits of seconds pass at once.
struct VirtualClock {
    // Atomic because playback reads and advances it on its own thread. It counts ticks of
    // Clock::duration from zero, so its final value is the virtual time that passed.
    std::atomic<std::int64_t> ns{0};
    Clock::duration step{};
    PlaybackClock clock() {
        // Both functions hold a pointer to this object, so it must stay in place for as long as
        // playback may use the clock. A reading returns the time after `step` was added, so with a
        // step of zero only sleeps move it.
        return PlaybackClock{[this] { return Clock::time_point(Clock::duration(ns += step.count())); },
                             [this](Clock::duration d) { ns += d.count(); }};
    }
};

// The 44-byte header of a 16-bit PCM WAV whose length is not known yet: both size fields hold the
// largest 32-bit value. At 24 kHz mono the byte rate comes to 24000 * 2 * 1 = 48000 and the block
// size to 2.
Bytes open_header(std::uint32_t rate, std::uint16_t channels = 1) {
    Bytes b;
    put_tag(b, "RIFF");
    put_u32(b, 0xFFFFFFFFu);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put_u32(b, 16);
    put_u16(b, 1);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, rate * 2 * channels);
    put_u16(b, static_cast<std::uint16_t>(2 * channels));
    put_u16(b, 16);
    put_tag(b, "data");
    put_u32(b, 0xFFFFFFFFu);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The ALSA default output of a fake host (48 kHz stereo), a body channel
// and the signals playback reports on.
struct Rig {
    FakeAudio audio;
    PlaybackEnv env;
    runtime::Sender<TtsChunk> tx;
    std::optional<runtime::Receiver<TtsChunk>> rx;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // Starts above zero, so that a level of 0 after playback proves that playback reset it.
    runtime::Watch<float> level{0.5f};
    runtime::Watch<float>::Receiver overlay = level.subscribe();  // levels are sent only while watched
    runtime::OneShotReceiver<std::monostate> first_audio;
    std::optional<FirstAudioSender> first_audio_tx;
    VirtualClock virtual_time;

    Rig() {
        add_default_output(audio);
        env = default_playback_env();
        // Only the way ALSA is opened is replaced; the limits and the clock keep their defaults
        // until a test changes them.
        env.open_alsa = audio.factories().open_alsa;
        auto [s, r] = runtime::make_unbounded_channel<TtsChunk>();
        tx = std::move(s);
        rx.emplace(std::move(r));
        auto [fs, fr] = runtime::make_oneshot<std::monostate>();
        first_audio_tx.emplace(std::move(fs));
        first_audio = std::move(fr);
    }
    void use_virtual_time(Clock::duration step = {}) {
        virtual_time.step = step;
        env.clock = virtual_time.clock();
    }
    void send(Bytes b) { tx.try_send(TtsChunk::audio(std::move(b))); }
    // As a server sends a long answer: 64 KiB at a time.
    void send_in_chunks(const Bytes& body) {
        // The last chunk takes what is left: a body of 96044 bytes goes out as 65536 and 30508. An
        // empty body sends nothing.
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            send(Bytes(body.begin() + static_cast<std::ptrdiff_t>(at),
                       body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + 65536))));
        }
    }
    void end() { tx.try_send(TtsChunk::end()); }

    std::future<Status> start() {
        // Moves the receiver and the first-audio sender out of the rig, so a rig can start
        // playback once. The task uses the rig through `this`; tests declare the future after the
        // rig, so its destructor, which waits for the task, runs before the rig goes away.
        return std::async(std::launch::async, [this, rx = std::move(*rx), first = std::move(first_audio_tx)]() mutable {
            return play_tts_stream(std::move(rx), stop, level, std::move(first), env);
        });
    }
    // False both when the limit passes and when the sender was dropped; tests that must tell these
    // apart look at the error itself.
    bool first_audio_fired(std::chrono::milliseconds limit = 2s) { return first_audio.recv_for(limit).has_value(); }
    // Pulls the device's output in small periods until playback returns,
    // keeping the samples that are not silence.
    std::vector<float> pull_until_done(std::future<Status>& done) {
        std::vector<float> heard;
        // The wait of 1 ms also paces the pulls. Playback waits for its queued audio to be
        // consumed, so the pulling has to go on until the future is ready.
        while (done.wait_for(1ms) != std::future_status::ready) {
            if (auto out = audio.pull_output("default", 64)) {
                for (float v : *out) {
                    // Zeros are taken for silence the device was given between samples, so a test
                    // that compares what was heard must not use 0 as a sample value.
                    if (v != 0.0f) heard.push_back(v);
                }
            }
        }
        return heard;
    }
};

// A junk chunk longer than the header scan goes before the fmt chunk of
// `wav`: such an answer is buffered whole.
Bytes junk_first(const Bytes& wav) {
    // The first 12 bytes are the RIFF tag, the size and the WAVE tag; they must stay in front for
    // the body to count as a WAV file.
    Bytes body(wav.begin(), wav.begin() + 12);
    put_tag(body, "JUNK");
    // 3 * 2^19 bytes are 1.5 MiB, past the 1 MiB that is searched for the data chunk. The size is
    // even, so no padding byte has to follow.
    put_u32(body, 3u << 19);
    body.resize(body.size() + (3u << 19), 0);
    body.insert(body.end(), wav.begin() + 12, wav.end());
    return body;
}

Bytes pcm(const std::vector<float>& values) {
    std::vector<std::int16_t> s;
    // 0.25 becomes 8192 and 0.5 becomes 16384, which convert back exactly; 0.1 is cut to 3276.
    // Values must stay below 1, since 1.0 would give 32768, one past the largest sample.
    for (float v : values) s.push_back(static_cast<std::int16_t>(v * 32768.0f));
    return le_samples(s);
}

TEST(StreamResampler, MixesResamplesAndFlushes) {
    struct Case {
        const char* name;
        std::uint16_t in_ch;
        std::uint32_t in_rate;
        std::uint16_t out_ch;
        std::uint32_t out_rate;
        std::vector<float> input;
        std::vector<float> output;
    };
    const std::vector<Case> cases = {
        {"equal rates: stereo mixed, written to both channels", 2, 48000, 2, 48000, {0.5f, 0.0f, -1.0f, 1.0f},
         {0.25f, 0.25f, 0.0f, 0.0f}},
        // Two output frames per input frame, the interpolated ones halfway,
        // the last input frame repeated by the flush.
        {"24 kHz mono to 48 kHz stereo", 1, 24000, 2, 48000, {0.25f, 0.5f, 0.75f},
         {0.25f, 0.25f, 0.375f, 0.375f, 0.5f, 0.5f, 0.625f, 0.625f, 0.75f, 0.75f, 0.75f, 0.75f}},
        {"48 kHz to 24 kHz takes every other frame", 1, 48000, 1, 24000, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
         {0.1f, 0.3f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One frame per chunk: what the next chunk needs must be kept.
        StreamResampler r(c.in_ch, c.in_rate, c.out_ch, c.out_rate);
        std::vector<float> out;
        for (std::size_t at = 0; at < c.input.size(); at += c.in_ch) {
            r.convert(std::span<const float>(c.input).subspan(at, c.in_ch), out);
        }
        r.flush(out);
        // Fatal on purpose: the loop below indexes both vectors by the size of one.
        ASSERT_EQ(out.size(), c.output.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.output[i]) << i;
    }
}

TEST(ConvertClip, DownmixesAndInterpolates) {
    // The frames mix down to 0.3 and 0.7. Doubling the rate puts 0.5 between them and repeats 0.7
    // at the end, and each value is written to both channels.
    const DecodedClip stereo{{0.2f, 0.4f, 0.6f, 0.8f}, 24000, 2};
    const std::vector<float> expected = {0.3f, 0.3f, 0.5f, 0.5f, 0.7f, 0.7f, 0.7f, 0.7f};
    const auto out = convert_clip(stereo, 48000, 2);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    // One sample is less than a stereo frame, so nothing comes out.
    EXPECT_TRUE(convert_clip(DecodedClip{{0.5f}, 16000, 2}, 48000, 2).empty());
}

TEST(PlayTtsStream, PlaysAnAnswerWhileItArrivesOnAFasterStereoDevice) {
    Rig rig;
    auto done = rig.start();
    rig.send(open_header(24000));
    rig.send(pcm({0.25f, 0.5f}));
    // Neither the last samples nor the end message has been sent yet, so the signal shows that
    // playback did not wait for the whole answer.
    ASSERT_TRUE(rig.first_audio_fired());
    rig.send(pcm({0.75f}));
    rig.end();
    const auto heard = rig.pull_until_done(done);
    ASSERT_TRUE(done.get());
    const std::vector<float> expected = {0.25f, 0.25f, 0.375f, 0.375f, 0.5f, 0.5f, 0.625f, 0.625f, 0.75f, 0.75f, 0.75f, 0.75f};
    ASSERT_EQ(heard.size(), expected.size());
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_FLOAT_EQ(heard[i], expected[i]) << i;
    EXPECT_EQ(rig.level.get(), 0.0f);
    EXPECT_EQ(rig.audio.live_streams("default"), 0u);
    // What the device still held was played before its stream closed.
    EXPECT_EQ(rig.audio.played_out("default"), 1u);
    // The stream is opened once, in the device's own format and not in the answer's 24 kHz mono.
    const auto builds = rig.audio.builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].config, (StreamConfig{2, 48000, SampleFormat::F32, BufferSize::device_default()}));
}

TEST(PlayTtsStream, TheStopFlagEndsPlaybackWithinAPoll) {
    Rig rig;
    auto done = rig.start();
    rig.send(open_header(48000));
    rig.send(pcm(std::vector<float>(4800, 0.5f)));
    ASSERT_TRUE(rig.first_audio_fired());
    rig.audio.pull_output("default", 256);
    const auto set_at = Clock::now();
    rig.stop->store(true);
    // A chunk that arrives after the stop must not keep playback going.
    rig.send(pcm(std::vector<float>(4800, 0.5f)));
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    const auto took = Clock::now() - set_at;
    EXPECT_TRUE(done.get());
    EXPECT_LT(took, 1s);  // nobody drains the device: without the stop it would never end
    EXPECT_EQ(rig.level.get(), 0.0f);
    EXPECT_EQ(rig.audio.live_streams("default"), 0u);
    EXPECT_EQ(rig.audio.played_out("default"), 0u);  // silent at once, nothing played out
}

TEST(PlayTtsStream, AHeaderWithoutSamplesSucceedsWithTheSignalDropped) {
    Rig rig;
    auto done = rig.start();
    rig.send(open_header(24000));
    rig.end();
    EXPECT_TRUE(done.get());
    // Closed, not a timeout: the sender was destroyed without sending, which tells the listener
    // that no audio will come.
    EXPECT_EQ(rig.first_audio.recv_for(1s).error(), runtime::RecvError::Closed);
}

TEST(PlayTtsStream, EndingsWithoutAnEndMessage) {
    struct Case {
        const char* name;
        bool stop_first;
        std::optional<std::string> failure;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"sender gone", false, std::nullopt, "TTS audio stream ended unexpectedly"},
        {"sender gone after a stop", true, std::nullopt, ""},
        {"the reader's failure", false, "speech answer broke off: connection reset", "speech answer broke off: connection reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto done = rig.start();
        rig.send(open_header(24000));
        rig.send(pcm({0.5f}));
        if (c.failure) rig.tx.try_send(TtsChunk::failed(*c.failure));
        // Set before the sender goes away. The other way round, playback could see the closed
        // channel first and report an unexpected end.
        if (c.stop_first) rig.stop->store(true);
        // Replacing the sender closes the channel without an end message.
        rig.tx = {};
        const Status result = done.get();
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().full_text(), c.error);
        }
        EXPECT_EQ(rig.level.get(), 0.0f);
        EXPECT_EQ(rig.audio.live_streams("default"), 0u);
    }
}

TEST(PlayTtsStream, StallsAreReportedAfterTheirLimits) {
    {
        // No chunk for 30 s: every clock reading moves a second on.
        Rig rig;
        rig.use_virtual_time(1s);
        rig.env.limits.poll = 1ms;
        auto done = rig.start();
        // The sender stays alive after the header, so it is the time limit that ends playback and
        // not a closed channel.
        rig.send(open_header(24000));
        const Status result = done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(), "TTS audio stream stalled: no data for 30s");
        EXPECT_EQ(rig.level.get(), 0.0f);
    }
    {
        // Eleven seconds of audio into a 10-s queue that nothing drains.
        Rig rig;
        // With no step, time passes only in playback's own sleeps, so the last check below
        // measures how long it waited for the device.
        rig.use_virtual_time();
        auto done = rig.start();
        rig.send(concat(open_header(24000), pcm(std::vector<float>(24000 * 11, 0.1f))));
        const Status result = done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(), "audio output stalled: device stopped consuming samples");
        EXPECT_EQ(rig.audio.live_streams("default"), 0u);
        EXPECT_GE(rig.virtual_time.ns.load(), std::chrono::nanoseconds(5s).count());
    }
}

TEST(PlayTtsStream, UndrainedAudioIsGivenUpAfterItsLengthAndTheMargin) {
    // 48000 samples at 48 kHz last 1 s; the 3.0 s in the expected lines are that length plus a
    // margin of 2 s.
    Bytes streamed = concat(open_header(48000), pcm(std::vector<float>(48000, 0.1f)));
    const Bytes buffered = junk_first(concat(open_header(48000), pcm(std::vector<float>(48000, 0.1f))));
    struct Case {
        const char* name;
        Bytes body;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"streamed", streamed, "TTS playback drain timed out after 3.0s"},
        {"buffered", buffered, "TTS playback timed out after 3.0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Rig rig;
        rig.use_virtual_time();
        auto done = rig.start();
        rig.send_in_chunks(c.body);
        rig.end();
        // Giving up on the device is logged but still counts as success.
        EXPECT_TRUE(done.get());
        EXPECT_EQ(logs.count(c.line), 1u) << logs.joined_messages();
        EXPECT_EQ(rig.level.get(), 0.0f);
        // A device that took nothing in time has nothing to play out.
        EXPECT_EQ(rig.audio.played_out("default"), 0u);
    }
}

TEST(PlayTtsStream, AnswersThatCannotStreamAreBufferedAndPlayedWhole) {
    Rig rig;
    const Bytes body = junk_first(concat(open_header(48000), pcm({0.25f, 0.5f, 0.75f})));
    LogCapture logs;
    auto done = rig.start();
    rig.send_in_chunks(body);
    rig.end();
    const auto heard = rig.pull_until_done(done);
    ASSERT_TRUE(done.get());
    // Compared exactly, which works because quarters survive the trip through 16-bit samples and
    // equal rates need no interpolation.
    EXPECT_EQ(heard, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f}));
    EXPECT_EQ(rig.audio.played_out("default"), 1u);
    // Playback has returned by now, so the signal must already be there and no wait is allowed.
    EXPECT_TRUE(rig.first_audio_fired(0ms));
    EXPECT_EQ(logs.count("TTS stream not playable incrementally (no data chunk in the first 1 MiB); buffering whole body"),
              1u)
        << logs.joined_messages();
}

TEST(PlayTtsStream, FailuresBeforeAnyAudio) {
    Bytes mp3(300, 0xFF);
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        Bytes body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an MP3 answer", [](Rig&) {}, mp3, "failed to read WAV header: not a WAV file: no RIFF header"},
        {"an answer past the buffer limit", [](Rig& r) { r.env.limits.max_buffered_bytes = 1u << 20; },
         Bytes((1u << 20) + 1, 0xFF), "TTS answer too large to play (over 1 MiB)"},
        {"no default output", [](Rig& r) { r.audio.set_alsa_default(std::nullopt); }, open_header(24000),
         "no default audio output device"},
        {"no ALSA", [](Rig& r) { r.audio.set_alsa_available(false); }, open_header(24000),
         "ALSA audio host unavailable: no ALSA here"},
        {"a refused build", [](Rig& r) { r.audio.script_build("default", FakeBuild{FakeBuild::Kind::Fail}); },
         open_header(24000), "failed to build output stream: the fake device refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.level.send(0.5f);
        // Runs before start(), because playback reads the environment and the fake host from its
        // own thread.
        c.arrange(rig);
        auto done = rig.start();
        rig.send(c.body);
        rig.end();
        const Status result = done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(), c.error);
        // Each failure comes before any sound, so the signal must have been dropped unsent by the
        // time playback returns.
        EXPECT_EQ(rig.first_audio.recv_for(0ms).error(), runtime::RecvError::Closed);
    }
}

}  // namespace
