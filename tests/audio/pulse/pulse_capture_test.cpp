// Device choice and capture against a real pulseaudio with null sinks, through
// both the sound-server host and ALSA's `default`.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "pulse_main.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/eventually.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::PulseServer;
using parlox::testing::test_pulse_server;
using Samples = std::vector<std::int16_t>;
using parlox::testing::loudest_tenth;
using parlox::testing::rms;

std::shared_ptr<AudioDevices> real_devices() { return std::make_shared<AudioDevices>(system_host_factories()); }

// What a capture delivered while a sound played, as it arrived.
struct Recording {
    Samples samples;
    std::size_t expected = 0;  // samples in the sound
    double rate = 0;           // samples per second between the first chunk and the last
};

// Captures `device` while `wav` (16 kHz mono, starting with a second of
// silence) plays into nullA, until all of it has arrived. An idle null sink
// renders nothing, so the capture starts once the sink runs; the first client
// of a null sink's monitor may get its audio up to 2 s late, so the rate is
// measured between arrivals rather than against the player's clock.
Recording capture_sound(const std::string& device, PulseServer& server, const std::string& wav) {
    Recording rec;
    rec.expected = (std::filesystem::file_size(wav) - 44) / 2;
    // ALSA's `default` records the server's default source, which another
    // test's default sink may have moved.
    EXPECT_TRUE(server.pactl({"set-default-source", "nullA.monitor"}));
    runtime::Runtime rt;
    auto player = server.play(wav);
    EXPECT_TRUE(server.wait_until_running("nullA")) << server.log();
    auto h = rt.block_on(start_capture(rt.blocking(), device, std::nullopt, real_devices()));
    EXPECT_TRUE(h) << h.error().full_text();
    if (!h) return rec;
    auto rx = h->take_audio();
    std::optional<Clock::time_point> first;
    std::size_t first_size = 0;
    Clock::time_point last;
    const auto deadline = Clock::now() + 12s;
    while (rec.samples.size() < rec.expected && Clock::now() < deadline) {
        auto chunk = rx->recv_for(500ms);
        if (!chunk) continue;
        last = Clock::now();
        if (!first) {
            first = last;
            first_size = chunk->size();
        }
        rec.samples.insert(rec.samples.end(), chunk->begin(), chunk->end());
    }
    if (first && last > *first) {
        rec.rate = double(rec.samples.size() - first_size) / std::chrono::duration<double>(last - *first).count();
    }
    auto rest = rt.block_on(h->stop(rt.blocking()));
    EXPECT_TRUE(rest && rest->empty()) << "the receiver was taken";
    player->wait(5s);
    return rec;
}

TEST(PulseDevices, ASourceIsFoundByItsDescription) {
    REQUIRE_SERVER();
    auto spec = real_devices()->resolve_input_device("Monitor of FakeMic", true);
    ASSERT_TRUE(spec) << spec.error().full_text();
    EXPECT_EQ(spec->source.display(), "PulseAudio source nullA.monitor");
    EXPECT_EQ(spec->device->display_name(), "Monitor of FakeMic");
    std::vector<std::string> names;
    for (const auto& d : real_devices()->list_input_devices("x")) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"nullA.monitor", "nullB.monitor"}));
}

TEST(PulseDevices, TheSystemAudioFollowsTheDefaultSink) {
    REQUIRE_SERVER();
    auto devices = real_devices();
    EXPECT_EQ(devices->system_audio_source(true), "nullA.monitor");
    ASSERT_TRUE(server->pactl({"set-default-sink", "nullB"}));
    EXPECT_EQ(devices->system_audio_source(false), "nullB.monitor");
}

class PulseRecording : public ::testing::TestWithParam<std::string> {};

TEST_P(PulseRecording, RecordsWhatIsPlayedAtSixteenKilohertz) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    ASSERT_TRUE(std::filesystem::exists(PARLOX_SPEECH_FIXTURE));
    const auto rec = capture_sound(GetParam(), *server, PARLOX_SPEECH_FIXTURE);
    ASSERT_GE(rec.samples.size(), rec.expected) << "only part of the sound arrived";
    EXPECT_GT(rec.rate, 16000 * 0.9) << rec.samples.size() << " samples";
    EXPECT_LT(rec.rate, 16000 * 1.1) << rec.samples.size() << " samples";
    // The leading silence, then speech.
    EXPECT_LT(rms(rec.samples, 0, 3200), 30.0);
    EXPECT_GT(loudest_tenth(rec.samples), 500.0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Inputs, PulseRecording, ::testing::Values("default", "nullA.monitor"),
                         [](const auto& info) { return info.param == "default" ? "AlsaDefault" : "NamedSource"; });

