// The track writers on synthetic chunk channels: the microphone's silence
// watch and live findings, the WAV file while and after it is written, the
// sink's failures, and a writer aborted with its task group.
#include "recording/track_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/fake_wav_sink.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_file.hpp"
#include "util/file_bytes.hpp"

namespace parlox::recording {
namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::QualityFinding;
using audio::QualityWarning;
using parlox::testing::FakeWavSink;
using parlox::testing::TempDir;
using Samples = std::vector<std::int16_t>;

// Feeds synthetic 16 kHz samples to the track writers and their meters at three levels. Some tests
// call measure_chunk directly, with a SystemActivity that the microphone and system meters can
// share; others run write_track to its end on a closed channel or on a thread; the last ones start
// it through spawn_track_writer in a task group. Meter times and the injected clocks count from
// this one instant, so expected times are exact, and it lies far enough from the clock's epoch to
// subtract from. The group tests leave the writer's clock at its default.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(10));

// 440 Hz at 16 kHz: 1600 samples hold exactly 44 periods, so repeated chunks join without a jump.
Samples tone(std::size_t n, double amplitude = 3000.0) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(amplitude * std::sin(i * 2.0 * M_PI * 440.0 / 16000.0));
    return s;
}

// Each sample is one more than the last, so a lost, repeated or swapped chunk shows in a
// comparison. The values fit 16 bits up to n = 35,768.
Samples ramp(std::size_t n) {
    Samples s(n);
    std::iota(s.begin(), s.end(), static_cast<std::int16_t>(-3000));
    return s;
}

// A microphone meter that counts its callbacks.
struct MicWatch {
    // The callbacks capture `this`, so a MicWatch has to stay where it is and outlive its meter,
    // even when the meter is moved out of it. Without a given activity the system side counts as
    // heard, which keeps the silent-system finding out of tests about something else.
    explicit MicWatch(std::shared_ptr<SystemActivity> system = nullptr, config::VadKind vad = config::VadKind::Rms)
        : activity(system ? std::move(system) : heard_system()),
          meter(std::in_place_type<MicMeter>, vad, activity, kMicSilenceLimit, [this] { ++silences; },
                [this](const QualityFinding& f) { findings.push_back(f); }) {}

    static std::shared_ptr<SystemActivity> heard_system() {
        auto a = std::make_shared<SystemActivity>(kStart);
        a->heard = true;
        return a;
    }
    // `n` samples in chunks of 1600, each measured 100 ms after the last.
    void feed(const Samples& samples) {
        // The last chunk may be shorter than 1600 samples, yet the time still moves on by 100 ms,
        // so `now` counts chunks and not samples. Each call starts a new chunk.
        for (std::size_t at = 0; at < samples.size(); at += 1600) {
            const auto end = std::min(samples.size(), at + 1600);
            measure_chunk(meter, std::span(samples).subspan(at, end - at), now);
            now += 100ms;
        }
    }
    // Throws std::bad_variant_access if the meter holds another kind.
    MicMeter& mic() { return std::get<MicMeter>(meter); }

    // Must stay above `meter`: members are initialised in declaration order, and the meter's
    // initialiser reads this pointer.
    std::shared_ptr<SystemActivity> activity;
    int silences = 0;
    std::vector<QualityFinding> findings;
    TrackMeter meter;
    Clock::time_point now = kStart;
};

