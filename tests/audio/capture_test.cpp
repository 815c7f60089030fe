// Capture on the fake hosts: start and its failures, chunks, level, the
// no-audio warning and stop.
#include "audio/capture.hpp"
#include "audio/lingering_threads.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/wav_file.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeBuild;
using parlox::testing::FakeDevice;
using parlox::testing::LogCapture;
using parlox::testing::sample_ramp;
using Samples = std::vector<std::int16_t>;

// Looks through the kernel's list of this process's threads. Linux cuts thread names to 15
// characters, so a longer `name` would not be found; "parlox-audio" has 12.
bool thread_named(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (auto* e = ::readdir(dir)) {
        // A thread may end between being listed and being read. Its file then gives no line, and
        // the entry is passed over.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    ::closedir(dir);
    return found;
}

// Offers one input of each kind: a sound-server source and the ALSA default. `logs_` is declared
// first and so destroyed last, which lets it still take lines logged while the other members are
// torn down.
class Capture : public ::testing::Test {
protected:
    Capture() {
        FakeDevice source;
        source.name = "nullA.monitor";
        source.description = "Monitor of FakeMic";
        fake_.add_source(source);
        FakeDevice def;
        def.name = "default";
        fake_.add_alsa(def, false);
        fake_.set_alsa_default("default");
    }

    Result<CaptureHandle> start(const std::string& device, std::optional<runtime::Watch<float>> level = std::nullopt) {
        return rt_.block_on(start_capture(rt_.blocking(), device, std::move(level), devices_));
    }
    // The recorder's way in. It differs from `start` in the settings its messages point to, and it
    // takes no level.
    Result<CaptureHandle> start_track(const std::string& device) {
        return rt_.block_on(start_track_capture(rt_.blocking(), device, devices_));
    }
    Result<Samples> stop(CaptureHandle& h) { return rt_.block_on(h.stop(rt_.blocking())); }

    LogCapture logs_{"debug"};
    FakeAudio fake_;
    std::shared_ptr<AudioDevices> devices_ = fake_.devices();
    runtime::Runtime rt_;
};

TEST_F(Capture, StopReturnsEverySampleInOrder) {
    auto h = start("default");
    ASSERT_TRUE(h) << h.error().full_text();
    EXPECT_TRUE(thread_named("parlox-audio"));
    Samples all;
    for (std::int16_t i = 0; i < 3; ++i) {
        // The ramps start at 0, 800 and 1600 and so join into one run from 0 to 2399. A lost,
        // repeated or swapped period would break the run.
        auto period = sample_ramp(800, static_cast<std::int16_t>(i * 800));
        // `push` returns how many open streams took the period, so 1 proves it reached this
        // capture.
        ASSERT_EQ(fake_.push("default", period), 1u);
        all.insert(all.end(), period.begin(), period.end());
    }
    auto samples = stop(*h);
    ASSERT_TRUE(samples) << samples.error().full_text();
    EXPECT_EQ(*samples, all);
    EXPECT_TRUE(logs_.contains("INFO parloxd::audio: captured 2400 audio samples"));
    EXPECT_EQ(fake_.live_streams("default"), 0u);
    // The stream was asked for 16 kHz mono i16 in periods of 800 frames.
    const auto builds = fake_.builds();
    ASSERT_EQ(builds.size(), 1u);
    // 800 frames at 16000 Hz make a period of 50 ms.
    EXPECT_EQ(builds[0].config, (StreamConfig{1, 16000, SampleFormat::I16, BufferSize::fixed(800)}));
    EXPECT_TRUE(logs_.contains("INFO parloxd::audio: using audio input device: default (system default (ALSA))"));
}

TEST_F(Capture, AReceiverTakenEarlyGetsTheChunksThenTheEnd) {
    auto h = start("nullA.monitor");
    ASSERT_TRUE(h) << h.error().full_text();
    // Taking the receiver hands the chunks over to it, so the later stop has no samples left to
    // return. It can be taken once.
    auto rx = h->take_audio();
    ASSERT_TRUE(rx);
    EXPECT_FALSE(h->take_audio());
    fake_.push("nullA.monitor", sample_ramp(1600, 1));
    fake_.push("nullA.monitor", {});  // a period without samples is an empty chunk
    fake_.push("nullA.monitor", sample_ramp(1600, 7));
    auto rest = stop(*h);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
    std::vector<Samples> chunks;
    for (;;) {
        auto c = rx->recv_for(1s);
        // An error other than Closed, such as a timeout, fails the expectation and still leaves
        // the loop, so a channel left open cannot hang the test.
        if (!c) {
            EXPECT_EQ(c.error(), runtime::RecvError::Closed);
            break;
        }
        chunks.push_back(*c);
    }
    // Comparing lists of chunks rather than joined samples shows that the period boundaries are
    // kept, the empty period included.
    EXPECT_EQ(chunks, (std::vector<Samples>{sample_ramp(1600, 1), {}, sample_ramp(1600, 7)}));
}

TEST_F(Capture, ALiveCopyListensWhileStopStillGivesEverySample) {
    // The last argument asks for the live copy. Unlike `take_audio`, the copy does not take the
    // samples away from the stop.
    auto h = rt_.block_on(start_capture(rt_.blocking(), "nullA.monitor", std::nullopt, devices_, true));
    ASSERT_TRUE(h) << h.error().full_text();
    auto copy = h->take_live_copy();
    ASSERT_TRUE(copy);
    EXPECT_FALSE(h->take_live_copy());
    fake_.push("nullA.monitor", sample_ramp(1600, 1));
    fake_.push("nullA.monitor", sample_ramp(800, 9));
    auto all = stop(*h);
    ASSERT_TRUE(all);
    Samples expected = sample_ramp(1600, 1);
    const Samples more = sample_ramp(800, 9);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(*all, expected);
    std::vector<Samples> chunks;
    for (;;) {
        auto c = copy->recv_for(1s);
        if (!c) {
            EXPECT_EQ(c.error(), runtime::RecvError::Closed);
            break;
        }
        chunks.push_back(*c);
    }
    EXPECT_EQ(chunks, (std::vector<Samples>{sample_ramp(1600, 1), sample_ramp(800, 9)}));
    // Without asking for one there is none.
    auto plain = start("nullA.monitor");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->take_live_copy());
}

