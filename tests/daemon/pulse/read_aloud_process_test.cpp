// parlox speak and speak --text against a running parloxd: a speech server
// on 127.0.0.1, a private pulseaudio whose null sink is the default output,
// and a private session bus with the fake notification server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../daemon_fixture.hpp"
#include "audio/wav.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_and_bus.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotificationServer;
using parlox::testing::PulseServer;
using parlox::testing::write_file;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

// Samples per second of what the monitor recorded, used to turn sample positions into time. The
// speech itself is sent at 24 kHz.
constexpr std::size_t kRecordRate = 16000;

// Milliseconds of 5-ms windows louder than the threshold, and where the
// first and last of them are.
struct Loudness {
    double ms = 0;
    std::optional<std::size_t> first, last;
};
// Goes through the recording in whole windows and drops an incomplete one at the end. Gaps between
// loud windows do not count in `ms` but do lie between `first` and `last`: loud windows at samples
// 160 and 400 give 10 ms, first 160 and last 480.
Loudness loudness(const Samples& s) {
    // 80 samples at 16 kHz are 5 ms, the amount added for each loud window below; the two must
    // change together.
    constexpr std::size_t window = 80;
    Loudness out;
    for (std::size_t at = 0; at + window <= s.size(); at += window) {
        double sum = 0;
        // Summed as double because 80 squares of full-scale samples exceed a 32-bit int.
        for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
        if (std::sqrt(sum / window) < 1000.0) continue;
        out.ms += 5.0;
        if (!out.first) out.first = at;
        // One past the window's end, so that last minus first is the full length.
        out.last = at + window;
    }
    return out;
}

// Speech of `pieces` tenths of a second at 24 kHz: the header with the first.
std::vector<std::string> tenths(std::size_t pieces) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces; ++i) {
        out.push_back(i == 0 ? parlox::testing::loud_wav(2400) : parlox::testing::loud_pcm(2400));
    }
    return out;
}

// Fixture that runs a real parloxd against a private sound server, a session bus with a
// notification server, and an HTTP server standing in for speech synthesis. A test sets the speech
// reply, calls one of the start methods, then runs the parlox command against the daemon's socket.
// Results are seen from outside: the command's exit code and output, the status reply, the
// notices, and the sound on the monitor of nullA. The sound server and the bus must be up before
// the daemon, whose environment carries their addresses.
class ReadAloudProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(parlox::testing::start_sound_and_bus(pulse_, bus_, notices_, "nullA"));
    }
    void TearDown() override {
        // No daemon exists when SetUp skipped the test, and TearDown still runs then.
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->stop();
        }
    }

    void start(const std::string& config) {
        fs::create_directories(home_.root() / "config" / "parlox");
        write_file(home_.root() / "config" / "parlox" / "config.toml", config);
        auto env = home_.env("info");
        env.push_back("PULSE_SERVER=" + pulse_->server());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        daemon_ = start_parloxd(env);
        // A failure here returns from start() only; the test body goes on after it.
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }
    void start_with_speech_server() {
        start("[tts]\nenabled = true\nbackend = \"tts-sidecar\"\nurl = \"" + speech_.url("/v1/audio/speech") + "\"\n");
    }

    // The command gets just these variables: XDG_RUNTIME_DIR leads it to the daemon's socket, and
    // no display is named, which the selection test depends on.
    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args,
                            {"PATH=/usr/bin:/bin", "HOME=" + (home_.root() / "home").string(),
                             "XDG_RUNTIME_DIR=" + home_.runtime_dir().string(),
                             "XDG_CONFIG_HOME=" + (home_.root() / "config").string()},
                            20s);
        EXPECT_TRUE(r) << r.error().full_text();
        // A command that could not be run has already failed the test; the empty result lets the
        // caller carry on.
        return r ? *r : ProcessResult{};
    }
    std::string status() { return request(home_.socket(), R"({"cmd":"status"})").value_or("<no answer>"); }
    bool wait_for_status(const std::string& state, std::chrono::milliseconds limit = 5s) {
        // The whole reply is compared, so a further field in it would never match.
        const std::string wanted = R"({"status":"ok","state":")" + state + R"("})";
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (status() == wanted) return true;
            // A state that lasts less than this pause can be missed.
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // What nullA's monitor heard while `during` ran.
    Samples monitor_while(const std::function<void()>& during) { return pulse_->monitor_while("nullA", during); }
    std::string log() { return daemon_ ? daemon_->read_all_stdout(200ms) : ""; }

    DaemonHome home_;
    std::optional<PulseServer> pulse_;
    std::optional<DbusDaemon> bus_;
    std::optional<FakeNotificationServer> notices_;
    FakeHttpServer speech_;
    // Declared last and so destroyed first, before the servers and the home folder it uses.
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
};