TEST(SilenceWatch, CallsOnceAfterThreeMinutesOfSilenceAndAgainOnlyAfterSound) {
    struct Step {
        Samples samples;
        // A running total, because `silences` is not reset between steps.
        int calls;  // after this step
    };
    const auto zeros = [](std::size_t n) { return Samples(n, 0); };
    const auto with = [](std::size_t n, std::int16_t value) {
        Samples s(n, 0);
        // For n = 1600 the loud sample is at index 800 with 799 zeros after it. The re-arming case
        // still needs 2,880,000 further zeros, so the silent tail of a chunk with sound in it does
        // not count towards the next limit.
        s[n / 2] = value;
        return s;
    };
    // The limit is 180 s at 16,000 samples a second. Each row stops one sample short or lands
    // right on it, except for the surplus that shows the callback is not repeated. -32768 has its
    // own row because its magnitude does not fit in 16 bits.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"exactly at sample 2,880,000, once",
         {{zeros(2'879'999), 0}, {zeros(1), 1}, {zeros(3'000'000), 1}}},
        {"a sample of magnitude 5 re-arms it",
         {{zeros(2'880'000), 1}, {with(1600, 5), 1}, {zeros(2'879'999), 1}, {zeros(1), 2}}},
        {"magnitude 4 counts as silent",
         {{Samples(1'440'000, 4), 0}, {Samples(1'440'000, -4), 1}}},
        {"-32768 is loud",
         {{zeros(2'879'999), 0}, {with(1, -32768), 0}, {zeros(2'879'999), 0}, {zeros(1), 1}}},
    };
    for (const auto& c : cases) {
        MicWatch watch;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            watch.feed(c.steps[i].samples);
            EXPECT_EQ(watch.silences, c.steps[i].calls) << c.name << ", step " << i;
        }
    }
}