TEST_F(Capture, StopTakesThePeriodInFlightAndEndsAsItArrives) {
    // An earlier test's released capture logs its own stop, maybe into this
    // test's log: only a line after the ones seen so far is this capture's.
    EXPECT_EQ(lingering_threads().join_until(Clock::now() + 10s), 0u);
    const auto stops_before = logs_.count("audio capture stopping");
    // The request is filled in by hand because `start` has no way to set the limit on waiting for
    // the last period.
    CaptureRequest request{"default"};
    request.devices = devices_;
    request.last_period_limit = 20s;  // far beyond any wait under load
    auto h = spawn_capture(std::move(request));
    ASSERT_TRUE(h) << h.error().full_text();
    ASSERT_EQ(fake_.push("default", sample_ramp(800, 1)), 1u);
    const auto t0 = Clock::now();
    // The stop blocks until the period in flight arrives, and this test is what delivers it, so
    // the stop needs a thread of its own.
    auto stopping = std::async(std::launch::async, [&] { return h->stop_blocking(); });
    // The thread woke on the stop and now waits for the period being captured.
    ASSERT_TRUE(parlox::testing::eventually([&] { return logs_.count("audio capture stopping") > stops_before; }, 10s))
        << logs_.joined_messages();
    ASSERT_EQ(fake_.push("default", sample_ramp(800, 801)), 1u);
    auto samples = stopping.get();
    ASSERT_TRUE(samples) << samples.error().full_text();
    // The second ramp begins at 801, right after the first ends at 800, so the two together equal
    // one ramp of 1600.
    EXPECT_EQ(*samples, sample_ramp(1600, 1));
    // Its arrival ended the wait: the limit was not waited out.
    EXPECT_LT(Clock::now() - t0, 10s);
}

