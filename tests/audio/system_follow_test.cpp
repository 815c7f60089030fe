// A capture's keeper on the fake hosts: the system-audio track following the
// default output, and any capture opening a broken stream again. The keeper
// is driven tick by tick on a manual clock, the streams are fed periods with
// chosen instants, so silence and timing are exact to the sample.
#include "audio/system_follow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeBuild;
using parlox::testing::FakeDevice;
using parlox::testing::LogCapture;
using Samples = std::vector<std::int16_t>;

constexpr std::int16_t kA = 100;  // what A plays
constexpr std::int16_t kB = 200;  // what B plays
constexpr std::size_t kPeriod = 1600;

// A run of equal samples: what the track holds between two changes.
struct Stretch {
    std::int16_t value;
    std::size_t samples;
    bool operator==(const Stretch&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stretch& r) { return os << "{" << r.value << " x " << r.samples << "}"; }

std::vector<Stretch> runs_of(const std::vector<AudioChunk>& chunks) {
    std::vector<Stretch> out;
    for (const auto& c : chunks) {
        for (const auto s : c) {
            if (!out.empty() && out.back().value == s) {
                ++out.back().samples;
            } else {
                out.push_back({s, 1});
            }
        }
    }
    return out;
}

// A capture's keeper on the fake hosts, ticked by hand: the system track
// (following the default output) or a microphone on source A.
class KeptCapture : public ::testing::Test {
protected:
    explicit KeptCapture(bool follow) {
        for (const std::string sink : {"A", "B"}) {
            fake_.add_sink(sink);
            FakeDevice monitor;
            monitor.name = sink + ".monitor";
            fake_.add_source(monitor);
        }
        fake_.set_default_sink("A");
        request_.device = "A.monitor";
        request_.recording = true;
        request_.devices = devices_;
        request_.follow_default_output = follow;
        request_.track_name = std::string(follow ? kSystemTrackName : kMicTrackName);
        auto [tx, rx] = runtime::make_unbounded_channel<AudioChunk>();
        rx_ = std::move(rx);
        cx_.emplace(CaptureContext{request_, tx, std::nullopt, std::make_shared<StreamCounters>(),
                                   std::make_shared<CaptureClock>(now_)});
        auto opened = open_input_stream(*cx_, "A.monitor");
        EXPECT_TRUE(opened) << opened.error().full_text();
        if (opened) stream_ = std::move(*opened);
        keeper_.emplace(*cx_, stream_, "A.monitor", [this] { return now_; },
                          [this](const CaptureGap& g) { gaps_.push_back(g); });
        t0_ = now_;
    }

    // `periods` periods of `value` into `device`, the first arriving at
    // `first` and the rest every 100 ms.
    void play(const std::string& device, std::int16_t value, std::size_t periods, Clock::time_point first) {
        for (std::size_t i = 0; i < periods; ++i) {
            fake_.push(device, Samples(kPeriod, value), first + i * 100ms);
        }
    }
    // The next default-output check.
    void check() {
        now_ += kFollowCheckInterval;
        keeper_->tick();
    }
    // Capture-thread ticks until `until`.
    void tick_until(Clock::time_point until) {
        while (now_ + kCaptureTick <= until) {
            now_ += kCaptureTick;
            keeper_->tick();
        }
    }
    long builds_of(const std::string& device) const {
        const auto b = fake_.builds();
        return std::count_if(b.begin(), b.end(), [&](const auto& r) { return r.device == device; });
    }
    std::vector<AudioChunk> received() {
        std::vector<AudioChunk> out;
        while (auto c = rx_.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    LogCapture logs_{"debug"};
    FakeAudio fake_;
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
    Clock::time_point t0_;
    std::shared_ptr<AudioDevices> devices_ = fake_.devices([this] { return now_; });
    CaptureRequest request_;
    runtime::Receiver<AudioChunk> rx_;
    std::optional<CaptureContext> cx_;
    OpenedStream stream_;
    std::optional<StreamKeeper> keeper_;
    std::vector<CaptureGap> gaps_;
};

class Following : public KeptCapture {
protected:
    Following() : KeptCapture(true) {}
};
class Reopening : public KeptCapture {
protected:
    Reopening() : KeptCapture(false) {}
};

TEST_F(Following, ASwitchOfTheDefaultOutputInsertsTheGapTheHoldMeasured) {
    // A's second of audio, its last period arriving at t0 + 1 s.
    play("A.monitor", kA, 10, t0_ + 100ms);
    fake_.set_default_sink("B");
    check();
    EXPECT_TRUE(logs_.contains(
        " INFO parloxd::audio: the default output changed: recording the system audio from B.monitor instead of "
        "A.monitor"))
        << logs_.joined_messages();
    EXPECT_EQ(fake_.live_streams("A.monitor"), 0u);
    EXPECT_EQ(fake_.live_streams("B.monitor"), 1u);
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 16000}}));

    // B starts 1.3 s and half a sample after A ended: 20800.5 samples, taken
    // away from zero. One late period does not move the measured start.
    const auto b_start = t0_ + 2300ms + 31250ns;
    for (std::size_t i = 1; i <= 6; ++i) {
        const auto late = i == 3 ? 40ms : 0ms;
        fake_.push("B.monitor", Samples(kPeriod, kB), b_start + i * 100ms + late);
        if (i < 6) {
            EXPECT_TRUE(received().empty()) << "B's audio is held until 9600 samples measured its start";
        }
    }
    EXPECT_TRUE(received().empty()) << "the silence goes out at the next tick";
    keeper_->tick();
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{0, 20801}, {kB, 9600}}));
    // A's second, the gap and B's 0.6 s: the 2.90003125 s from A's start to
    // B's last period, to the sample.
    EXPECT_EQ(16000 + 20801 + 9600, (2'900'031'250 + 31'250) / 62'500);
}