TEST(SilenceWatch, TheLimitInSamples) {
    EXPECT_EQ(silence_limit_samples(kMicSilenceLimit), 2'880'000u);
    // 1.5 s is 24,000 samples; the extra 31 µs are 0.496 of a sample and are dropped.
    EXPECT_EQ(silence_limit_samples(1500ms + 31us), 24'000u);
    // The count is unsigned, so a negative limit has to end at 0 and not wrap.
    EXPECT_EQ(silence_limit_samples(-1s), 0u);
}

TEST(LiveMonitor, ASilentSystemTrackBesideSpeechIsReportedOnceAfterTwoMinutesOfSpeech) {
    // The system writer sees only silence; the microphone hears speech.
    auto activity = std::make_shared<SystemActivity>(kStart);
    // Both meters hold the same activity: the system meter marks in it what it heard, and the
    // microphone's monitor reads that to judge the system track.
    TrackMeter system(std::in_place_type<SystemMeter>, config::VadKind::Rms, activity);
    MicWatch watch(activity);
    const Samples speech = tone(1600);
    std::uint64_t speech_before = 0;
    std::optional<std::uint64_t> reported_at;
    for (int i = 0; i < 14'000 && !reported_at; ++i) {
        measure_chunk(system, Samples(1600, 0), watch.now);
        // Taken just before the feed, so that the two counts bracket the threshold: the finding
        // has to come with the very chunk that crosses it.
        speech_before = watch.mic().monitor.meter.speech_samples();
        watch.feed(speech);
        if (!watch.findings.empty()) reported_at = watch.mic().monitor.meter.speech_samples();
    }
    ASSERT_TRUE(reported_at) << "no finding after 1400 s";
    EXPECT_LT(speech_before, kSystemSilentAfterSpeech);
    EXPECT_GE(*reported_at, kSystemSilentAfterSpeech);
    ASSERT_EQ(watch.findings.size(), 1u);
    EXPECT_EQ(watch.findings[0], (QualityFinding{0.0f, QualityWarning::SystemSilent, true}));
    // 40 s more of speech, with the system still unheard.
    for (int i = 0; i < 400; ++i) watch.feed(speech);
    EXPECT_EQ(watch.findings.size(), 1u) << "once per recording";
    EXPECT_FALSE(activity->heard);

    // A system track that played something, or none at all (heard is set
    // for it), never gives it.
    MicWatch heard;
    auto played = std::make_shared<SystemActivity>(kStart);
    TrackMeter sys(std::in_place_type<SystemMeter>, config::VadKind::Rms, played);
    // Magnitude 5 is enough to count as heard. Measured at kStart it gives a last-heard time of 0
    // ms, which is a real time and has to stay distinct from "never".
    measure_chunk(sys, Samples(1600, 5), kStart);
    EXPECT_TRUE(played->heard);
    EXPECT_EQ(played->last_heard_ms, 0u);
    MicWatch beside_played(played);
    // 1300 chunks are 130 s of tone, past the two minutes.
    for (int i = 0; i < 1300; ++i) {
        heard.feed(speech);
        beside_played.feed(speech);
    }
    // Shows that enough speech was counted; otherwise the empty findings below would prove
    // nothing.
    EXPECT_GE(heard.mic().monitor.meter.speech_samples(), kSystemSilentAfterSpeech);
    EXPECT_TRUE(heard.findings.empty());
    EXPECT_TRUE(beside_played.findings.empty());
}

TEST(LiveMonitor, ClippingIsJudgedOnWholeWindowsOfThirtySeconds) {
    Samples square(1600);
    // The sign flips every 100 samples, and each sample is at one end of the range or the other.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 100) % 2 ? 32767 : -32767;
    MicWatch watch;
    // 299 × 1600 + 1599 = 479,999 samples. The single sample fed later completes 480,000, which is
    // 30 s.
    for (int i = 0; i < 299; ++i) watch.feed(square);
    watch.feed(Samples(square.begin(), square.begin() + 1599));
    EXPECT_TRUE(watch.findings.empty()) << "479,999 samples are not a window";
    watch.feed(Samples(1, 32767));
    ASSERT_EQ(watch.findings.size(), 1u);
    EXPECT_EQ(watch.findings[0].kind, QualityWarning::Clipping);
    EXPECT_TRUE(watch.findings[0].triggered);
    EXPECT_GT(watch.findings[0].value, 0.9f);
    // The count starts again at 0, so the next judgement needs another full window.
    EXPECT_EQ(watch.mic().monitor.window, 0u);
}

TEST(LiveMonitor, TheFarEndIsQuietThreeHundredMillisecondsAfterItWasLastHeard) {
    SystemActivity a(kStart);
    EXPECT_TRUE(a.far_end_quiet(kStart + 1h)) << "never heard";
    // Heard at 1000 ms, so the 300 ms run to 1300 ms inclusive and quiet begins at 1301.
    a.last_heard_ms = 1000;
    EXPECT_FALSE(a.far_end_quiet(kStart + 1300ms));
    EXPECT_TRUE(a.far_end_quiet(kStart + 1301ms));
    // A time before the start gives 0 instead of wrapping below it.
    EXPECT_EQ(a.ms_since_start(kStart - 1s), 0u);
    // The largest value that still means a real time. Adding 300 ms to it must not wrap round to a
    // small number, or the far end would seem quiet an hour in.
    a.last_heard_ms = SystemActivity::kNever - 1;
    EXPECT_FALSE(a.far_end_quiet(kStart + 1h)) << "the sum saturates";
}

// A writer run on this thread over chunks already queued, on a clock that
// moves 1.5 s at every reading.
struct SyncWriter {
    SyncWriter() {
        setup.path = dir / "mic.wav";
        // The increment comes after the use: the first reading is kStart, the second 1.5 s later.
        // The lambda captures `this`, so the object must not be moved.
        setup.clock = [this] { return kStart + 1500ms * readings++; };
    }
    Result<TrackWriteResult> run(const std::vector<AudioChunk>& chunks, TrackMeter meter = {}) {
        auto [tx, rx] = runtime::make_unbounded_channel<AudioChunk>();
        // All chunks are queued before the writer runs, and dropping the sender below closes the
        // channel. On this single thread nothing could end write_track's wait for more otherwise.
        for (const auto& c : chunks) tx.try_send(c);
        { auto gone = std::move(tx); }
        return write_track(rx, setup, meter);
    }
    Samples file_samples() {
        auto samples = parlox::testing::read_wav_file(setup.path);
        EXPECT_TRUE(samples) << samples.error().full_text();
        return samples ? *samples : Samples{};
    }

    TempDir dir;
    TrackWriterSetup setup;
    int readings = 0;
};

TEST(TrackWriter, ACaptureThatNeverSendsLeavesAnEmptyValidWav) {
    SyncWriter w;
    // Null callbacks will do here, as no chunk arrives to be measured. Even with a real meter the
    // result has no measures when there were no samples.
    auto result = w.run({}, TrackMeter(std::in_place_type<MicMeter>, config::VadKind::Earshot,
                                       MicWatch::heard_system(), kMicSilenceLimit, nullptr, nullptr));
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(result->samples, 0u);
    EXPECT_FALSE(result->first_audio_at);
    EXPECT_FALSE(result->measures);
    // The header alone, with no sample data.
    EXPECT_EQ(std::filesystem::file_size(w.setup.path), 44u);
    EXPECT_TRUE(w.file_samples().empty());
    EXPECT_EQ(std::filesystem::status(w.setup.path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(TrackWriter, EmptyChunksChangeNothing) {
    auto state = std::make_shared<FakeWavSink::State>();
    SyncWriter w;
    // The writer owns its sink, so the test keeps the shared state to read the counts after the
    // sink is gone.
    w.setup.open = [state](const std::filesystem::path&) -> Result<std::unique_ptr<audio::WavSink>> {
        return std::make_unique<FakeWavSink>(state);
    };
    MicWatch watch;
    // The moved meter still calls back into `watch`, which outlives the run.
    auto result = w.run({{}, {}, {}}, std::move(watch.meter));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->samples, 0u);
    EXPECT_FALSE(result->first_audio_at);
    EXPECT_FALSE(result->measures);
    // One header update takes two overwrites, since a WAV header holds two sizes. A periodic flush
    // would have added to the count.
    EXPECT_EQ(state->overwrites, 2u) << "only the final header";
    // The one reading is the writer's own at its start; an empty chunk must not cause a second,
    // nor set the time of the first audio.
    EXPECT_EQ(w.readings, 1) << "no flush test, no first audio";
}

TEST(TrackWriter, WhatWasWrittenIsMeasuredAndCounted) {
    SyncWriter w;
    const Samples speech = tone(16000);
    std::vector<AudioChunk> chunks;
    for (int i = 0; i < 20; ++i) chunks.emplace_back(speech);
    auto result = w.run(chunks, TrackMeter(std::in_place_type<SystemMeter>, config::VadKind::Rms,
                                           std::make_shared<SystemActivity>(kStart)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->samples, 320'000u);
    // The second clock reading: the first, kStart itself, was spent before any chunk was taken.
    EXPECT_EQ(result->first_audio_at, kStart + 1500ms) << "at the first chunk";
    ASSERT_TRUE(result->measures);
    EXPECT_TRUE(result->measures->rms);
    ASSERT_TRUE(result->measures->summary.speech_dbfs);
    // A sine of amplitude 3000 has an RMS of 3000 / √2, about 2121, and 20 · log10(2121 / 32768)
    // is about -23.8.
    EXPECT_NEAR(*result->measures->summary.speech_dbfs, -23.8f, 0.5f);
    EXPECT_TRUE(result->reported.empty());
    EXPECT_EQ(w.file_samples().size(), 320'000u);
}

TEST(TrackWriter, TheFileHoldsEverySampleUpToTheLastFlushWhileItIsWritten) {
    TempDir dir;
    TrackWriterSetup setup;
    setup.path = dir / "system.wav";
    std::atomic<int> readings{0};
    // 1.5 s per reading: the first chunk at 1.5 s, the second at 3 s
    // flushes (then 4.5 s is the last flush), the third at 6 s does not.
    setup.clock = [&readings] { return kStart + 1500ms * readings++; };
    auto [tx, rx] = runtime::make_unbounded_channel<AudioChunk>();
    const Samples all = ramp(4800);
    std::optional<Result<TrackWriteResult>> result;
    // The thread owns the receiver, and `result` may be read only after the join.
    std::thread writer([&, rx = std::move(rx)]() mutable {
        TrackMeter off;
        result = write_track(rx, setup, off);
    });
    for (int i = 0; i < 3; ++i) tx.try_send(AudioChunk(all.begin() + i * 1600, all.begin() + (i + 1) * 1600));
    const auto header_samples = [&]() -> std::optional<std::uint32_t> {
        auto bytes = read_file_bytes(setup.path, ReadLimit{std::uint64_t{1} << 30, LinkRule::Refuse});
        if (!bytes || bytes->size() < 44) return std::nullopt;
        // Bytes 40 to 43 hold the size of the sample data in bytes, little-endian; halved, it
        // counts 16-bit samples.
        return audio::le_u32(reinterpret_cast<const std::uint8_t*>(bytes->data()) + 40) / 2;
    };
    // Real time, unlike the writer's counted clock, so a writer that never flushes ends the wait
    // after 10 s.
    const auto deadline = Clock::now() + 10s;
    while (header_samples() != 3200u && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // All three chunks have been sent, but the header covers only the two before the flush: 2 ×
    // 1600.
    ASSERT_EQ(header_samples(), 3200u);
    auto mid = parlox::testing::read_wav_file(setup.path);
    ASSERT_TRUE(mid) << mid.error().full_text();
    EXPECT_EQ(*mid, Samples(all.begin(), all.begin() + 3200));

    { auto gone = std::move(tx); }
    // Returns only because the sender was dropped just above; the writer reads until its channel
    // closes.
    writer.join();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->samples, 4800u);
    // Closing adds the third chunk to the header, although no periodic flush followed it.
    EXPECT_EQ(header_samples(), 4800u);
}

TEST(TrackWriter, SinkFailuresEndTheWriterUnderTheirStep) {
    const struct {
        const char* name;
        // The number of the call that fails, counted from 1, or none. The first append writes the
        // header and the second the samples. The first overwrite belongs to a periodic flush or to
        // the closing header, whichever comes first.
        std::optional<std::size_t> fail_append, fail_overwrite;
        std::size_t samples;
        const char* context;
    } cases[] = {
        {"the header", 1, std::nullopt, 100, "failed to start WAV "},
        {"a full disk", 2, std::nullopt, 20'000, "failed to write "},
        {"the periodic flush", std::nullopt, 1, 1'600, "failed to flush "},
        {"the last header", std::nullopt, 1, 100, "failed to finalize "},
    };
    for (const auto& c : cases) {
        auto state = std::make_shared<FakeWavSink::State>();
        state->fail_append = c.fail_append;
        state->fail_overwrite = c.fail_overwrite;
        SyncWriter w;
        w.setup.open = [state](const std::filesystem::path&) -> Result<std::unique_ptr<audio::WavSink>> {
            return std::make_unique<FakeWavSink>(state);
        };
        // One chunk: read at 1.5 s, flushed when the flush interval allows.
        w.setup.flush_interval = std::string_view(c.context) == "failed to flush " ? 1s : 1h;
        auto result = w.run({Samples(c.samples, 7)});
        ASSERT_FALSE(result) << c.name;
        // message() holds just the failed step and the path, while full_text() also brings in the
        // cause. 28 is ENOSPC on Linux.
        EXPECT_EQ(result.error().message(), c.context + w.setup.path.string()) << c.name;
        EXPECT_EQ(result.error().os_error(), 28) << c.name;
        EXPECT_NE(result.error().full_text().find("No space left on device"), std::string::npos) << c.name;
    }
}

TEST(TrackWriter, TheFileIsCreatedPrivateAndNeverThroughASymlink) {
    TempDir dir;
    const auto target = dir / "elsewhere.wav";
    parlox::testing::write_file(target, "keep");
    std::filesystem::create_symlink(target, dir / "mic.wav");
    // The link itself must make the open fail; following it would empty the file it points to,
    // which is checked below.
    auto opened = open_track_file(dir / "mic.wav");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "failed to create " + (dir / "mic.wav").string());
    EXPECT_EQ(parlox::testing::read_file(target), "keep");

    const auto wide = dir / "system.wav";
    parlox::testing::write_file(wide, "old bytes");
    // An existing file keeps its old mode when it is merely reopened, so opening has to narrow the
    // rights itself as well as empty the file.
    std::filesystem::permissions(wide, std::filesystem::perms::all);
    ASSERT_TRUE(open_track_file(wide));
    EXPECT_EQ(std::filesystem::status(wide).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::file_size(wide), 0u);
}

// A writer spawned as the recorder spawns it, on a loop of its own thread.
class GroupWriter : public ::testing::Test {
protected:
    GroupWriter() { setup_.path = dir_ / "mic.wav"; }
    // Tests may end with a writer still running; aborting stops it before the members it relies on
    // are destroyed.
    ~GroupWriter() override { group_.abort_all(); }

    Result<runtime::OneShotReceiver<TrackWriterOutcome>> spawn() {
        auto [tx, rx] = runtime::make_unbounded_channel<AudioChunk>();
        // Kept in the fixture so that the channel stays open after spawn() returns and the test
        // decides when chunks arrive.
        chunks_ = std::move(tx);
        // The coroutine uses the lambda's captures, and the lambda lives until the end of this
        // full expression. block_on finishes the coroutine within it, so the references and the
        // moved receiver stay valid.
        return rt_.block_on([&, rx = std::move(rx)]() mutable
                                -> runtime::Task<Result<runtime::OneShotReceiver<TrackWriterOutcome>>> {
            co_return spawn_track_writer(group_, rt_.blocking(), "mic track writer", std::move(rx), setup_, TrackMeter{});
        }());
    }

    TempDir dir_;
    TrackWriterSetup setup_;
    runtime::Sender<AudioChunk> chunks_;
    // Has to be declared before group_, which takes its executor, and is therefore destroyed after
    // it.
    runtime::Runtime rt_{{.own_thread = true}};
    runtime::TaskGroup group_{rt_.executor(), "recording"};
};

TEST_F(GroupWriter, AbortingTheGroupFinishesTheFileAtOnce) {
    auto outcome = spawn();
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // 50 × 1600 = 80,000 samples, or 160,000 bytes after the header. The sender stays open, so
    // only the abort can end the writer.
    for (int i = 0; i < 50; ++i) chunks_.try_send(ramp(1600));
    const auto aborted = Clock::now();
    group_.abort_all();
    // A longer wait than the limit checked below, so a slow writer fails on its time and a stuck
    // one on having no outcome.
    auto result = outcome->recv_for(5000ms);
    const auto took = Clock::now() - aborted;
    ASSERT_TRUE(result) << "no outcome";
    ASSERT_TRUE(*result) << result->error().full_text();
    // The writer looks at its stop token at least every 100 ms; a loaded
    // machine gets room beyond that.
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ((*result)->samples, 80'000u) << "what was queued still went to the file";
    EXPECT_EQ(std::filesystem::file_size(setup_.path), 44u + 160'000u);
    EXPECT_NE(chunks_.try_send(ramp(1)), runtime::TrySend::Sent) << "the writer let go of its chunks";
}

TEST_F(GroupWriter, AWriterThatThrowsReportsTheTaskFailure) {
    // Throws instead of returning an error, to show that an exception inside the writer task still
    // reaches the receiver as an outcome.
    setup_.open = [](const std::filesystem::path&) -> Result<std::unique_ptr<audio::WavSink>> {
        throw std::runtime_error("out of luck");
    };
    auto outcome = spawn();
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    auto result = outcome->recv_for(5000ms);
    // The outer value says that an outcome arrived, the inner one whether the writing succeeded.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), "writer task failed: out of luck");
}

TEST_F(GroupWriter, AClosedGroupStartsNoWriter) {
    // Closed before the spawn, so the refusal comes back from spawn() itself and there is no
    // receiver to wait on.
    group_.close();
    auto spawned = spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().full_text(), "could not start the writer of " + setup_.path.string() +
                                               ": the recorder is stopping");
    EXPECT_NE(chunks_.try_send(ramp(1)), runtime::TrySend::Sent) << "nothing holds the chunks";
}

}  // namespace
}  // namespace parlox::recording