TEST_F(Capture, EverySampleTheHostDeliveredBeforeTheStopArrives) {
    auto h = start("nullA.monitor");
    ASSERT_TRUE(h) << h.error().full_text();
    // The host's own thread: periods one after another, as fast as it can,
    // so that one is in flight whenever the stop comes.
    std::atomic<bool> done{false};
    std::atomic<std::size_t> periods{0};
    // Needs no lock: the host thread alone writes it, and it is read after that thread has been
    // joined.
    Samples delivered;
    std::thread host([&] {
        std::int16_t next = 0;
        while (!done) {
            auto period = sample_ramp(160, next);
            // The ramp wraps round after some 200 periods: 32640 + 160 is 32800, which becomes
            // -32736. Nothing relies on the values growing, as both sides hold the same ones.
            next = static_cast<std::int16_t>(next + 160);
            // Once the stream is closed a push reaches nothing and returns 0. Such a period was
            // not delivered and must not be expected.
            if (fake_.push("nullA.monitor", period) == 1) {
                delivered.insert(delivered.end(), period.begin(), period.end());
                ++periods;
            }
            std::this_thread::yield();
        }
    });
    const auto until = Clock::now() + 10s;
    while (periods < 20 && Clock::now() < until) std::this_thread::yield();
    // The host is still pushing here on purpose; `done` is set after the stop has returned.
    auto samples = stop(*h);
    done = true;
    // Joined ahead of the assertions below, since a failing ASSERT returns at once and destroying
    // a thread that is still joinable ends the whole program.
    host.join();
    ASSERT_GE(periods, 20u);
    ASSERT_TRUE(samples) << samples.error().full_text();
    // Once stop has returned the stream is gone, so `delivered` is complete.
    EXPECT_EQ(samples->size(), delivered.size());
    EXPECT_EQ(*samples, delivered);
    EXPECT_EQ(fake_.live_streams("nullA.monitor"), 0u);
}

