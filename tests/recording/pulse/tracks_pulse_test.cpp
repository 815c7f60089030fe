// A recording's two tracks written from a real pulseaudio: the microphone
// from nullA's monitor, the system audio from the default sink's monitor,
// following it when the default sink changes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.hpp"
#include "audio/wav.hpp"
#include "pulse_main.hpp"
#include "recording/store.hpp"
#include "recording/track_end.hpp"
#include "recording/tracks.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/track_stop.hpp"
#include "support/wav_file.hpp"

namespace parlox::recording {
namespace {

using namespace std::chrono_literals;
using parlox::testing::ChildProcess;
using parlox::testing::LogCapture;
using parlox::testing::PulseServer;
using parlox::testing::TempDir;
using Samples = std::vector<std::int16_t>;

#if defined(PARLOX_MIC_PHRASE) && defined(PARLOX_SYSTEM_PHRASE)
#define REQUIRE_PHRASES()
#else
#define REQUIRE_PHRASES() GTEST_SKIP() << "no phrases: espeak-ng and sox are needed at build time"
#define PARLOX_MIC_PHRASE ""
#define PARLOX_SYSTEM_PHRASE ""
#endif

double seconds(std::size_t samples) { return static_cast<double>(samples) / 16000.0; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Samples read_track(const std::filesystem::path& path) {
    auto samples = parlox::testing::read_wav_file(path);
    EXPECT_TRUE(samples) << samples.error().full_text();
    return samples ? *samples : Samples{};
}

using parlox::testing::loud_span;

double wav_seconds(const std::string& path) { return seconds((std::filesystem::file_size(path) - 44) / 2); }

// One recording into a temporary folder, on the test process's server.
class PulseTracks : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = parlox::testing::test_pulse_server();
        if (!server_) GTEST_SKIP() << "pulseaudio did not start (packages pulseaudio, pulseaudio-utils)";
        ASSERT_TRUE(server_->pactl({"set-default-sink", "nullB"}));
        std::filesystem::create_directories(dir_ / "audio");
        // A null sink that plays nothing renders nothing, and its monitor
        // gives no audio at all: each sink plays silence all along.
        auto silence = audio::encode_wav(Samples(16000 * 60, 0));
        ASSERT_TRUE(silence);
        parlox::testing::write_file(dir_ / "silence.wav", std::string(silence->begin(), silence->end()));
    }
    void TearDown() override {
        group_.abort_all();
        players_.clear();
        if (nullc_) server_->pactl({"unload-module", *nullc_});
        if (server_) server_->pactl({"set-default-sink", "nullB"});
    }

    void keep_running(const std::string& sink) {
        players_.push_back(server_->play(dir_ / "silence.wav", sink));
        ASSERT_TRUE(server_->wait_until_running(sink)) << server_->log();
        // The first client of a null sink's monitor may get its audio up to
        // 2 s late; a recording's tracks should not start with that.
        auto warm = rt_.block_on(audio::start_track_capture(rt_.blocking(), sink + ".monitor", devices_));
        ASSERT_TRUE(warm) << warm.error().full_text();
        auto chunks = warm->take_audio();
        const auto chunk = chunks->recv_for(10000ms);
        EXPECT_TRUE(chunk) << "no audio from " << sink << ".monitor";
        rt_.block_on(warm->stop(rt_.blocking()));
    }
    void add_nullc() {
        nullc_ = server_->load_module("module-null-sink", {"sink_name=nullC"});
        ASSERT_TRUE(nullc_) << server_->log();
    }
    // Plays `wav` into `sink` to its end.
    void play(const std::string& wav, const std::string& sink) {
        auto player = server_->play(wav, sink);
        EXPECT_TRUE(player->wait(20s)) << "paplay did not end";
    }

    Result<OpenedTracks> open(SystemSource system) {
        activity_ = std::make_shared<SystemActivity>(Clock::now());
        started_ = activity_->start;
        MicMonitorSettings settings;
        settings.activity = activity_;
        TrackRuntime trt{group_, rt_.blocking(), devices_};
        auto opening = open_tracks(trt, dir_.path(), "nullA.monitor", std::move(system), config::VadKind::Earshot,
                                   std::move(settings));
        return rt_.block_on(std::move(opening));
    }
    // A capture delivers until its stop has ended (the period in flight).
    std::vector<TrackEnd> stop(OpenedTracks& opened) {
        stopping_ = Clock::now();
        auto ends = parlox::testing::stop_tracks(rt_, opened);
        stopped_ = Clock::now();
        return ends;
    }
    // A track holds the wall-clock time from the start to its stop, give or
    // take 0.2 s (0.5 s short: a track begins with its stream's first audio,
    // which a busy machine opens late; a stream running behind still hands
    // its backlog over at the stop).
    // The captures stop one after the other and a busy machine may take its
    // time over that, so "its stop" is anywhere between the first stop's
    // call and the last stop's end.
    void expect_wall_clock_length(const Samples& track, const char* what) const {
        EXPECT_GT(seconds(track.size()), seconds(stopping_ - started_) - 0.5) << what;
        EXPECT_LT(seconds(track.size()), seconds(stopped_ - started_) + 0.2) << what;
    }
    double stop_took() const { return seconds(stopped_ - stopping_); }