TEST_F(Following, ANewStreamThatStartedBeforeTheOldAudioEndedInsertsNothing) {
    play("A.monitor", kA, 10, t0_ + 100ms);
    fake_.set_default_sink("B");
    check();
    // B's audio began at t0 + 0.9 s by its periods, before A's ended.
    play("B.monitor", kB, 6, t0_ + 1000ms);
    // Released at the sixth period, without waiting for a tick.
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 16000}, {kB, 9600}}));
}

TEST_F(Following, AnUnreadableDefaultOutputWarnsOnceAndKeepsTheSource) {
    fake_.set_default_sink(std::nullopt);
    for (int i = 0; i < 3; ++i) check();
    EXPECT_EQ(logs_.count(" WARN parloxd::audio: could not read the default output: the PulseAudio server reports no "
                          "default output device; the system audio keeps its source until it can"),
              1u)
        << logs_.joined_messages();
    EXPECT_EQ(logs_.count("DEBUG parloxd::audio: could not read the default output: "), 2u);
    EXPECT_EQ(fake_.push("A.monitor", Samples(kPeriod, kA), now_), 1u) << "A still records";

    fake_.set_default_sink("A");
    check();
    EXPECT_TRUE(logs_.contains(" INFO parloxd::audio: the default output can be read again (A.monitor), after 6 s"))
        << logs_.joined_messages();
    EXPECT_EQ(fake_.builds().size(), 1u) << "no reopen for the same source";
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 1600}}));
}