// A stream running behind hands its backlog over after the stop: periods
// stamped before it. The stop takes them until one is stamped after it, a
// period stops coming (the limit), or at most about 2 s have passed.
TEST_F(Capture, AStopTakesTheBacklogCapturedBeforeIt) {
    // Each case ends the wait in a different way. The first sets a limit of 20 s so that the limit
    // cannot be what ended it.
    struct Case {
        const char* what;
        int backlog;          // periods stamped about a second before the stop
        bool caught_up;       // then one stamped after it
        bool endless;         // old periods keep coming: the cap ends it
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"a backlog, then audio of the stop's time", 4, true, false, 20s},
        {"a backlog that breaks off", 3, false, false, 300ms},
        {"stamps that never reach the stop", 0, false, true, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures left over from earlier cases or tests must finish first, or their stop lines
        // could be counted as this one's.
        EXPECT_EQ(lingering_threads().join_until(Clock::now() + 10s), 0u);
        const auto stops_before = logs_.count("audio capture stopping");
        CaptureRequest request{"default"};
        request.devices = devices_;
        request.last_period_limit = c.limit;
        auto h = spawn_capture(std::move(request));
        ASSERT_TRUE(h) << h.error().full_text();
        // The stream is a second behind when the stop comes.
        const auto old = Clock::now() - 1s;
        // Grows with each period of known number and content, and is what the stop should return.
        Samples pushed = sample_ramp(800, 1);
        ASSERT_EQ(fake_.push("default", pushed, old), 1u);
        auto stopping = std::async(std::launch::async, [&] { return h->stop_blocking(); });
        // The backlog must follow the stop, not precede it, so the test holds back until the
        // capture thread has logged that it is stopping.
        ASSERT_TRUE(parlox::testing::eventually([&] { return logs_.count("audio capture stopping") > stops_before; }, 10s))
            << logs_.joined_messages();
        const auto t0 = Clock::now();
        for (int i = 0; i < c.backlog; ++i) {
            const auto period = sample_ramp(800, static_cast<std::int16_t>(801 + 800 * i));
            // The stamps advance by 50 ms, the length of a period. With a backlog of 4 they run
            // from 950 to 800 ms before the time `old` was worked out, so they all lie before the
            // stop.
            ASSERT_EQ(fake_.push("default", period, old + (i + 1) * 50ms), 1u)
                << "period " << i << " of the backlog was cut off";
            pushed.insert(pushed.end(), period.begin(), period.end());
        }
        // Pushed without a stamp, this period counts as captured now, which is after the stop. It
        // is still part of the result and ends the wait.
        if (c.caught_up) {
            const auto period = Samples(800, 5);
            ASSERT_EQ(fake_.push("default", period), 1u);
            pushed.insert(pushed.end(), period.begin(), period.end());
        }
        std::atomic<bool> done{false};
        std::thread endless;
        if (c.endless) {
            // A device's pace, one period each 10 ms, until the stream is closed
            // (a push that reaches nothing): pushed without a pause, the
            // capture would queue gigabytes within the cap's 2 s.
            endless = std::thread([&] {
                while (!done && fake_.push("default", Samples(800, 7), old) == 1) std::this_thread::sleep_for(10ms);
            });
        }
        auto samples = stopping.get();
        const auto took = Clock::now() - t0;
        // Set after the stop has returned, so that the old periods keep coming for as long as the
        // capture is willing to wait.
        done = true;
        // The thread uses `done`, which goes out of scope with this round of the loop, and a
        // failing ASSERT below would return at once, so it is joined first.
        if (endless.joinable()) endless.join();
        ASSERT_TRUE(samples) << samples.error().full_text();
        // How many old periods fit in before the cap depends on timing. All that can be said is
        // that more than the first one arrived.
        if (c.endless) {
            EXPECT_GT(samples->size(), pushed.size());
        } else {
            EXPECT_EQ(*samples, pushed);
        }
        // Far below the 20 s limit of the first case, so there it was the later stamp that ended
        // the wait.
        EXPECT_LT(took, 10s) << "the wait ends";
        EXPECT_EQ(fake_.live_streams("default"), 0u);
    }
}

// No period is ever pushed, so the stop waits in vain for one and gives up after its default
// limit.
TEST_F(Capture, AQuietStopEndsTheThreadWithinAboutThreeHundredMilliseconds) {
    auto h = start("default");
    ASSERT_TRUE(h);
    const auto t0 = Clock::now();
    auto samples = stop(*h);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(samples);
    // Leaves 150 ms above the expected 300 ms for thread wake-ups and closing the stream.
    EXPECT_LT(took, 450ms);
    EXPECT_TRUE(logs_.contains("DEBUG parloxd::audio: audio capture stopping"));
}

TEST_F(Capture, TheLevelFollowsEveryPeriodAndDropsToZeroAtStop) {
    runtime::Watch<float> level(0.5f);
    // Has to stay alive through the test: without a listener the capture publishes no level at
    // all.
    const auto overlay = level.subscribe();
    auto h = start("default", level);
    ASSERT_TRUE(h);
    struct Step {
        Samples period;
        float low, high;
    };
    // Silence between two loud periods shows that each level comes from its own period and is not
    // smoothed over several. The value for 328 is 1 - e^-0.18, about 0.165. That last step is not
    // silent, so the drop to zero at the stop can be seen.
    const std::vector<Step> steps = {
        {Samples(800, 32767), 0.99f, 1.0f},
        {Samples(800, 0), 0.0f, 0.0f},
        {Samples(800, -32767), 0.99f, 1.0f},
        {Samples(800, 328), 0.15f, 0.17f},  // 1 % of full scale: 1 - e^-0.18
    };
    for (const auto& s : steps) {
        fake_.push("default", s.period);
        // Read straight after the push, without waiting, so the level must have been published by
        // the time `push` returns.
        EXPECT_GE(level.get(), s.low) << s.period[0];
        EXPECT_LE(level.get(), s.high) << s.period[0];
    }
    ASSERT_TRUE(stop(*h));
    EXPECT_EQ(level.get(), 0.0f);
}

