// The interface's sound jobs on a private pulseaudio: the input devices the
// choices job lists, the meter on a null sink's monitor, and the read-aloud
// sample heard on a null sink.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "build_paths.hpp"
#include "audio/pulse/pulse_main.hpp"
#include "cli/tui/results.hpp"
#include "cli/tui/setup_test.hpp"
#include "cli/tui/worker.hpp"
#include "cli/tui_jobs.hpp"
#include "support/eventually.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "util/process.hpp"

using namespace parlox;
using namespace parlox::cli::tui;
using namespace std::chrono_literals;
using parlox::testing::FakeTtsBackend;
using parlox::testing::loudest_tenth;
using parlox::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// A tone played into nullA for as long as the object lives, so its monitor
// gives audio.
struct ToneIntoSink {
    TempDir dir;
    std::unique_ptr<parlox::testing::ChildProcess> player;
    explicit ToneIntoSink(parlox::testing::PulseServer& server) {
        parlox::testing::write_file(dir / "tone.wav", parlox::testing::loud_wav(16000 * 60, 16000));
        player = server.play(dir / "tone.wav", "nullA");
    }
};

struct Readings {
    std::vector<std::pair<Clock::time_point, app_event::MeterReadingEvent>> got;
    void take(ResultsChannel& results) {
        for (auto& e : results.drain()) {
            got.emplace_back(Clock::now(), std::get<app_event::MeterReadingEvent>(std::move(e)));
        }
    }
    std::size_t levels() const {
        std::size_t n = 0;
        for (const auto& [at, r] : got) n += std::holds_alternative<meter_reading::Level>(r.reading);
        return n;
    }
};

}  // namespace

TEST(PulseChoices, TheNullSinksMonitorIsAnInputDevice) {
    REQUIRE_SERVER();
    const auto found = list_choices(ChoiceKind::InputDevices, cli::tui_input_devices, {});
    EXPECT_FALSE(found.error) << *found.error;
    std::string names;
    for (const auto& source : found.sources) names += source.name + ";";
    EXPECT_NE(names.find("nullA.monitor;"), std::string::npos) << names;
}

TEST(PulseMeter, DescriptionThenLevelsUntilTheFlag) {
    REQUIRE_SERVER();
    ToneIntoSink tone(*server);
    ASSERT_TRUE(server->wait_until_running("nullA"));
    ResultsChannel results;
    std::atomic<bool> stop{false};
    const MeterDevices devices = cli::tui_meter_devices();
    const auto started = Clock::now();
    std::thread meter([&] { run_meter(results.sender(), 7, "nullA.monitor", stop, devices); });

    Readings readings;
    const bool enough = parlox::testing::eventually([&] {
        readings.take(results);
        return readings.levels() >= 16;
    }, 20s);
    stop.store(true);
    const auto asked = Clock::now();
    meter.join();
    const auto stopped = Clock::now() - asked;
    ASSERT_TRUE(enough) << readings.got.size() << " readings";

    ASSERT_FALSE(readings.got.empty());
    const auto* opened = std::get_if<meter_reading::Opened>(&readings.got.front().second.reading);
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(opened->description.empty());
    for (const auto& [at, r] : readings.got) EXPECT_EQ(r.job, 7u);
    // A level per delivery of at least 33 ms of audio (the server sends
    // 100 ms periods): 16 of them hold more than a second of audio, which no
    // stream has before a second has passed since it opened, however the
    // server bunches them (a loaded one catches up after a stall).
    const auto sixteenth = readings.got[16].first;
    EXPECT_GT(sixteenth - started, 1s);
    float loudest = -120;
    for (const auto& [at, r] : readings.got) {
        if (const auto* level = std::get_if<meter_reading::Level>(&r.reading)) loudest = std::max(loudest, level->dbfs);
    }
    EXPECT_GT(loudest, -30.0f);  // the tone, not silence
    // Past half a second of audio the window's figures come with the levels.
    bool figures = false;
    for (const auto& [at, r] : readings.got) {
        if (const auto* level = std::get_if<meter_reading::Level>(&r.reading)) figures = figures || level->window;
    }
    EXPECT_TRUE(figures);
    // The source's own format, as the server lists it, not the 16 kHz mono
    // the capture asks for.
    const auto sources = server->run({"pactl", "list", "short", "sources"});
    ASSERT_TRUE(sources);
    const std::string spec = fmt::format("{}ch {}Hz", opened->channels, opened->sample_rate);
    EXPECT_NE(sources->find("nullA.monitor\tmodule-null-sink.c\ts16le " + spec), std::string::npos)
        << spec << "\n" << *sources;
    EXPECT_LT(stopped, 2s);      // the flag is read every 5 ms
}