TEST_F(Following, AReopenFailingForMinutesRetriesEveryTwoSecondsAndFillsTheWholeOutage) {
    play("A.monitor", kA, 10, t0_ + 100ms);
    const std::size_t failures = 90;  // three minutes of checks
    for (std::size_t i = 0; i < failures; ++i) fake_.script_build("B.monitor", FakeBuild{FakeBuild::Kind::Fail});
    fake_.set_default_sink("B");
    const auto attempts = [&] {
        const auto b = fake_.builds();
        return std::count_if(b.begin(), b.end(), [](const auto& r) { return r.device == "B.monitor"; });
    };
    for (std::size_t i = 1; i <= failures; ++i) {
        check();
        ASSERT_EQ(attempts(), static_cast<long>(i)) << "one attempt per check";
    }
    // Failures at 2 s … 180 s: warned at 2, 62 and 122 s.
    EXPECT_EQ(logs_.count(" WARN parloxd::audio: could not record the system audio from B.monitor: failed to build "
                          "audio input stream: the fake device refused; retrying every 2 s"),
              3u)
        << logs_.joined_messages();
    EXPECT_EQ(logs_.count("DEBUG parloxd::audio: could not record the system audio from B.monitor: "), failures - 3);
    EXPECT_EQ(logs_.count(" INFO parloxd::audio: the default output changed"), 1u);

    check();  // 182 s: the build starts
    EXPECT_TRUE(logs_.contains(" INFO parloxd::audio: recording the system audio from B.monitor again, after 180 s"))
        << logs_.joined_messages();
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 16000}}));

    // B's audio from 182.1 s: 181.1 s of silence after A's end at t0 + 1 s.
    const auto b_start = now_ + 100ms;
    play("B.monitor", kB, 6, b_start + 100ms);
    const std::uint64_t gap = 181 * 16000 + 1600;
    std::uint64_t silence = 0;
    std::size_t ticks = 0;
    std::vector<AudioChunk> after;
    while (ticks < 100) {
        keeper_->tick();
        ++ticks;
        auto got = received();
        std::size_t blocks = 0;
        for (auto& c : got) {
            if (c.front() == 0) {
                ++blocks;
                silence += c.size();
                EXPECT_TRUE(c.size() == kSilenceBlock || silence == gap) << "blocks of 16000 samples";
            }
            after.push_back(std::move(c));
        }
        EXPECT_LE(blocks, kSilenceBlocksPerTick);
        if (!after.empty() && after.back().front() == kB) break;
    }
    EXPECT_EQ(silence, gap);
    EXPECT_EQ(ticks, (gap + 10 * 16000 - 1) / (10 * 16000)) << "ten blocks a tick";
    EXPECT_EQ(runs_of(after), (std::vector<Stretch>{{0, gap}, {kB, 9600}}));
}

// A sound server that restarts drops every connection: the track opens its
// source again on a new one at once, not after the minute that limits forced
// reconnections of a connection that still answers.
TEST_F(Following, AStreamErrorOnADroppedConnectionReopensAtOnce) {
    const HostError lost{HostErrorKind::Disconnected, "Connection terminated"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tick_until(now_ + 10s);
        fake_.fail_stream("A.monitor", lost);
        fake_.drop_connections();
        const auto builds = builds_of("A.monitor");
        tick_until(now_ + kCaptureTick);
        EXPECT_EQ(builds_of("A.monitor"), builds + 1) << "at the next tick";
        EXPECT_EQ(fake_.live_streams("A.monitor"), 1u);
        EXPECT_EQ(fake_.push("A.monitor", Samples(kPeriod, kA), now_), 1u);
    }
    EXPECT_EQ(logs_.count(" INFO parloxd::audio: reopening the system audio from A.monitor"), 2u)
        << logs_.joined_messages();
    EXPECT_TRUE(gaps_.empty()) << "a blip is filled without a word";
}

// Without a dropped connection a stream error forces one reconnection when
// the server reports no default output, and the next only a minute later.
TEST_F(Following, TheForcedReconnectOfAnAnsweringServerWaitsAMinute) {
    const HostError failed{HostErrorKind::Other, "stream ended"};
    fake_.set_default_sink(std::nullopt);
    fake_.fail_stream("A.monitor", failed);
    const int before = fake_.connect_attempts();
    tick_until(now_ + kCaptureTick);
    EXPECT_GE(fake_.connect_attempts(), before + 1) << "the first reconnect is forced at once";
    tick_until(now_ + 10s);
    fake_.fail_stream("A.monitor", failed);
    tick_until(now_ + kCaptureTick);
    const int second = fake_.connect_attempts();
    while (now_ < t0_ + 60s) {
        tick_until(now_ + 1s);
        EXPECT_LE(fake_.connect_attempts(), second + 1) << "no forced reconnect before a minute has passed";
    }
    fake_.set_default_sink("A");
    tick_until(now_ + 4s);
    EXPECT_EQ(fake_.live_streams("A.monitor"), 1u);
    EXPECT_TRUE(logs_.contains(" INFO parloxd::audio: the default output can be read again (A.monitor)"))
        << logs_.joined_messages();
}

// A microphone whose stream breaks is opened again on the same source, at
// once and then every 2 s; the outage becomes silence, and one longer than
// 2 s is reported with its cause.
struct Outage {
    const char* name;
    HostError error;
    bool server_down;  // the sound server is gone meanwhile
    bool device_gone;  // the source is gone meanwhile
    std::chrono::milliseconds length;
    std::optional<std::string> reported;
};
std::ostream& operator<<(std::ostream& os, const Outage& o) { return os << o.name; }