    LogCapture logs_{"info"};
    PulseServer* server_ = nullptr;
    TempDir dir_;
    runtime::Runtime rt_{{.own_thread = true}};
    runtime::TaskGroup group_{rt_.executor(), "recording"};
    std::vector<std::unique_ptr<ChildProcess>> players_;
    std::optional<std::string> nullc_;
    std::shared_ptr<SystemActivity> activity_;
    std::shared_ptr<audio::AudioDevices> devices_ =
        std::make_shared<audio::AudioDevices>(audio::system_host_factories());
    Clock::time_point started_, stopping_, stopped_;
};

TEST_F(PulseTracks, TwoPlayableTracksHoldEachPhraseWhereItPlayedOnWallClockTime) {
    REQUIRE_PHRASES();
    keep_running("nullA");
    keep_running("nullB");
    auto opened = open(SystemSource::device("nullB.monitor", true));
    ASSERT_TRUE(opened) << opened.error().full_text();
    ASSERT_EQ(opened->tracks.size(), 2u);
    play(PARLOX_MIC_PHRASE, "nullA");
    play(PARLOX_SYSTEM_PHRASE, "nullB");
    auto ends = stop(*opened);

    const Samples mic = read_track(track_file_path(dir_.path(), TrackChannel::Mic));
    const Samples system = read_track(track_file_path(dir_.path(), TrackChannel::System));
    expect_wall_clock_length(mic, "mic");
    expect_wall_clock_length(system, "system");
    EXPECT_NEAR(seconds(mic.size()), seconds(system.size()), 0.2 + stop_took());
    const auto mic_loud = loud_span(mic);
    const auto system_loud = loud_span(system);
    ASSERT_TRUE(mic_loud && system_loud) << "no phrase heard";
    EXPECT_NEAR(mic_loud->to - mic_loud->from, wav_seconds(PARLOX_MIC_PHRASE), 0.5);
    EXPECT_NEAR(system_loud->to - system_loud->from, wav_seconds(PARLOX_SYSTEM_PHRASE), 0.5);
    EXPECT_LE(mic_loud->to, system_loud->from + 0.15) << "the system phrase played after the mic's";

    RecordingMeta meta;
    meta.id = "pulse";
    meta.tracks = opened->tracks;
    track_end_summary(meta, started_, ends);
    for (const TrackMeta& t : meta.tracks) {
        EXPECT_EQ(t.samples, t.kind == TrackChannel::Mic ? mic.size() : system.size());
        EXPECT_GE(t.offset_ms, 0);
        EXPECT_LT(t.offset_ms, 1000);
        ASSERT_TRUE(t.quality) << wire_name(t.kind);
        EXPECT_EQ(t.quality->vad, "earshot");
    }
    // The microphone's level counts only while the far end was quiet, and
    // only after 10 s of such speech; the system phrase's is there.
    EXPECT_FALSE(meta.tracks[0].quality->speech_dbfs);
    EXPECT_TRUE(meta.tracks[1].quality->speech_dbfs);
    for (const TrackMeta& t : meta.tracks) {
        EXPECT_GT(t.quality->speech_share, 0.1f) << wire_name(t.kind);
    }
    EXPECT_TRUE(meta.errors.empty()) << meta.errors.front();
}

TEST_F(PulseTracks, TheSystemTrackFollowsANewDefaultSinkAndKeepsTime) {
    REQUIRE_PHRASES();
    add_nullc();
    for (const char* sink : {"nullA", "nullB", "nullC"}) keep_running(sink);
    auto opened = open(SystemSource::device("nullB.monitor", true));
    ASSERT_TRUE(opened) << opened.error().full_text();
    play(PARLOX_SYSTEM_PHRASE, "nullB");
    ASSERT_TRUE(server_->pactl({"set-default-sink", "nullC"}));
    EXPECT_TRUE(logs_.wait_for("the default output changed: recording the system audio from nullC.monitor instead "
                               "of nullB.monitor",
                               10s))
        << logs_.joined_messages();
    play(PARLOX_SYSTEM_PHRASE, "nullC");
    stop(*opened);

    const Samples mic = read_track(track_file_path(dir_.path(), TrackChannel::Mic));
    const Samples system = read_track(track_file_path(dir_.path(), TrackChannel::System));
    EXPECT_NEAR(seconds(system.size()), seconds(mic.size()), 0.2 + stop_took());
    expect_wall_clock_length(mic, "mic");
    const auto loud = loud_span(system);
    ASSERT_TRUE(loud);
    // Both phrases, the first from nullB and the second from nullC.
    EXPECT_GT(loud->to - loud->from, 2 * wav_seconds(PARLOX_SYSTEM_PHRASE) - 0.5);
    EXPECT_FALSE(loud_span(mic)) << "nothing played into the microphone";
}

TEST_F(PulseTracks, ANamedSystemDeviceStaysWhenTheDefaultSinkChanges) {
    REQUIRE_PHRASES();
    add_nullc();
    for (const char* sink : {"nullA", "nullB", "nullC"}) keep_running(sink);
    // The server itself moves a stream that was opened on the default
    // device when the default changes, so the named device is another one.
    ASSERT_TRUE(server_->pactl({"set-default-sink", "nullC"}));
    auto opened = open(SystemSource::device("nullB.monitor", false));
    ASSERT_TRUE(opened) << opened.error().full_text();
    ASSERT_TRUE(server_->pactl({"set-default-sink", "nullA"}));
    // Longer than the 2-s check a following capture would make.
    play(PARLOX_SYSTEM_PHRASE, "nullB");
    stop(*opened);
    EXPECT_FALSE(logs_.contains("the default output changed")) << logs_.joined_messages();
    EXPECT_FALSE(logs_.contains("reopening the system audio"));
    const Samples system = read_track(track_file_path(dir_.path(), TrackChannel::System));
    const auto loud = loud_span(system);
    ASSERT_TRUE(loud) << "the phrase played into nullB is on the track";
    EXPECT_NEAR(loud->to - loud->from, wav_seconds(PARLOX_SYSTEM_PHRASE), 0.5);
}

}  // namespace
}  // namespace parlox::recording