TEST(PulseAlsaOutput, PlaysFloatStereoIntoTheDefaultSinkAndStopsWhenDropped) {
    REQUIRE_SERVER();
    ASSERT_TRUE(server->pactl({"set-default-sink", "nullA"}));
    auto alsa = open_alsa_host();
    ASSERT_TRUE(alsa) << alsa.error().message;
    auto out = (*alsa)->default_output_device();
    ASSERT_TRUE(out && *out);
    auto config = (**out)->default_output_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, (StreamConfig{2, 48000, SampleFormat::F32, BufferSize::device_default()}));

    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> wrong_shape{false};
    const Samples heard = server->monitor_while("nullA", [&] {
        auto stream = (**out)->build_output_stream(
            *config,
            [&](OutputPeriod& p) {
                if (p.channels != 2 || p.f32.empty() || !p.i16.empty()) wrong_shape = true;
                for (std::size_t i = 0; i + 1 < p.f32.size(); i += 2) {
                    const double t = double(frames++) / 48000.0;
                    p.f32[i] = p.f32[i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
                }
            },
            nullptr, std::nullopt);
        ASSERT_TRUE(stream) << stream.error().message;
        ASSERT_TRUE((*stream)->play());
        // The device's buffer fills at once; a null sink that was idle may then
        // take up to 2 s before it consumes in step with its clock.
        std::this_thread::sleep_for(250ms);
        const auto filled = frames.load();
        for (int i = 0; i < 80 && frames.load() == filled; ++i) std::this_thread::sleep_for(50ms);
        const auto f0 = frames.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(1500ms);
        const double rate = double(frames.load() - f0) / std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_GT(rate, 48000 * 0.9);
        EXPECT_LT(rate, 48000 * 1.1);
        stream->reset();
        const auto at_drop = frames.load();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(frames.load(), at_drop) << "the callback ran after the stream was dropped";
    });
    EXPECT_FALSE(wrong_shape);
    EXPECT_GT(loudest_tenth(heard), 5000.0) << heard.size() << " samples\n" << server->log();
}

// The host lets ALSA's parsed configuration go whenever no PCM is open: each
// listing and open after that reads it again, and a stream still open keeps
// the plugin it runs on.
TEST(PulseAlsaOutput, StreamsOpenAgainAfterTheHostLetItsConfigurationGo) {
    REQUIRE_SERVER();
    auto alsa = open_alsa_host();
    ASSERT_TRUE(alsa) << alsa.error().message;
    auto first = (*alsa)->default_output_device();
    ASSERT_TRUE(first && *first);
    const auto config = (**first)->default_output_config();
    ASSERT_TRUE(config) << config.error().message;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto listed = (*alsa)->devices();
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_FALSE(listed->empty());
        auto out = (*alsa)->default_output_device();
        ASSERT_TRUE(out && *out);
        std::atomic<std::uint64_t> frames{0};
        auto stream = (**out)->build_output_stream(
            *config, [&](OutputPeriod& p) { frames += p.f32.size() + p.i16.size(); }, nullptr, std::nullopt);
        ASSERT_TRUE(stream) << stream.error().message;
        // A listing while the stream is open must leave it running.
        ASSERT_TRUE((*alsa)->devices());
        ASSERT_TRUE((*stream)->play());
        const auto deadline = Clock::now() + 10s;
        while (frames.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_GT(frames.load(), 0u) << server->log();
    }
}

TEST(PulseServerPeer, PlaybackIntoANullSinkReachesItsMonitor) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    const Samples heard = server->monitor_while("nullA", [&] {
        auto player = server->play(PARLOX_SPEECH_FIXTURE);
        ASSERT_TRUE(player->wait(15s));
    });
    EXPECT_GT(loudest_tenth(heard), 500.0) << heard.size() << " samples\n" << server->log();
#endif
}

// The no-audio check counts deliveries: a capture whose first period comes
// within its first 100 ms says nothing, through the sound server or ALSA; one
// on a monitor whose sink renders nothing warns once.
TEST(PulseNoAudio, OnlyACaptureThatDeliveredNothingInItsFirstSecondWarns) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    ASSERT_TRUE(server->pactl({"set-default-source", "nullA.monitor"}));
    struct Case {
        const char* device;
        bool playing;  // nullA renders; nullB is idle
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"nullA.monitor", true, ""},
        {"default", true, ""},
        {"nullB.monitor", false,
         "WARN parloxd::audio: no audio from input device Monitor of Null Output (PulseAudio source nullB.monitor) 1 s "
         "after starting; check that the device is connected and not muted, or set [audio] device = \"default\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        LogCapture logs("warn");
        std::unique_ptr<parlox::testing::ChildProcess> player;
        if (c.playing) {
            player = server->play(PARLOX_SPEECH_FIXTURE);
            ASSERT_TRUE(server->wait_until_running("nullA")) << server->log();
            // The monitor's first client may wait for the sink's next block.
            (void)server->monitor_while("nullA", [] {}, 0ms);
        }
        runtime::Runtime rt;
        auto h = rt.block_on(start_capture(rt.blocking(), c.device, std::nullopt, real_devices()));
        ASSERT_TRUE(h) << h.error().full_text();
        const auto started = Clock::now();
        auto rx = h->take_audio();
        auto first = rx->recv_for(1500ms);
        const auto first_at = Clock::now() - started;
        if (c.warning.empty()) {
            ASSERT_TRUE(first) << "nothing delivered";
            EXPECT_LT(first_at, 1s);
            // The check runs at the first tick after a second.
            std::this_thread::sleep_until(started + 1500ms);
            EXPECT_FALSE(logs.contains("no audio from input device")) << logs.joined_messages();
        } else {
            EXPECT_FALSE(first) << "an idle sink's monitor delivers nothing";
            EXPECT_TRUE(logs.wait_for(c.warning, 5s)) << logs.joined_messages();
        }
        (void)rt.block_on(h->stop(rt.blocking()));
        if (player) player->stop();
    }