TEST(PulseReadAloud, TheSampleIsHeardAndACancelStopsIt) {
    REQUIRE_SERVER();
    ASSERT_TRUE(server->pactl({"set-default-sink", "nullA"}));
    auto speech_of = [](FakeTtsBackend::Script script) {
        SampleSpeech speech = real_sample_speech();
        speech.backend = [script](const config::TtsConfig&,
                                  std::optional<std::string>) -> Result<std::unique_ptr<tts::TtsBackend>> {
            return std::make_unique<FakeTtsBackend>(script);
        };
        return speech;
    };

    // Half a second of a loud square wave, played to its end.
    const SampleSpeech whole = speech_of({.pieces = {parlox::testing::loud_wav(12000)}});
    std::optional<SetupTestResult> result;
    const auto heard = server->monitor_while("nullA", [&] {
        result = worker_setup_test({}, {}, std::make_shared<std::atomic<bool>>(false), whole);
    });
    EXPECT_EQ(result, SetupTestResult{});
    EXPECT_GT(loudest_tenth(heard), 3000.0);

    // An answer that never ends plays until the flag.
    const SampleSpeech endless = speech_of({.pieces = {parlox::testing::loud_wav(2400)}, .endless = true});
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<SetupTestResult> stopped;
    std::thread job([&] { stopped = worker_setup_test({}, {}, cancel, endless); });
    const bool playing = server->wait_until_running("nullA");
    cancel->store(true);
    const auto asked = Clock::now();
    job.join();
    ASSERT_TRUE(playing);
    EXPECT_EQ(stopped, (SetupTestResult{SetupTestResult::Kind::Cancelled, {}}));
    EXPECT_LT(Clock::now() - asked, 3s);
}