// Chunks go out every 20 ms. With a tenth of a second of sound in each, the speech arrives about
// five times faster than it is played. `hold_after` is the number of chunks sent before the rest
// waits for release().
FakeHttpServer::Reply speech(std::vector<std::string> chunks, std::optional<std::size_t> hold_after = std::nullopt) {
    FakeHttpServer::Reply r;
    r.content_type = "audio/wav";
    r.chunks = std::move(chunks);
    r.chunk_interval = 20ms;
    r.hold_after = hold_after;
    return r;
}

TEST_F(ReadAloudProcess, SpeakTextIsHeardWhileTheStatusGoesThroughSpeakingToIdle) {
    start_with_speech_server();
    speech_.reply_with(speech(tenths(15)));
    ProcessResult spoken;
    const Samples heard = monitor_while([&] {
        spoken = parlox({"speak", "--text", "hello"});
        // Asked once, without polling: the command returns while the 1.5 s of speech are still
        // playing.
        EXPECT_EQ(status(), R"({"status":"ok","state":"speaking"})");
        // Also keeps the monitor recording until the reading is over.
        EXPECT_TRUE(wait_for_status("idle", 8s)) << status();
    });
    EXPECT_EQ(spoken.exit_code, 0) << spoken.out << spoken.err;
    ASSERT_TRUE(speech_.wait_for_requests(1));
    EXPECT_NE(speech_.requests()[0].body.find(R"("input":"hello")"), std::string::npos);
    const auto loud = loudness(heard);
    // 15 tenths are 1500 ms; from 1100 to 1900 ms of loud sound passes.
    EXPECT_NEAR(loud.ms, 1500.0, 400.0) << heard.size() << " samples\n" << pulse_->log();
}

TEST_F(ReadAloudProcess, CancelSilencesALongAnswerAtOnce) {
    start_with_speech_server();
    speech_.reply_with(speech(tenths(100), 40));  // four seconds at hand, the rest held
    Clock::duration spoke_for{};
    ProcessResult cancelled;
    const Samples heard = monitor_while([&] {
        const ProcessResult spoken = parlox({"speak", "--text", "a long answer"});
        EXPECT_EQ(spoken.exit_code, 0) << spoken.out << spoken.err;
        // Taken after the command returned, when playback may already have begun; the 300 ms
        // allowance below has to cover that.
        const auto started = Clock::now();
        std::this_thread::sleep_for(800ms);
        cancelled = parlox({"cancel"});
        spoke_for = Clock::now() - started;
        // No polling here either: the daemon must be idle by the time the cancel command returns.
        EXPECT_EQ(status(), R"({"status":"ok","state":"idle"})");
        // Recording goes on for another second, so that sound continuing after the cancel would
        // move `last` and be noticed.
        std::this_thread::sleep_for(1s);
    });
    speech_.release();
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
    const auto loud = loudness(heard);
    // `first` and `last` are set together, so this check covers reading both.
    ASSERT_TRUE(loud.first) << heard.size() << " samples\n" << log();
    const double wall_ms = std::chrono::duration<double, std::milli>(spoke_for).count();
    const double heard_ms = double(*loud.last - *loud.first) * 1000.0 / kRecordRate;
    EXPECT_GT(heard_ms, 300.0);
    // If cancel returns 850 ms after the start, up to 1150 ms may be heard. Speech that went on
    // would be heard for about 1850 ms, since four seconds of it had been sent. The lower limit
    // above shows that something was playing before the cancel.
    EXPECT_LT(heard_ms, wall_ms + 300.0) << "heard " << heard_ms << " ms over " << wall_ms << " ms of speaking";
}