#endif
}

// Periods the server hands over late keep when they were captured: a reader
// held up for a second and a half (a loaded machine, or the backlog a
// reopened stream is handed) gets them in a burst, stamped across that time
// at the pace of their audio, not all at the moment they arrived; the gap
// the capture fills after a restart is measured with these stamps.
TEST(PulseStamps, PeriodsHandedOverLateKeepWhenTheyWereCaptured) {
    REQUIRE_SERVER();
    parlox::testing::TempDir dir;
    parlox::testing::write_file(dir / "tone.wav", parlox::testing::loud_wav(16000 * 60, 16000));
    auto player = server->play(dir / "tone.wav", "nullA");
    ASSERT_TRUE(server->wait_until_running("nullA")) << server->log();
    auto host = connect_pulse_host(process_env_lookup());
    ASSERT_TRUE(host) << host.error().message;
    auto device = (*host)->device_by_name("nullA.monitor");
    ASSERT_TRUE(device) << device.error().message;

    struct Period {
        Clock::time_point captured, arrived;
        std::size_t samples;
    };
    constexpr std::size_t kHeldAt = 10;
    constexpr auto kHeld = 1500ms;
    std::mutex mutex;
    std::vector<Period> got;
    auto stream = (*device)->build_input_stream(
        StreamConfig{1, 16000, SampleFormat::I16, BufferSize::fixed(800)},
        [&](const InputPeriod& p) {
            std::size_t count = 0;
            {
                std::lock_guard lock(mutex);
                got.push_back({p.captured_at, Clock::now(), p.i16.size()});
                count = got.size();
            }
            if (count == kHeldAt) std::this_thread::sleep_for(kHeld);
        },
        nullptr, 5s);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE((*stream)->play());
    // Two seconds of audio past the hold.
    const bool enough = parlox::testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return got.size() >= kHeldAt + 60;
        },
        20s);
    stream->reset();
    ASSERT_TRUE(enough) << got.size() << " periods";

    // Each period's stamp against the first one after the hold, beside the
    // audio between them.
    const Period& from = got[kHeldAt];
    std::size_t burst = 0;
    double worst = 0;
    std::size_t audio = 0;
    for (std::size_t i = kHeldAt; i < got.size(); ++i) {
        if (got[i].arrived - from.arrived < 100ms) ++burst;
        const double stamped = std::chrono::duration<double>(got[i].captured - from.captured).count();
        worst = std::max(worst, std::abs(stamped - double(audio) / 16000.0));
        audio += got[i].samples;
    }
    // The hold made a burst: without it the test shows nothing.
    EXPECT_GE(burst, 10u) << "periods that arrived at once after the hold";
    EXPECT_LT(worst, 0.25) << "seconds between a stamp and the audio's pace";
}

TEST(PulseDown, ACaptureFallsBackToALSAAndNullStillRecords) {
    REQUIRE_SERVER();
    // A server of its own, stopped; the process's one keeps running for ALSA.
    PulseServer gone;
    ASSERT_TRUE(gone.ready()) << gone.log();
    gone.stop();
    parlox::testing::EnvMap vars;
    for (const auto& kv : gone.env()) vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    const auto devices = [&] { return std::make_shared<AudioDevices>(system_host_factories(parlox::testing::env_of(vars))); };
    LogCapture logs("info");
    runtime::Runtime rt;
    auto h = rt.block_on(start_capture(rt.blocking(), "null", std::nullopt, devices()));
    ASSERT_TRUE(h) << h.error().full_text();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1500ms);
    auto samples = rt.block_on(h->stop(rt.blocking()));
    const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(samples);
    EXPECT_TRUE(logs.contains("WARN parloxd::audio: PulseAudio host unavailable ("));
    EXPECT_TRUE(logs.contains("); using ALSA devices only, retrying in 30 s")) << logs.joined_messages();
    EXPECT_TRUE(logs.contains("INFO parloxd::audio: using audio input device: null (ALSA device null)"))
        << logs.joined_messages();
    EXPECT_TRUE(logs.contains("captured " + std::to_string(samples->size()) + " audio samples"));
    EXPECT_GT(samples->size(), 16000u);
    const double rate = double(samples->size()) / took;
    EXPECT_LT(rate, 16000 * 1.3);  // `null` has no clock; the host paces it (a few periods ahead)
    // System audio needs the server.
    auto system = devices()->system_audio_source(true);
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().text(),
              "no PulseAudio server reachable (PipeWire needs pipewire-pulse), so system audio cannot be recorded");
}

}  // namespace
}  // namespace parlox::audio
