#pragma once

// A parloxd that records meetings: the microphone from nullA's monitor, the
// system audio from the default sink (nullB), the recording back end the fake
// ASR sidecar, notices on a private session bus, the recordings under
// temporary XDG folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../daemon_fixture.hpp"
#include "audio/wav.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_and_bus.hpp"
#include "support/wav_file.hpp"

namespace parlox::daemon::testing {

class RecordingDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!parlox::testing::PulseServer::available()) {
            GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
        }
        if (!parlox::testing::DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(parlox::testing::start_sound_and_bus(pulse_, bus_, notices_, "nullB", sink_clocks_));
        auto silence = audio::encode_wav(std::vector<std::int16_t>(16000 * 120, 0));
        ASSERT_TRUE(silence);
        parlox::testing::write_file(home_.root() / "silence.wav", std::string(silence->begin(), silence->end()));
        std::filesystem::create_directories(home_.root() / "config/parlox/profiles");
        parlox::testing::write_file(home_.root() / "config/parlox/profiles/work.toml", "");
    }
    void TearDown() override {
        players_.clear();
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->stop();
        }
    }

    // A null sink that plays nothing gives no audio on its monitor: each
    // plays silence all along. The monitor's first client gets its audio up
    // to 2 s late, so one is taken first: the daemon's tracks start at once.
    void keep_running(const std::string& sink) {
        players_.push_back(pulse_->play(home_.root() / "silence.wav", sink));
        ASSERT_TRUE(pulse_->wait_until_running(sink)) << pulse_->log();
        (void)pulse_->monitor_while(sink, [] {}, std::chrono::milliseconds(0));
    }

    // Plays `wav` into `sink` to its end; a player that fails fails the test.
    void play_and_wait(const std::filesystem::path& wav, const std::string& sink) {
        auto played = pulse_->play(wav, sink);
        const auto status = played->wait(std::chrono::seconds(20));
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "the player into " << sink << " ended with " << (status ? std::to_string(*status) : "nothing");
    }

    // Where a phrase's words can have begun, in seconds after `t0`: the
    // player was asked at `asked` and had played it all by `done`. A loaded
    // machine starts a player late, so they begin somewhere in between.
    struct Played {
        double asked = 0, done = 0;
        double earliest = 0, latest = 0;
    };
    Played play_between(const std::filesystem::path& wav, const std::string& sink, std::chrono::steady_clock::time_point t0) {
        auto samples = parlox::testing::read_wav_file(wav);
        EXPECT_TRUE(samples) << samples.error().full_text();
        const auto words = samples ? parlox::testing::loud_span(*samples) : std::nullopt;
        EXPECT_TRUE(words) << wav.string();
        const double length = samples ? double(samples->size()) / 16000.0 : 0.0;
        const double onset = words ? words->from : 0.0;
        Played p;
        p.asked = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        play_and_wait(wav, sink);
        p.done = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        p.earliest = p.asked + onset;
        p.latest = std::max(p.earliest, p.done - length + onset);
        return p;
    }

    // `recording` adds lines to the [recording] section.
    void start(std::vector<std::string> extra_env = {}, const std::string& recording = "") {
        // Recordings go to the fake ASR sidecar.
        const std::string mic = mic_device_ ? "mic_device = \"" + *mic_device_ + "\"\n" : "";
        const std::string general = general_.empty() ? "" : "[general]\n" + general_;
        parlox::testing::write_file(home_.root() / "config/parlox/config.toml",
                                    general + "[audio]\ndevice = \"" + audio_device_ + "\"\n[recording]\n" + mic +
                                        "backend = \"asr-sidecar\"\n" + recording + "[asr-sidecar]\nurl = \"" +
                                        sidecar_.url("/transcribe") + "\"\n");
        std::vector<std::string> env;
        for (auto& e : home_.env("info")) {
            // A clipboard test brings its own display.
            if (!extra_env.empty() && e.starts_with("WAYLAND_DISPLAY=")) continue;
            env.push_back(e);
        }
        env.push_back("PULSE_SERVER=" + pulse_->server());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        for (auto& e : extra_env) env.push_back(e);
        daemon_ = start_parloxd(env);
        ASSERT_TRUE(wait_until_serving(home_.socket(), 20s)) << log();
    }

    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.parlox_env(), 40s);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }
    std::filesystem::path root() const { return home_.root() / "data/parlox/recordings"; }
    // By name, so the newest comes last.
    std::vector<std::filesystem::path> folders() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root(), ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> notice_bodies() {
        std::vector<std::string> out;
        for (const auto& c : notices_->calls()) out.push_back(c.body);
        return out;
    }
    bool noticed(const std::string& body) {
        return parlox::testing::eventually([&] {
            const auto bodies = notice_bodies();
            return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
        });
    }
    // What the daemons logged so far, kept across reads and restarts.
    std::string log() {
        if (daemon_) seen_ += daemon_->read_all_stdout(200ms);
        return seen_;
    }

    // Each track's answer: one timed segment.
    static parlox::testing::FakeHttpServer::Reply said(const std::string& text) {
        parlox::testing::FakeHttpServer::Reply r;
        r.body = R"({"segments": [{"start": 0, "end": 1.5, "text": ")" + text + R"("}]})";
        return r;
    }
    std::optional<recording::RecordingMeta> wait_for_status(const std::filesystem::path& folder,
                                                            recording::RecordingPhase phase,
                                                            std::chrono::milliseconds limit = 60s) {
        std::optional<recording::RecordingMeta> meta;
        parlox::testing::eventually(
            [&] {
                auto m = recording::load_meta(folder);
                if (m) meta = *m;
                return m && m->status == phase;
            },
            limit);
        if (!meta || meta->status != phase) return std::nullopt;
        return meta;
    }

    // Lines of [general], when any.
    std::string general_;
    // The configured microphones: [audio] device, and [recording] mic_device
    // when set.
    std::string audio_device_ = "nullA.monitor";
    std::optional<std::string> mic_device_ = "nullA.monitor";
    // Set before SetUp to have nullA and nullB stall together.
    parlox::testing::PulseServer::SinkClocks sink_clocks_ = parlox::testing::PulseServer::SinkClocks::Apart;
    parlox::testing::FakeHttpServer sidecar_;
    DaemonHome home_;
    std::optional<parlox::testing::PulseServer> pulse_;
    std::optional<parlox::testing::DbusDaemon> bus_;
    std::optional<parlox::testing::FakeNotificationServer> notices_;
    std::vector<std::unique_ptr<parlox::testing::ChildProcess>> players_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
    std::string seen_;
};

}  // namespace parlox::daemon::testing
