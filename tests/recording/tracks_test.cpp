// Opening a recording's tracks on the fake hosts: which tracks open, what
// the record and the system activity say when the system side is missing,
// and both files written from what the captures delivered.
#include "recording/tracks.hpp"

#include <gtest/gtest.h>

#include "recording/store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/temp_dir.hpp"
#include "support/track_stop.hpp"
#include "support/wav_file.hpp"

namespace parlox::recording {
namespace {

using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeDevice;
using parlox::testing::TempDir;
using Samples = std::vector<std::int16_t>;

// Fake hosts with two sinks, nullA and nullB, each with a ".monitor" source, and a temporary
// recording folder. Members are destroyed from the bottom up, so group_ goes before rt_, whose
// executor it was built on, and both go before the fake devices and the folder; keep that order
// when adding fields.
class OpenTracks : public ::testing::Test {
protected:
    OpenTracks() {
        for (const std::string name : {"nullA", "nullB"}) {
            fake_.add_sink(name);
            FakeDevice monitor;
            monitor.name = name + ".monitor";
            fake_.add_source(monitor);
        }
        fake_.set_default_sink("nullB");
        // Track files are named relative to the recording folder, as in "audio/mic.wav", so the
        // folder has to hold an audio directory before anything is opened.
        std::filesystem::create_directories(dir_ / "audio");
    }
    // Runs before any member is destroyed, so tasks left behind by a test that returned early at
    // an ASSERT are aborted while the runtime and the devices still exist.
    ~OpenTracks() override { group_.abort_all(); }

    // Blocks the test thread until the opening has finished. trt is a local that stays in place
    // through block_on, and activity_ is shared with the settings, so a test reads the same object
    // that the tracks update.
    Result<OpenedTracks> open(SystemSource system, std::string mic = "nullA.monitor") {
        MicMonitorSettings settings;
        settings.activity = activity_;
        TrackRuntime trt{group_, rt_.blocking(), fake_.devices()};
        auto opening = open_tracks(trt, dir_.path(), std::move(mic), std::move(system), config::VadKind::Rms,
                                   std::move(settings));
        return rt_.block_on(std::move(opening));
    }
    std::vector<TrackEnd> stop(OpenedTracks& opened) { return parlox::testing::stop_tracks(rt_, opened); }

    FakeAudio fake_;
    TempDir dir_;
    runtime::Runtime rt_{{.own_thread = true}};
    runtime::TaskGroup group_{rt_.executor(), "recording"};
    std::shared_ptr<SystemActivity> activity_ = std::make_shared<SystemActivity>(Clock::now());
};

TEST_F(OpenTracks, WithoutASystemTrackTheMicrophoneRecordsAloneAndSaysWhy) {
    // The cause hangs below the wrapping error, and the expected note is both messages joined by
    // ": ", outermost first.
    Error lookup("the PulseAudio server reports no default output device");
    Error wrapped("cannot find the system audio");
    wrapped.with_cause(lookup);
    const struct {
        const char* name;
        SystemSource source;
        std::optional<std::string> note;
    } cases[] = {
        {"off", SystemSource::off(), std::nullopt},
        {"lookup failed", SystemSource::failed(wrapped),
         "cannot find the system audio: the PulseAudio server reports no default output device"},
        {"device missing", SystemSource::device("nullC.monitor", false),
         "audio device \"nullC.monitor\" not found. Valid names: nullA.monitor, nullB.monitor (or an ALSA PCM name "
         "from `arecord -L`)"},
    };
    for (const auto& c : cases) {
        // A fresh activity for each case: the first case leaves heard true, which would otherwise
        // make the check pass for the cases after it.
        activity_ = std::make_shared<SystemActivity>(Clock::now());
        auto opened = open(c.source);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().full_text();
        EXPECT_EQ(opened->system_note, c.note) << c.name;
        // With no system track, heard is already true straight after opening; with both tracks it
        // starts out false.
        EXPECT_TRUE(activity_->heard) << c.name << ": the microphone never calls it silent";
        ASSERT_EQ(opened->tracks.size(), 1u) << c.name;
        // The whole struct is compared, so fields not set here have to keep their default values
        // in the opened track as well.
        TrackMeta mic;
        mic.kind = TrackChannel::Mic;
        mic.file = "audio/mic.wav";
        mic.device = "nullA.monitor";
        EXPECT_EQ(opened->tracks[0], mic) << c.name;
        ASSERT_EQ(opened->captures.size(), 1u);
        EXPECT_FALSE(*opened->captures[0].ended_early);
        stop(*opened);
    }
}

TEST_F(OpenTracks, AMicrophoneThatDoesNotStartFailsTheWholeOpening) {
    // The system device exists here, so the missing microphone alone has to fail the call, and it
    // must leave neither a system stream nor a microphone file behind.
    auto opened = open(SystemSource::device("nullB.monitor", true), "nullZ");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full_text(),
              "failed to open the microphone (nullZ): audio device \"nullZ\" not found. Valid names: nullA.monitor, "
              "nullB.monitor (or an ALSA PCM name from `arecord -L`)");
    EXPECT_EQ(fake_.live_streams("nullB.monitor"), 0u) << "the system side is not opened";
    EXPECT_FALSE(std::filesystem::exists(track_file_path(dir_.path(), TrackChannel::Mic)));
}

TEST_F(OpenTracks, BothTracksAreWrittenFromTheirCaptures) {
    auto opened = open(SystemSource::device("nullB.monitor", true));
    ASSERT_TRUE(opened) << opened.error().full_text();
    ASSERT_EQ(opened->tracks.size(), 2u);
    EXPECT_EQ(opened->tracks[1].file, "audio/system.wav");
    EXPECT_EQ(opened->tracks[1].device, "nullB.monitor");
    EXPECT_FALSE(opened->system_note);
    EXPECT_FALSE(activity_->heard);
    // Ten blocks of 1600 samples make the 16,000 expected in each file. The constant values 11 and
    // 22 differ, so swapped or mixed tracks would show up in the comparison.
    for (int i = 0; i < 10; ++i) {
        fake_.push("nullA.monitor", Samples(1600, 11));
        fake_.push("nullB.monitor", Samples(1600, 22));
    }
    // The files are read only after the stop has delivered each track's outcome. The ends come in
    // the order of the tracks: microphone at 0, system at 1.
    auto ends = stop(*opened);
    ASSERT_EQ(ends.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(ends[i].outcome) << ends[i].outcome.error().full_text();
        EXPECT_EQ(ends[i].outcome->samples, 16'000u);
        const auto path = track_file_path(dir_.path(), i == 0 ? TrackChannel::Mic : TrackChannel::System);
        auto samples = parlox::testing::read_wav_file(path);
        ASSERT_TRUE(samples) << samples.error().full_text();
        EXPECT_EQ(*samples, Samples(16'000, i == 0 ? 11 : 22));
    }
    EXPECT_TRUE(activity_->heard) << "the system writer heard its track";
}

}  // namespace
}  // namespace parlox::recording