// The cancel stops the reading without calling it a dictation: the next
// notice is the only one.
TEST_F(ReadAloudProcess, ACancelledReadAloudIsNotToldAsADictation) {
    start_with_speech_server();
    speech_.reply_with(speech(tenths(100), 40));
    const ProcessResult spoken = parlox({"speak", "--text", "a long answer"});
    EXPECT_EQ(spoken.exit_code, 0) << spoken.out << spoken.err;
    // The cancel must meet a reading under way, or the test would show nothing.
    ASSERT_TRUE(wait_for_status("speaking")) << status();
    const ProcessResult cancelled = parlox({"cancel"});
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
    EXPECT_EQ(status(), R"({"status":"ok","state":"idle"})");
    speech_.release();

    FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.content_type = "text/plain";
    broken.body = "upstream exploded";
    // A queued reply is used for the next request, ahead of the one set by reply_with.
    speech_.queue(broken);
    EXPECT_NE(parlox({"speak", "--text", "hello"}).exit_code, 0);
    std::vector<std::string> shown;
    // The failure notice serves as a marker: once it is there, a notice for the earlier cancel
    // would be expected in the list too. Running out of time is no failure in itself; the
    // comparison below then fails and prints what was shown.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        shown.clear();
        for (const auto& call : notices_->calls()) shown.push_back(call.body);
        if (std::any_of(shown.begin(), shown.end(), [](const auto& b) { return b.starts_with("Read-aloud failed"); })) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(shown, std::vector<std::string>{"Read-aloud failed: TTS error (500): upstream exploded"});
}

TEST_F(ReadAloudProcess, FailuresReplyAndShowTheirNotice) {
    start_with_speech_server();
    FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.content_type = "text/plain";
    broken.body = "upstream exploded";
    speech_.queue(broken);
    const auto failed = parlox({"speak", "--text", "hello"});
    EXPECT_NE(failed.exit_code, 0);
    // Both streams are searched, so it does not matter which one the command writes its error to.
    EXPECT_NE((failed.out + failed.err).find("TTS synthesis failed: TTS error (500): upstream exploded"),
              std::string::npos)
        << failed.out << failed.err;
    auto calls = notices_->wait_for_calls(1, 5s);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Read-aloud failed: TTS error (500): upstream exploded");

    // Without a display nothing can be selected; the cause depends on the
    // machine (a uinput device or not), the notice carries the reply's text.
    const auto selection = parlox({"speak"});
    EXPECT_NE(selection.exit_code, 0);
    // Waits for two calls in total, as the first notice still counts.
    calls = notices_->wait_for_calls(2, 5s);
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[1].body.starts_with("Read-aloud: ")) << calls[1].body;
    // "Read-aloud: " has 12 characters, and the assertion above makes sure they are there before
    // they are cut off.
    EXPECT_NE((selection.out + selection.err).find(calls[1].body.substr(12)), std::string::npos)
        << selection.out << selection.err;
    EXPECT_EQ(status(), R"({"status":"ok","state":"idle"})");
}

TEST_F(ReadAloudProcess, WithoutATtsSectionNothingIsSent) {
    // The daemon still starts and serves with an empty config; only the reading is refused.
    start("");
    const auto refused = parlox({"speak", "--text", "hello"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE((refused.out + refused.err).find("TTS is not configured: add a [tts] section to config.toml"),
              std::string::npos)
        << refused.out << refused.err;
    EXPECT_TRUE(speech_.requests().empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