class ReopeningAfter : public Reopening, public ::testing::WithParamInterface<Outage> {};

TEST_P(ReopeningAfter, TheSameSourceComesBackWithTheGapFilled) {
    const Outage& c = GetParam();
    // One second of A, its last period at the failure.
    play("A.monitor", kA, 10, t0_ + 100ms);
    now_ = t0_ + 1000ms;
    fake_.fail_stream("A.monitor", c.error);
    if (c.server_down) fake_.set_server_up(false);
    if (c.device_gone) fake_.remove_device("A.monitor");
    tick_until(now_ + kCaptureTick);
    const auto lost_at = now_;
    EXPECT_EQ(builds_of("A.monitor"), c.length > 0ms ? 1 : 2) << "tried at once";
    if (c.length > 0ms) {
        tick_until(lost_at + c.length);
        EXPECT_EQ(builds_of("A.monitor"), 1) << "nothing to build on while it is gone";
        if (c.server_down) fake_.set_server_up(true);
        if (c.device_gone) {
            FakeDevice back;
            back.name = "A.monitor";
            fake_.add_source(back);
        }
    }
    // Tried at the failure and every 2 s after, never in between.
    const auto back_at = lost_at + (c.length > 0ms ? (c.length / kReopenInterval + 1) * kReopenInterval : 0ms);
    tick_until(back_at - kCaptureTick);
    EXPECT_EQ(fake_.live_streams("A.monitor"), c.length > 0ms ? 0u : 1u);
    tick_until(back_at);
    ASSERT_EQ(fake_.live_streams("A.monitor"), 1u) << logs_.joined_messages();
    EXPECT_EQ(builds_of("A.monitor"), 2);
    // The new stream's audio, 200 ms after its reopen: the gap since A's
    // end is silence to the sample.
    const auto b_start = back_at + 200ms;
    play("A.monitor", kB, 6, b_start + 100ms);
    tick_until(now_ + 10 * kCaptureTick);
    const std::size_t gap = static_cast<std::size_t>((b_start - (t0_ + 1000ms)) / 62'500ns);
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 16000}, {0, gap}, {kB, 9600}}));
    if (c.reported) {
        ASSERT_EQ(gaps_.size(), 1u);
        EXPECT_EQ(gap_text(kMicTrackName, gaps_[0]), *c.reported);
        EXPECT_EQ(gaps_[0].lost_at, lost_at);
        EXPECT_EQ(gaps_[0].back_at, back_at);
    } else {
        EXPECT_TRUE(gaps_.empty());
    }
    EXPECT_EQ(logs_.count(" WARN parloxd::audio: could not record the microphone from A.monitor: "),
              c.length > 0ms ? 1u : 0u)
        << logs_.joined_messages();
}

