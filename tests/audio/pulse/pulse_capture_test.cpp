// Device choice and capture against a real pulseaudio with null sinks, through
// both the sound-server host and ALSA's `default`.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "pulse_main.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::PulseServer;
using parlox::testing::test_pulse_server;
using Samples = std::vector<std::int16_t>;

#define REQUIRE_SERVER()                                                                                   \
    PulseServer* server = test_pulse_server();                                                             \
    if (!server) GTEST_SKIP() << "pulseaudio did not start (packages pulseaudio, pulseaudio-utils)";

std::shared_ptr<AudioDevices> real_devices() { return std::make_shared<AudioDevices>(system_host_factories()); }

double rms(const Samples& s, std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(n));
}

struct Recording {
    Samples samples;
    std::chrono::duration<double> duration;
};

// Captures `device`, playing the fixture into nullA after a quiet start.
Recording record_while_playing(const std::string& device, PulseServer& server, std::optional<std::string> fixture) {
    runtime::Runtime rt;
    auto h = rt.block_on(start_capture(rt.blocking(), device, std::nullopt, real_devices()));
    EXPECT_TRUE(h) << h.error().full_text();
    if (!h) return {};
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(500ms);
    if (fixture) {
        auto player = server.play(*fixture);
        EXPECT_TRUE(player->wait(15s)) << "paplay did not end";
    } else {
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(300ms);
    auto samples = rt.block_on(h->stop(rt.blocking()));
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(samples);
    return Recording{samples ? *samples : Samples{}, took};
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
    LogCapture logs("info");
    const auto rec = record_while_playing(GetParam(), *server, PARLOX_SPEECH_FIXTURE);
    const double rate = double(rec.samples.size()) / rec.duration.count();
    EXPECT_GT(rate, 16000 * 0.85) << rec.samples.size() << " samples in " << rec.duration.count() << " s";
    EXPECT_LT(rate, 16000 * 1.05) << rec.samples.size() << " samples in " << rec.duration.count() << " s";
    // Silence before paplay starts, speech while it plays.
    EXPECT_LT(rms(rec.samples, 0, 3200), 30.0);
    double loudest = 0;
    for (std::size_t at = 0; at + 1600 <= rec.samples.size(); at += 1600) loudest = std::max(loudest, rms(rec.samples, at, 1600));
    EXPECT_GT(loudest, 500.0);
    EXPECT_TRUE(logs.contains("captured " + std::to_string(rec.samples.size()) + " audio samples"));
#endif
}

INSTANTIATE_TEST_SUITE_P(Inputs, PulseRecording, ::testing::Values("default", "nullA.monitor"),
                         [](const auto& info) { return info.param == "default" ? "AlsaDefault" : "NamedSource"; });

TEST(PulseDown, ACaptureFallsBackToALSAAndNullStillRecords) {
    REQUIRE_SERVER();
    server->stop();
    LogCapture logs("warn");
    const auto rec = record_while_playing("null", *server, std::nullopt);
    EXPECT_TRUE(logs.contains("WARN parloxd::audio: PulseAudio host unavailable ("));
    EXPECT_TRUE(logs.contains("); using ALSA devices only, retrying in 30 s")) << logs.joined_messages();
    EXPECT_GT(rec.samples.size(), 16000u);
    const double rate = double(rec.samples.size()) / rec.duration.count();
    EXPECT_LT(rate, 16000 * 1.2);  // `null` has no clock; the host paces it
    // System audio needs the server.
    auto system = real_devices()->system_audio_source(true);
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().text(),
              "no PulseAudio server reachable (PipeWire needs pipewire-pulse), so system audio cannot be recorded");
}

TEST(PulseServerPeer, PlaybackIntoANullSinkReachesItsMonitor) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    auto recorder = server->record("nullA.monitor");
    // Read while it records: the pipe holds only two seconds of it.
    auto reading = std::async(std::launch::async, [&] { return recorder->read_all_stdout(20s); });
    std::this_thread::sleep_for(300ms);
    auto player = server->play(PARLOX_SPEECH_FIXTURE);
    ASSERT_TRUE(player->wait(15s));
    std::this_thread::sleep_for(200ms);
    recorder->signal(SIGTERM);
    const std::string raw = reading.get();
    recorder->stop();
    Samples s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    double loudest = 0;
    for (std::size_t at = 0; at + 1600 <= s.size(); at += 1600) loudest = std::max(loudest, rms(s, at, 1600));
    EXPECT_GT(loudest, 500.0) << s.size() << " samples\n" << server->log();
#endif
}

}  // namespace
}  // namespace parlox::audio