TEST_F(Capture, NothingIsPublishedOnTheLevelWhileNobodyListens) {
    runtime::Watch<float> level(0.5f);
    auto h = start("default", level);
    ASSERT_TRUE(h);
    fake_.push("default", Samples(800, 32767));
    {
        // Lives just for this block. The loud period pushed meanwhile is published, which gives
        // the value that must then stay put.
        const auto late = level.subscribe();
        fake_.push("default", Samples(800, 32767));
        EXPECT_GT(level.get(), 0.99f);
    }
    // Taken after the listener has gone. Neither the silent period nor the stop may raise it, so
    // the level stays near 1 although both would otherwise set it to 0.
    const auto version = level.version();
    fake_.push("default", Samples(800, 0));
    ASSERT_TRUE(stop(*h));
    EXPECT_EQ(level.version(), version);
    EXPECT_GT(level.get(), 0.99f);
}

TEST_F(Capture, AudioInTheFirstSecondMeansNoWarning) {
    auto h = start("default");
    ASSERT_TRUE(h);
    fake_.push("default", sample_ramp(800, 1));
    // Goes 300 ms past the one-second check, so a wrong warning would already be in the log.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(stop(*h));
    EXPECT_FALSE(logs_.contains("no audio from input device")) << logs_.joined_messages();
}

TEST_F(Capture, AStreamErrorIsLoggedAndTheCaptureGoesOn) {
    auto h = start("default");
    ASSERT_TRUE(h);
    // The fake reports the error to the one open stream without closing it; the next push still
    // has to arrive.
    EXPECT_EQ(fake_.fail_stream("default", HostError{HostErrorKind::Disconnected, "device unplugged"}), 1u);
    fake_.push("default", sample_ramp(800, 5));
    auto samples = stop(*h);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, sample_ramp(800, 5));
    EXPECT_TRUE(logs_.contains("ERROR parloxd::audio: audio stream error: device unplugged"));
}

TEST_F(Capture, ADroppedHandleStopsItsThread) {
    {
        auto h = start("default");
        ASSERT_TRUE(h);
    }
    // Dropping the handle need not wait for the thread, so both the log line and the closing of
    // the stream are waited for rather than checked at once.
    ASSERT_TRUE(logs_.wait_for("audio capture stopping", 10s));
    EXPECT_TRUE(parlox::testing::eventually([&] { return fake_.live_streams("default") == 0; }));
}

// Shared by two suites. `recording` selects `start_track` over `start`, and `warning` is the
// expected log text in `NoAudio` but the expected error of the start in `NeverStarts`.
struct NoAudioCase {
    std::string device;
    bool recording;
    std::string warning;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// struct is printed as raw bytes.
void PrintTo(const NoAudioCase& c, std::ostream* os) { *os << c.device << (c.recording ? " (recording)" : ""); }

// Test names may hold letters, digits and underscores, which rules out the dot in "nullA.monitor",
// and they must differ within a suite. The two cases on that source are told apart by `recording`.
std::string case_name(const ::testing::TestParamInfo<NoAudioCase>& info) {
    if (info.param.device == "default") return "SystemDefault";
    return info.param.recording ? "RecorderTrack" : "NamedSource";
}

class NoAudio : public Capture, public ::testing::WithParamInterface<NoAudioCase> {};

TEST_P(NoAudio, OneWarningAfterTheFirstSecondAndTheCaptureGoesOn) {
    const auto& c = GetParam();
    auto h = c.recording ? start_track(c.device) : start(c.device);
    ASSERT_TRUE(h) << h.error().full_text();
    fake_.push(c.device, {});  // an empty period is not audio
    ASSERT_TRUE(logs_.wait_for("no audio from input device")) << logs_.joined_messages();
    // Gives a repeated warning time to show up before the count is taken.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs_.count("no audio from input device"), 1u);
    EXPECT_TRUE(logs_.contains(" WARN parloxd::audio: " + c.warning)) << logs_.joined_messages();
    // Real audio after the warning must still be captured. The stop returns these 10 samples
    // alone, as the empty period added none.
    fake_.push(c.device, sample_ramp(10, 1));
    auto samples = stop(*h);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, sample_ramp(10, 1));
}