INSTANTIATE_TEST_SUITE_P(
    Outages, ReopeningAfter,
    ::testing::Values(
        Outage{"a blip", {HostErrorKind::Disconnected, "Connection terminated"}, false, false, 0ms, std::nullopt},
        Outage{"a server that restarts", {HostErrorKind::Disconnected, "Connection terminated"}, true, false, 3000ms,
               "the microphone was lost for 4 s (the sound server restarted)"},
        Outage{"a device unplugged and back", {HostErrorKind::Other, "the ALSA device failed: No such device"}, false,
               true, 3000ms, "the microphone was lost for 4 s (the device failed)"},
        Outage{"a restart within two seconds", {HostErrorKind::Disconnected, "Connection terminated"}, true, false,
               1000ms, std::nullopt}),
    [](const ::testing::TestParamInfo<Outage>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// A stream still lost at the stop is reported up to the stop.
TEST_F(Reopening, AnOutageThatLastsToTheStopIsReportedThere) {
    play("A.monitor", kA, 10, now_ + 100ms);
    now_ += 1000ms;
    fake_.fail_stream("A.monitor", {HostErrorKind::Disconnected, "Connection terminated"});
    fake_.set_server_up(false);
    tick_until(now_ + kCaptureTick);
    const auto lost_at = now_;
    tick_until(lost_at + 5s);
    EXPECT_TRUE(gaps_.empty());
    keeper_->finish();
    ASSERT_EQ(gaps_.size(), 1u);
    EXPECT_TRUE(gaps_[0].until_stop);
    EXPECT_EQ(gaps_[0].lost_at, lost_at);
    EXPECT_EQ(gap_text(kMicTrackName, gaps_[0]), "the microphone was lost for the last 5 s (the sound server did not come back)");
    EXPECT_EQ(runs_of(received()), (std::vector<Stretch>{{kA, 16000}}));
}

TEST(GapText, SaysWhatWasLostHowLongAndWhy) {
    const auto at = Clock::time_point(std::chrono::hours(3));
    struct Case {
        std::string_view what;
        CaptureGap gap;
        std::string text;
    };
    const std::vector<Case> cases = {
        {kMicTrackName, {at, at + 3400ms, true, false}, "the microphone was lost for 3 s (the sound server restarted)"},
        {kSystemTrackName, {at, at + 3500ms, true, false}, "the system audio was lost for 4 s (the sound server restarted)"},
        {kMicTrackName, {at, at + 61s, false, false}, "the microphone was lost for 61 s (the device failed)"},
        {kSystemTrackName, {at, at + 9s, false, true}, "the system audio was lost for the last 9 s (the device did not come back)"},
    };
    for (const Case& c : cases) EXPECT_EQ(gap_text(c.what, c.gap), c.text);
}

TEST(CaptureClock, TheEarliestEstimateGivesTheEndOfTheDeliveredAudio) {
    const auto start = Clock::time_point(std::chrono::hours(5));
    CaptureClock clock(start);
    EXPECT_EQ(clock.take_end(), std::nullopt) << "nothing delivered";
    // Periods of 100 ms whose arrival jitters late; the earliest tells the start.
    clock.record(1600, start + 150ms);
    clock.record(1600, start + 260ms);
    clock.record(1600, start + 400ms);
    EXPECT_EQ(clock.take_end(), start + 50ms + 300ms);
    EXPECT_EQ(clock.take_end(), std::nullopt) << "emptied";
    // Only the last 32 periods count.
    for (int i = 0; i < 40; ++i) clock.record(1600, start + (i == 0 ? 50ms : 200ms + i * 100ms));
    EXPECT_EQ(clock.take_end(), start + 100ms + 4000ms);
}

// The real capture thread: a switch while it runs, and a stop while the new
// stream still holds its audio.
TEST(FollowingCapture, TheCaptureThreadSwitchesAndReleasesHeldAudioAtTheStop) {
    LogCapture logs("debug");
    FakeAudio fake;
    for (const std::string sink : {"A", "B"}) {
        fake.add_sink(sink);
        FakeDevice monitor;
        monitor.name = sink + ".monitor";
        fake.add_source(monitor);
    }
    fake.set_default_sink("A");
    runtime::Runtime rt;
    auto h = rt.block_on(start_system_capture(rt.blocking(), "A.monitor", fake.devices()));
    ASSERT_TRUE(h) << h.error().full_text();
    auto rx = h->take_audio();
    for (int i = 0; i < 5; ++i) fake.push("A.monitor", Samples(kPeriod, kA));
    fake.set_default_sink("B");
    ASSERT_TRUE(logs.wait_for("recording the system audio from B.monitor instead of A.monitor", 10s))
        << logs.joined_messages();
    const auto deadline = Clock::now() + 10s;
    while (fake.live_streams("B.monitor") == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3; ++i) fake.push("B.monitor", Samples(kPeriod, kB));
    auto rest = rt.block_on(h->stop(rt.blocking()));
    ASSERT_TRUE(rest) << rest.error().full_text();
    std::vector<AudioChunk> chunks;
    while (auto c = rx->recv_for(1s)) chunks.push_back(std::move(*c));
    const auto runs = runs_of(chunks);
    ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
    EXPECT_EQ(runs[0], (Stretch{kA, 5 * kPeriod}));
    EXPECT_EQ(runs[1].value, 0);
    EXPECT_GT(runs[1].samples, 0u) << "the time between the two streams";
    EXPECT_EQ(runs[2], (Stretch{kB, 3 * kPeriod})) << "held audio is not lost at the stop";
}

}  // namespace
}  // namespace parlox::audio