namespace {

// parlox config under tmux, gone on to the Mic screen: HOME is `home`, with
// `config_text` as its config.toml, and PULSE_SERVER is `pulse_server`.
std::unique_ptr<parlox::testing::TmuxServer> open_mic_screen(const std::filesystem::path& home,
                                                             const std::string& config_text,
                                                             const std::string& pulse_server) {
    std::filesystem::create_directories(home / ".config/parlox");
    std::filesystem::create_directories(home / "run");
    parlox::testing::write_file(home / ".config/parlox/config.toml", config_text);
    parlox::testing::TmuxServer::Options o;
    o.width = 100;
    o.height = 40;
    o.env = parlox::testing::private_home_env(home);
    o.command = "PULSE_SERVER='" + pulse_server + "' " + std::string(PARLOX_PATH) + " config; exec sleep 3600";
    auto tmux = std::make_unique<parlox::testing::TmuxServer>(o);
    EXPECT_EQ(tmux->error(), "");
    if (!tmux->wait_for_text("config · ")) {
        ADD_FAILURE() << tmux->last_capture();
        return nullptr;
    }
    tmux->send_keys({"Escape"});  // Home, on Config
    if (!tmux->wait_for_text("Mic test")) {
        ADD_FAILURE() << tmux->last_capture();
        return nullptr;
    }
    tmux->send_keys({"Down", "Enter"});
    return tmux;
}

// The Mic screen of parlox under tmux on a source of its own format.
TEST(PulseMicScreen, TheFormatIsTheInputsOwn) {
    REQUIRE_SERVER();
    struct Case {
        std::string sink;
        std::vector<std::string> spec;
        std::string shown;
    };
    const Case cases[] = {
        {"mic44", {"rate=44100", "channels=2", "format=s16le"}, "44100 Hz, 2 channels, captured as 16000 Hz mono"},
        {"mic48", {"rate=48000", "channels=1", "format=float32le"}, "48000 Hz, 1 channel, captured as 16000 Hz mono"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink);
        std::vector<std::string> args = {"sink_name=" + c.sink};
        args.insert(args.end(), c.spec.begin(), c.spec.end());
        ASSERT_TRUE(server->load_module("module-null-sink", args)) << server->log();
        TempDir dir;
        auto tmux = open_mic_screen(dir / "home", "[audio]\ndevice = \"" + c.sink + ".monitor\"\n", server->server());
        ASSERT_TRUE(tmux);
        EXPECT_TRUE(tmux->wait_for_text("format  " + c.shown)) << tmux->last_capture();
        tmux->send_keys({"Escape"});
    }
}

// An empty PULSE_SERVER is as if unset: the Mic screen finds the sound
// server at the session's socket, lists its sources and measures the default.
TEST(PulseMicScreen, AnEmptyPulseServerMeansTheSessionsSocket) {
    REQUIRE_SERVER();
    ASSERT_TRUE(server->pactl({"set-default-source", "nullA.monitor"}));
    TempDir dir;
    server->link_into(dir / "home" / "run");
    auto tmux = open_mic_screen(dir / "home", "[general]\nbackend = \"groq\"\n", "");
    ASSERT_TRUE(tmux);
    // The level comes, and with it the gate line.
    EXPECT_TRUE(tmux->wait_for_text("gate -50", 20s)) << tmux->last_capture();
    EXPECT_EQ(tmux->last_capture().find("no default audio input device found"), std::string::npos)
        << tmux->last_capture();
    tmux->send_keys({"Enter"});  // the device picker
    EXPECT_TRUE(tmux->wait_for_text("nullA.monitor")) << tmux->last_capture();
    tmux->send_keys({"Escape"});
}

TEST(PulseSetupMic, TheWizardsMicrophoneStepShowsTheFormatTheMeterAndTheSpeech) {
    REQUIRE_SERVER();
    TempDir dir;
    const std::filesystem::path wav = dir / "speech.wav";
    auto spoken = run_process(ProcessOptions{.argv = {"espeak-ng", "-w", wav.string(),
                                                      "The quick brown fox jumps over the lazy dog. "
                                                      "Pack my box with five dozen liquor jugs. "
                                                      "How vexingly quick daft zebras jump."}});
    if (!spoken || !spoken->success()) GTEST_SKIP() << "espeak-ng cannot speak here";
    ASSERT_TRUE(server->pactl({"set-default-source", "nullA.monitor"}));
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home / ".config/parlox");
    std::filesystem::create_directories(home / "run");
    parlox::testing::write_file(home / ".config/parlox/config.toml", "[general]\nbackend = \"groq\"\n");
    parlox::testing::TmuxServer::Options o;
    o.width = 100;
    o.height = 40;
    o.env = parlox::testing::private_home_env(home);
    o.command = "PULSE_SERVER='" + server->server() + "' " + std::string(PARLOX_PATH) + " setup; exec sleep 3600";
    parlox::testing::TmuxServer tmux(o);
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 2/12")) << tmux.last_capture();
    if (tmux.wait_for_text("enter keep", 2s)) tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("enter next")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 3/12")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 4/12")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("captured as 16000 Hz mono")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("gate -50")) << tmux.last_capture();
    // The sentences, said again until the window has heard speech.
    const bool heard = parlox::testing::eventually([&] {
        auto player = server->play(wav, "nullA");
        return tmux.wait_for_line(
            [](const std::string& line) {
                return line.find("quality speech ") != std::string::npos && line.find(" dBFS") != std::string::npos;
            },
            8s);
    }, 40s);
    EXPECT_TRUE(heard) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_line([](const std::string& line) {
        return line.find("noise ") != std::string::npos && line.find("SNR ") != std::string::npos;
    }, 10s)) << tmux.last_capture();
    tmux.send_keys({"Escape"});
}

}  // namespace