// The advice follows how the capture was started: the default input points at the microphone, a
// named source at the [audio] device setting, and a recorder track at the [recording] settings.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NoAudio,
    ::testing::Values(
        NoAudioCase{"default", false,
                    "no audio from input device default (system default (ALSA)) 1 s after starting; check that the "
                    "microphone is connected and not muted"},
        NoAudioCase{"nullA.monitor", false,
                    "no audio from input device Monitor of FakeMic (PulseAudio source nullA.monitor) 1 s after "
                    "starting; check that the device is connected and not muted, or set [audio] device = \"default\""},
        NoAudioCase{"nullA.monitor", true,
                    "no audio from input device Monitor of FakeMic (PulseAudio source nullA.monitor) 1 s after "
                    "starting; check that the device is connected and not muted, or check the [recording] mic_device "
                    "and system_device settings"}),
    case_name);

class NeverStarts : public Capture, public ::testing::WithParamInterface<NoAudioCase> {};

TEST_P(NeverStarts, TheStartGivesUpAfterFiveSecondsAndTheLateStreamCloses) {
    const auto& c = GetParam();
    // The scripted build hangs until `release_builds`, so the caller's own limit is what ends the
    // start.
    fake_.script_build(c.device, FakeBuild{FakeBuild::Kind::NeverStart});
    const auto t0 = Clock::now();
    auto h = c.recording ? start_track(c.device) : start(c.device);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().full_text(), c.warning);
    // The bounds sit around the 5 s limit: 100 ms of tolerance below, and 1.5 s above for a loaded
    // machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
    // Lets the hanging build finish after the caller has left with an error. Nobody holds a handle
    // to this stream, so the capture thread has to notice that and close it by itself.
    fake_.release_builds();
    EXPECT_TRUE(logs_.wait_for("DEBUG parloxd::audio: audio capture started after the caller gave up; stopping"))
        << logs_.joined_messages();
    EXPECT_TRUE(parlox::testing::eventually([&] { return fake_.live_streams(c.device) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, NeverStarts,
    ::testing::Values(NoAudioCase{"default", false,
                                  "the default audio input device did not start within 5 s; check that the microphone "
                                  "is connected and the sound server is running"},
                      NoAudioCase{"nullA.monitor", false,
                                  "audio device nullA.monitor did not start within 5 s; set [audio] device = \"default\""},
                      NoAudioCase{"nullA.monitor", true,
                                  "audio device nullA.monitor did not start within 5 s; check the [recording] "
                                  "mic_device and system_device settings"}),
    case_name);

TEST_F(Capture, BuildFailuresBecomeSentences) {
    struct Case {
        std::string what;
        std::string device;
        FakeBuild build;
        // Also the number of builds scripted to fail: the default input is tried with the fixed
        // buffer and then with its own, so both must fail for the start to fail.
        int tries;          // the ALSA side tries again with the device's own buffer
        std::string error;  // full text, causes included
    };
    const HostError refused{HostErrorKind::Unsupported, "format refused"};
    const std::vector<Case> cases = {
        {"a sound-server source past its limit", "nullA.monitor", FakeBuild{FakeBuild::Kind::FailAfterLimit, refused}, 1,
         "audio device nullA.monitor did not start within 3 s; set [audio] device = \"default\": format refused"},
        {"a sound-server source refusing at once", "nullA.monitor", FakeBuild{FakeBuild::Kind::Fail, refused}, 1,
         "failed to build audio input stream: format refused"},
        {"the default input, also with its own buffer", "default", FakeBuild{FakeBuild::Kind::Fail, refused}, 2,
         "failed to build audio input stream: format refused"},
    };
    for (const auto& c : cases) {
        // The fake keeps its list of builds across the cases, so each case counts from where the
        // previous one ended.
        const auto before = fake_.builds().size();
        for (int i = 0; i < c.tries; ++i) fake_.script_build(c.device, c.build);
        auto h = start(c.device);
        ASSERT_FALSE(h) << c.what;
        EXPECT_EQ(h.error().full_text(), c.error) << c.what;
        EXPECT_EQ(fake_.builds().size() - before, static_cast<std::size_t>(c.tries)) << c.what;
    }
}

TEST_F(Capture, TheDefaultInputRetriesWithTheDevicesOwnBuffer) {
    // Fails the build with a fixed buffer, so the second try, with the device's default buffer,
    // can succeed.
    fake_.script_build("default", FakeBuild{FakeBuild::Kind::FailFixedBuffer, {HostErrorKind::Unsupported, "no 800"}});
    auto h = start("default");
    ASSERT_TRUE(h) << h.error().full_text();
    const auto builds = fake_.builds();
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0].config.buffer, BufferSize::fixed(800));
    EXPECT_EQ(builds[1].config.buffer, BufferSize::device_default());
    EXPECT_TRUE(logs_.contains("DEBUG parloxd::audio: opening the default input with a fixed buffer of 800 frames "
                               "failed (no 800), retrying with the device's default buffer"))
        << logs_.joined_messages();
    ASSERT_TRUE(stop(*h));
}

TEST_F(Capture, ABuildOnADeadCachedConnectionReconnectsOnce) {
    // Needed for the case at hand: the connection must be cached before the capture starts, or
    // there would be no stale one to fail on.
    ASSERT_TRUE(devices_->resolve_input_device("nullA.monitor", true));  // start-up cached the connection
    // It still lists, but the stream finds it gone.
    fake_.script_build("nullA.monitor", FakeBuild{FakeBuild::Kind::Fail, {HostErrorKind::Disconnected, "Broken pipe"}});
    auto h = start("nullA.monitor");
    ASSERT_TRUE(h) << h.error().full_text();
    EXPECT_TRUE(logs_.contains("DEBUG parloxd::audio: opening input on the cached PulseAudio connection failed (failed "
                               "to build audio input stream: Broken pipe), reconnecting"))
        << logs_.joined_messages();
    // One connection from the start-up lookup and one from the reconnect. A third would mean that
    // it retried more than once.
    EXPECT_EQ(fake_.connect_attempts(), 2);
    fake_.push("nullA.monitor", sample_ramp(4, 1));
    auto samples = stop(*h);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, sample_ramp(4, 1));
}

TEST_F(Capture, ADeviceWithoutNativeSixteenKilohertzWarnsAndStarts) {
    FakeDevice odd;
    odd.name = "hw:3,0";
    // Exactly two channels at 44100 to 48000 Hz, so neither mono nor 16000 Hz is covered. That
    // leads to a warning, not a refusal, and the stream still starts.
    odd.configs = {SupportedConfig{2, 2, 44100, 48000, SampleFormat::I16}};
    fake_.add_alsa(odd);
    auto h = start("hw:3,0");
    ASSERT_TRUE(h) << h.error().full_text();
    EXPECT_TRUE(logs_.contains("WARN parloxd::audio: audio input device hw:3,0 may not natively support 16000 Hz mono "
                               "16-bit input; the audio layer will attempt the conversion"));
    ASSERT_TRUE(stop(*h));
}

TEST_F(Capture, ATrackCaptureRefusesAMissingDevice) {
    // An unknown name is refused with a list of the valid ones instead of falling back to the
    // default input.
    auto h = start_track("USB headset");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(),
              "audio device \"USB headset\" not found. Valid names: nullA.monitor (or an ALSA PCM name from "
              "`arecord -L`)");
    // The name is checked before any stream is opened, so the host has seen no build.
    EXPECT_EQ(fake_.builds().size(), 0u);
}

}  // namespace
}  // namespace parlox::audio
