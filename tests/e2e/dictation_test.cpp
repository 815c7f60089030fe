// `parlox toggle` twice types what was said: parloxd records the private
// pulseaudio's nullA monitor while the test plays speech into nullA, sends the
// clip to the sidecar fake, and types the cleaned text with XTEST into the X
// test client; notices reach a fake notification server on a private bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "build_paths.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon_fixture.hpp"
#include "desktop.hpp"
#include "fixtures.hpp"
#include "played_speech.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/pulse_server.hpp"
#include "support/readme_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "support/x_window_manager.hpp"
#include "support/xvfb.hpp"
#include "text_lines.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = silencegate::fixtures;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotificationServer;
using parlox::testing::lines_of;
using parlox::testing::PulseServer;
using parlox::testing::read_file;
using parlox::testing::write_file;
using parlox::testing::Xvfb;
using parlox::testing::XTestClient;
using Clock = std::chrono::steady_clock;

// `delay` becomes the fake's `silence`. The tests pass a long one to hold a request open while the
// daemon is still transcribing.
FakeHttpServer::Reply json_reply(int status, std::string body, std::chrono::milliseconds delay = {}) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.silence = delay;
    return r;
}

// The order of the calls is kept, so a test can compare the result with a list of notices in
// sequence.
std::vector<std::string> bodies(const std::vector<FakeNotificationServer::Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.body);
    return out;
}

// Everything a dictation passes through, each private to the test.
class Dictation : public ::testing::Test {
protected:
    // Each skip returns from SetUp early. googletest then leaves out the test body but still runs
    // TearDown, so TearDown has to cope with members that were not set up.
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps)";
        auto utterance = fx::load("espeak_en_us_0");
        if (!utterance) GTEST_SKIP() << fx::missing_reason();
        auto played = parlox::testing::played_speech(*utterance);
        ASSERT_TRUE(played);
        // Kept as the yardstick for the first test, which checks the uploaded audio and the logged
        // duration against it.
        speech_seconds_ = played->seconds;
        write_file(home_.root() / "speech.wav", played->wav);
        auto quiet = audio::encode_wav(fx::silence(24000));
        ASSERT_TRUE(quiet);
        write_file(home_.root() / "silence.wav", std::string(quiet->begin(), quiet->end()));

        pulse_ = std::make_unique<PulseServer>();
        ASSERT_TRUE(pulse_->ready()) << pulse_->log();
        if (!parlox::testing::have_program("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed (scripts/install-deps)";
        x_ = std::make_unique<Xvfb>();
        // XTEST sends key codes and the server's layout turns them into characters, so a fixed
        // layout is needed for the client to show the text that was meant.
        parlox::testing::run_tool({"setxkbmap", "-layout", "us"}, {{"DISPLAY", x_->display()}});
        client_ = std::make_unique<XTestClient>(x_->display());
        bus_ = std::make_unique<DbusDaemon>();
        // The order matters here: the client needs the display of `x_`, and the notification
        // server needs the address of `bus_`.
        notices_ = std::make_unique<FakeNotificationServer>(bus_->address());
    }

    void TearDown() override {
        // `daemon_` is null after a skip, when the test has already taken the log itself, and when
        // the fixture did not start the daemon.
        if (!daemon_) return;
        const std::string log = stop_and_read_log();
        if (HasFailure()) std::cerr << "parloxd's log:\n" << log;
    }

    // `sidecar_lines` go into [asr-sidecar], `extra` at the end.
    void write_config(const std::string& extra = {}, const std::string& sidecar_lines = {}) {
        fs::create_directories(home_.root() / "config" / "parlox");
        // The pieces rely on their place in the TOML. `general_extra_` lands in [general] because
        // [audio] has not begun; `sidecar_lines` must end with a newline or it runs into the next
        // header; `extra` follows [replacements], so it must open a table of its own. With this
        // config "um hello world" becomes "hello planet": the filler goes and "world" is replaced.
        write_file(home_.root() / "config" / "parlox" / "config.toml",
                   "[general]\nbackend = \"asr-sidecar\"\nremove_filler_words = true\n" + general_extra_ +
                   "[audio]\ndevice = \"nullA.monitor\"\n"
                   "[input]\nbackend = \"" + input_backend_ + "\"\nkey_delay_ms = 1\n"
                   "[asr-sidecar]\nurl = \"" +
                       sidecar_.url("/transcribe") +
                       "\"\n" + sidecar_lines +
                       "[replacements]\n\"world\" = \"planet\"\n" +
                       extra);
    }

    void start(const std::string& pulse_server) {
        std::vector<std::string> env;
        // Inherited display and bus entries are dropped before the test's own are added, so the
        // daemon cannot end up on the desktop or session bus of whoever runs the tests.
        for (auto& e : home_.env("info")) {
            if (!e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(std::move(e));
        }
        env.push_back("DISPLAY=" + x_->display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        // The sound server is a parameter because one test points the daemon at a socket that does
        // not exist.
        env.push_back("PULSE_SERVER=" + pulse_server);
        daemon_ = start_parloxd(env);
        // Returns once the control socket answers, so a `parlox` command right after this finds a
        // daemon to talk to.
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }

    std::string stop_and_read_log() {
        std::string log = stop_parloxd(*daemon_);
        // Clearing the pointer tells TearDown there is nothing left to stop, and lets a test call
        // start() again on the same home.
        daemon_.reset();
        return log;
    }

    // Ends the daemon with `sig` and gives what it logged.
    std::string end_daemon(int sig) {
        // The log is read between the signal and stop(), so it holds what the daemon writes on its
        // way down, and the signal under test is what ends it.
        daemon_->signal(sig);
        std::string log = daemon_->read_all_stdout(20s);
        daemon_->stop();
        daemon_.reset();
        return log;
    }

    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.env(), 30s);
        // Throws just when the program could not be run; a non-zero exit comes back as a normal
        // result for the test to check. Inside std::async the exception is carried to the future's
        // get().
        if (!r) throw std::runtime_error("parlox did not run: " + r.error().full_text());
        return *r;
    }

    // Plays the speech (or the silence) into nullA and waits for it to end.
    void say(const char* file = "speech.wav") {
        // Blocks until playback is over, so a toggle that follows cannot cut the clip short.
        ASSERT_TRUE(parlox::testing::play_to_the_end(*pulse_, home_.root() / file));
    }

    // What the client shows once the test ends the line itself: it hands
    // over whole lines, and the daemon typed before it answered.
    std::string typed() {
        // The test opens an XTEST keyboard of its own on the same display and types a newline,
        // which completes the line the daemon left open. If the daemon typed "hello planet" the
        // result is "hello planet\n"; if it typed nothing the result is "\n". Failures come back
        // as text in angle brackets, so the caller's comparison fails and shows the reason.
        auto opened = injection::system_injector_openers(parlox::testing::desktop_host({{"DISPLAY", x_->display()}}))
                          .xtest(std::chrono::milliseconds(1));
        if (!opened) return "<no XTEST keyboard: " + opened.error().full_text() + ">";
        auto done = (*opened)->type_text("\n", {});
        if (!done) return "<the line could not be ended>";
        return client_->read(1, 3s);
    }

    fs::path history_file() const { return home_.root() / "data" / "parlox" / "history.jsonl"; }
    fs::path recovery_dir() const { return home_.root() / "cache" / "parlox" / "recovery"; }
    std::vector<fs::path> recovery_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With an error code the iterator of a missing folder equals the end iterator, so a folder
        // that was not created and an empty one both give an empty list.
        for (const auto& e : fs::directory_iterator(recovery_dir(), ec)) out.push_back(e.path());
        return out;
    }

    // A daemon on the sidecar back end turns the one recovery file into text.
    void recover_through_the_sidecar() {
        // Needs the previous daemon stopped and exactly one file in the recovery folder. The
        // config is rewritten first, so this works after a session on the realtime back end too.
        // The file is gone afterwards, which lets a loop over cases start the next one with an
        // empty folder.
        write_config();
        sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})"));
        start(pulse_->server());
        const auto recovered = parlox({"transcribe-recovery"});
        EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
        // "planet" instead of "world" shows that recovered text goes through the replacements as
        // well.
        EXPECT_EQ(recovered.out, "hello planet\n");
        EXPECT_TRUE(recovery_files().empty());
        stop_and_read_log();
    }

    // `seen` is the number of notices already dealt with and `more` the number still expected.
    // notices_after(3, 2) waits for five in total and returns those from the fourth on. The result
    // can be shorter if the wait runs out, so callers compare the whole list or assert its size.
    std::vector<std::string> notices_after(std::size_t seen, std::size_t more) {
        auto all = bodies(notices_->wait_for_calls(seen + more, 10s));
        // std::min keeps the start iterator inside the list when fewer than `seen` notices have
        // come.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end()};
    }

    // write_config() reads this and `general_extra_`, so a test has to change them before calling
    // it.
    std::string input_backend_ = "xtest";
    std::string general_extra_;  // more lines of [general]
    // Members are destroyed in reverse order, so the daemon goes first, then the notification
    // server and its bus, the X client and its display, the sound server, the sidecar and last the
    // home folder. Keep each one declared after what it depends on.
    DaemonHome home_;
    FakeHttpServer sidecar_;
    std::unique_ptr<PulseServer> pulse_;
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<XTestClient> client_;
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<FakeNotificationServer> notices_;
    // Null while no daemon started by start() is running.
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
    double speech_seconds_ = 0;
};

TEST_F(Dictation, TwoTogglesTypeTheCleanedTranscriptAndKeepItInTheHistory) {
    write_config();
    start(pulse_->server());
    sidecar_.reply_with(json_reply(200, R"({"text": "um hello world"})"));

    // Taken before the first toggle, and `recorded` after the second has returned, so the
    // difference is an upper bound for the length of the recording.
    const auto started = Clock::now();
    const auto first = parlox({"toggle"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "recording\n");
    EXPECT_EQ(bodies(notices_->wait_for_calls(1, 5s)), std::vector<std::string>{"Dictating..."});
    say();
    const auto second = parlox({"toggle"});
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "idle\n");
    // The reply came only once the text was typed.
    EXPECT_EQ(typed(), "hello planet\n");

    // The wait counts from the start of the test, so the "Dictating..." seen above is the first of
    // these three.
    EXPECT_EQ(bodies(notices_->wait_for_calls(3, 5s)),
              (std::vector<std::string>{"Dictating...", "Transcribing...", "Done: hello planet"}));
    const auto requests = sidecar_.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string wav;
    // The upload is a multipart form; the audio part is found by its RIFF magic instead of its
    // field name.
    for (const auto& p : requests[0].parts) {
        if (p.data.starts_with("RIFF")) wav = p.data;
    }
    // 44 bytes is the plain WAV header. The check keeps the reads at offsets 22 to 25 and the
    // subtraction below within range.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1u);  // mono
    // The sample rate is stored low byte first; 16000 is 0x3E80, so byte 24 is 0x80 and byte 25 is
    // 0x3E.
    EXPECT_EQ(static_cast<unsigned char>(wav[24]) | (static_cast<unsigned char>(wav[25]) << 8), 16000);
    // Most of what was played was heard.
    EXPECT_GT(static_cast<double>(wav.size() - 44) / 32000.0, speech_seconds_ * 0.7);

    const auto history = lines_of(read_file(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find(R"("text":"hello planet","backend":"asr-sidecar","language":"en","duration_secs":)"),
              std::string::npos)
        << history[0];
    // `"duration_secs":` is 16 characters long, so the substring starts at the number, and
    // std::stod stops at the first character that does not belong to it.
    const double duration = std::stod(history[0].substr(history[0].find("\"duration_secs\":") + 16));
    // The recording begins before the speech and ends after it, so it must be longer than the
    // clip; the half second above the measured wall time is tolerance.
    EXPECT_GT(duration, speech_seconds_);
    EXPECT_LE(duration, recorded + 0.5);

    EXPECT_NE(parlox({"log"}).out.find("hello planet"), std::string::npos);
    EXPECT_EQ(parlox({"status"}).out, "idle\n");
    // The clip's recovery copy went once the text was safe.
    EXPECT_TRUE(recovery_files().empty());
}

// Whether this process can open /dev/uinput for writing (root on a machine
// that has it): then `auto` types there, into nothing Xvfb reads.
bool uinput_opens() {
    // Opening the node creates no input device, as that takes further ioctls, so this probe has no
    // effect on the machine.
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// `auto` without /dev/uinput cannot type on X11: the text is left on the
// clipboard, one notice says so and names XTEST, and the history keeps it.
TEST_F(Dictation, WithoutUinputTheTextIsOnTheClipboardAndTheNoticeNamesXtest) {
    if (uinput_opens()) GTEST_SKIP() << "parloxd could open /dev/uinput here: this needs a machine without it";
    if (!parlox::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
    input_backend_ = "auto";
    // Notices off: this one comes all the same.
    general_extra_ = "notify = false\n";
    write_config();
    start(pulse_->server());
    sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})"));

    ASSERT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    EXPECT_EQ(parlox({"toggle"}).out, "idle\n");
    // With ordinary notices on, the first body would be "Dictating...", so the exact comparison
    // below also shows that `notify = false` was respected.
    const auto seen = bodies(notices_->wait_for_calls(1, 10s));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0],
              "Could not type the text: it is on the clipboard. To type next time, set [input] backend = \"xtest\" "
              "(no permission needed) or run parlox setup for /dev/uinput.");
    // An X selection is served by the client that owns it, not stored by the server, so the
    // clipboard is read while the daemon is still running.
    EXPECT_EQ(parlox::testing::run_tool({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x_->display()}}),
              "hello planet");
    const auto history = lines_of(read_file(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find(R"("text":"hello planet")"), std::string::npos) << history[0];
    // Nothing reached the window.
    EXPECT_EQ(typed(), "\n");
    const std::string log = stop_and_read_log();
    EXPECT_NE(log.find("failed to inject text: "), std::string::npos) << log;
    EXPECT_NE(log.find("put the text that could not be typed on the clipboard"), std::string::npos) << log;
}

TEST_F(Dictation, AStopOfTheDaemonKeepsTheDictationInProgressForRecovery) {
    struct Case {
        const char* name;
        bool uploading;  // the second toggle came and the sidecar holds the upload
        int sig;
    };
    const Case cases[] = {
        {"SIGTERM while recording", false, SIGTERM},
        {"SIGTERM while the sidecar holds the upload", true, SIGTERM},
        {"SIGKILL while the sidecar holds the upload", true, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config();
        start(pulse_->server());
        // The 60 s delay is far longer than the waits below, so the upload is still unanswered
        // when the signal arrives.
        sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})", 60s));
        // The sidecar fake outlives the cases and its list of requests grows with them: after the
        // first case it already holds the upload made by the recovery. Waiting for `asked + 1`
        // therefore means a new upload and not an old one.
        const std::size_t asked = sidecar_.requests().size();
        ASSERT_EQ(parlox({"toggle"}).out, "recording\n");
        say();
        std::future<ProcessResult> stopping;
        if (c.uploading) {
            // The second toggle does not return until transcription is over, so it runs on another
            // thread while this one ends the daemon.
            stopping = std::async(std::launch::async, [&] { return parlox({"toggle"}); });
            ASSERT_TRUE(sidecar_.wait_for_requests(asked + 1, 10s));
        }
        const std::string log = end_daemon(c.sig);
        // Collected after the daemon has gone, as before that the call could block on the held
        // upload. Its result is ignored because the daemon went away underneath it. In the
        // recording case the future was not set, hence the check.
        if (stopping.valid()) (void)stopping.get();
        const auto files = recovery_files();
        ASSERT_EQ(files.size(), 1u) << log;
        // SIGKILL cannot be caught, so no closing message can be expected. That the file is there
        // all the same shows that the audio was on disk before the upload was answered.
        if (c.sig == SIGTERM) {
            EXPECT_NE(log.find("saved the dictation in progress to " + files[0].string() +
                               "; recover it with 'parlox transcribe-recovery'"),
                      std::string::npos)
                << log;
        }
        // Starts a fresh daemon on the same home and replaces the delayed reply with an immediate
        // one, then leaves the recovery folder empty for the next case.
        recover_through_the_sidecar();
    }
}

TEST_F(Dictation, NothingHeardCancelsAndRefusalsTypeNothing) {
    write_config();
    start(pulse_->server());
    sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})"));

    // Only silence played: the gate keeps the clip from the back end.
    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say("silence.wav");
    EXPECT_EQ(parlox({"toggle"}).out, "idle\n");
    // The skip is the last word: no "Done: " for nothing (the cancel's two
    // notices come next).
    auto seen = notices_after(0, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[2].starts_with("Skipped: the audio was ")) << seen[2];
    EXPECT_TRUE(sidecar_.requests().empty());
    // Later calls to notices_after() start from here. A stray notice after the skip would be the
    // fourth one and break the exact comparison that follows the cancel.
    std::size_t count = 3;

    // A cancel while recording drops the clip.
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"toggle"})"), R"({"status":"ok","state":"recording"})");
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"cancel"})"), R"({"status":"ok","state":"idle"})");
    EXPECT_EQ(notices_after(count, 2), (std::vector<std::string>{"Dictating...", "Dictation cancelled"}));
    count += 2;
    // Cancelling while idle is reported as an error and not accepted as a no-op.
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"cancel"})"),
              R"({"status":"error","message":"invalid state transition from idle on cancel"})");
    // 'e1' is refused before recording starts: the next plain toggle answers "recording", which it
    // would not do had this one begun a session.
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"toggle","language":"e1"})"),
              R"({"status":"error","message":"invalid language 'e1': use an ISO 639 code like 'en', optionally with a )"
              R"(region ('en-US'), or 'auto'"})");

    // While the back end takes its time: a third toggle and a cancel are
    // refused, and the session still ends with the text typed.
    sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})", 1500ms));
    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    // The language comes with the toggle that stops the session, where it has no effect; the log
    // is checked for the warning further down.
    auto stopping = std::async(std::launch::async, [&] { return parlox({"toggle", "-l", "de"}); });
    // The silent clip, the cancel and the refused toggle sent nothing to the sidecar, so the first
    // request is this upload. Once it has arrived the daemon is transcribing, and the 1500 ms
    // delay leaves time for the two refusals.
    ASSERT_TRUE(sidecar_.wait_for_requests(1, 10s));
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"toggle"})"),
              R"({"status":"error","message":"cannot toggle while transcribing"})");
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"cancel"})"),
              R"({"status":"error","message":"invalid state transition from transcribing on cancel"})");
    // Waits for the stopping toggle to answer, which happens after the text is typed, so typed()
    // can be called straight away.
    EXPECT_EQ(stopping.get().out, "idle\n");
    EXPECT_EQ(typed(), "hello planet\n");
    EXPECT_EQ(sidecar_.requests().size(), 1u);
    EXPECT_EQ(lines_of(read_file(history_file())).size(), 1u);

    const std::string log = stop_and_read_log();
    EXPECT_NE(log.find("language override 'de' ignored \u2014 this session was started with 'en'; pass -l on the "
                       "toggle that starts recording"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("rejected language override: invalid language 'e1'"), std::string::npos) << log;
}

TEST_F(Dictation, AFailedTranscriptionKeepsTheAudioForRecovery) {
    write_config();
    start(pulse_->server());
    sidecar_.reply_with(json_reply(500, R"({"detail": "model crashed"})"));

    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    EXPECT_EQ(parlox({"toggle"}).out, "idle\n");
    // Four notices are expected. The third carries the path of the saved audio and the retry
    // command on lines of their own, and the fourth must be a single line.
    const auto seen = notices_after(0, 4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[2].starts_with("Transcription failed: ")) << seen[2];
    EXPECT_NE(seen[2].find("\nAudio saved to " + recovery_dir().string()), std::string::npos) << seen[2];
    EXPECT_TRUE(seen[2].ends_with("\nRetry with: parlox transcribe-recovery")) << seen[2];
    EXPECT_TRUE(seen[3].starts_with("Transcription failed: ")) << seen[3];
    EXPECT_EQ(seen[3].find('\n'), std::string::npos) << seen[3];
    EXPECT_FALSE(fs::exists(history_file()));
    // This form of directory_iterator throws if the folder is missing, unlike recovery_files(), so
    // the count after the recovery below also requires that the emptied folder still exists.
    ASSERT_EQ(std::distance(fs::directory_iterator(recovery_dir()), fs::directory_iterator()), 1);

    // The same daemon serves the recovery; a new reply from the sidecar is enough, with no
    // restart.
    sidecar_.reply_with(json_reply(200, R"({"text": "hello world"})"));
    const auto recovered = parlox({"transcribe-recovery"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_EQ(recovered.out, "hello planet\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(recovery_dir()), fs::directory_iterator()), 0);
    ProcessOptions o;
    o.argv = {"xclip", "-o", "-selection", "clipboard"};
    o.env = std::vector<std::string>{"DISPLAY=" + x_->display(), "PATH=/usr/bin:/bin"};
    o.timeout = 5s;
    // A missing xclip drops just this check; the rest of the test still counts.
    if (parlox::testing::have_program("xclip")) {
        auto pasted = run_process(o);
        ASSERT_TRUE(pasted);
        EXPECT_EQ(pasted->out, "hello planet");
    }
    // Copied, not typed.
    EXPECT_EQ(typed(), "\n");
}

TEST_F(Dictation, WithoutASoundServerTheMicrophoneFailureIsTheReply) {
    std::error_code ec;
    // A pcmC node is an ALSA sound device, which could be used as a microphone without a sound
    // server. A machine without /dev/snd gives an empty loop and the test runs.
    for (const auto& e : fs::directory_iterator("/dev/snd", ec)) {
        if (e.path().filename().string().starts_with("pcmC")) GTEST_SKIP() << "this machine has a sound card";
    }
    write_config();
    // The socket is not created, so a connection to the sound server cannot succeed.
    start("unix:" + (home_.root() / "no-server").string());
    const auto reply = request(home_.socket(), R"({"cmd":"toggle"})");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(
        R"({"status":"error","message":"No microphone found: no default audio input device available.)"))
        << *reply;
    // The failed start must not leave the daemon stuck in the recording state.
    EXPECT_EQ(parlox({"status"}).out, "idle\n");
    EXPECT_TRUE(sidecar_.requests().empty());
}

// A realtime server of the user's own (the Lemonade dialect) as a fake on
// 127.0.0.1: text comes back while the audio streams and is typed at once.
std::string streaming_config(const parlox::testing::FakeWsServer& server, int silence_ms) {
    // Unlike write_config(), this sets no replacements, so the tests expect "Hello world" typed as
    // the server sent it. The tests that stop with a toggle pass 0 for `silence_ms`, and the one
    // about stopping on silence passes 1000.
    return "[general]\nbackend = \"openai-compatible-realtime\"\nsilence_timeout_ms = " + std::to_string(silence_ms) +
           "\n[audio]\ndevice = \"nullA.monitor\"\n[input]\nbackend = \"xtest\"\nkey_delay_ms = 1\n"
           "[openai-compatible-realtime]\nurl = \"" +
           server.url("/v1/realtime?intent=transcription") + "\"\n";
}

// Both strings are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string completed(const std::string& item, const std::string& text) {
    return R"({"type":"conversation.item.input_audio_transcription.completed","item_id":")" + item +
           R"(","transcript":")" + text + R"("})";
}

TEST_F(Dictation, StreamingTypesWhileSpeakingAndTheSecondToggleWaitsForTheLastText) {
    using parlox::testing::WsAction;
    // A rule names a frame type, which occurrence of it to react to, and what to do then. Item "a"
    // completes on the first audio frame and "b" on the third, and the commit completes "b" again.
    // The expected text holds "how are you" once, so a repeated completion of an item must not be
    // typed twice, and a space must separate the two items.
    parlox::testing::FakeWsServer server({.rules = {
                                              {"input_audio_buffer.append", 1, {WsAction::send(completed("a", "Hello world"))}},
                                              {"input_audio_buffer.append", 3, {WsAction::send(completed("b", "how are you"))}},
                                              {"input_audio_buffer.commit", 1, {WsAction::send(completed("b", "how are you"))}},
                                          }});
    fs::create_directories(home_.root() / "config" / "parlox");
    write_file(home_.root() / "config" / "parlox" / "config.toml", streaming_config(server, 0));
    start(pulse_->server());

    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    const auto second = parlox({"toggle"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "idle\n");
    EXPECT_EQ(typed(), "Hello world how are you\n");
    const auto sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto frames = parlox::testing::text_frames(sessions[0]);
    // At least three frames: the session update, one piece of audio and the commit. The first and
    // last are compared as raw text, so the order of the JSON keys counts.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front(), R"({"session":{"model":"Whisper-Tiny","turn_detection":{"type":"server_vad"}},"type":"session.update"})");
    EXPECT_EQ(frames.back(), R"({"type":"input_audio_buffer.commit"})");
    const auto log = parlox({"log"}).out;
    EXPECT_NE(log.find("Hello world how are you"), std::string::npos) << log;
    EXPECT_NE(log.find("openai-compatible-realtime"), std::string::npos) << log;
    // The whole text came: no audio is kept.
    EXPECT_TRUE(recovery_files().empty());
}

TEST_F(Dictation, AFailingRealtimeServerLeavesTheSessionsAudioForRecovery) {
    using parlox::testing::FakeWsServer;
    using parlox::testing::WsAction;
    struct Case {
        const char* name;
        FakeWsServer::Options server;
    };
    // Even with the upgrade refused, the first toggle must answer "recording" and the audio must
    // be kept, so a connection failure does not end the capture.
    const std::vector<Case> cases = {
        {"the upgrade refused with 401", {.refuse_status = 401}},
        {"closed after five frames", {.rules = {{"input_audio_buffer.append", 5, {WsAction::close()}}}}},
        // The engine's own limit after the commit (30 s) ends the wait.
        {"never finishing after the stop", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has its own server with its own URL, so the config is written again before
        // the daemon starts.
        FakeWsServer server(c.server);
        write_file(home_.root() / "config" / "parlox" / "config.toml", streaming_config(server, 0));
        start(pulse_->server());
        EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
        say();
        // Calls run_parlox() directly because parlox() gives up after 30 s, the same length as the
        // engine's limit in the last case.
        auto stopped = run_parlox({"toggle"}, home_.env(), 90s);
        ASSERT_TRUE(stopped) << stopped.error().full_text();
        // The toggle answers "idle" in all three cases; the failure shows in the log and in the
        // saved file.
        EXPECT_EQ(stopped->out, "idle\n") << stopped->err;
        const std::string log = stop_and_read_log();
        const auto files = recovery_files();
        ASSERT_EQ(files.size(), 1u) << log;
        EXPECT_NE(log.find("audio saved for recovery: " + files[0].string()), std::string::npos) << log;
        recover_through_the_sidecar();
    }
}

TEST_F(Dictation, PeerErrorsThatRepeatTheKeyNeverShowIt) {
    const std::string sidecar_key = "sk-planted-side-5501";
    const std::string speech_key = "sk-planted-tts-7702";
    FakeHttpServer speech;
    speech.reply_with(json_reply(400, "no such voice; request had Authorization: Bearer " + speech_key));
    // The first argument is a complete [tts] table for the end of the file, and the second a line
    // that falls under [asr-sidecar], so each service has a different key.
    write_config("[tts]\nenabled = true\nbackend = \"tts-sidecar\"\nurl = \"" + speech.url("/v1/audio/speech") +
                     "\"\napi_key = \"" + speech_key + "\"\n",
                 "api_key = \"" + sidecar_key + "\"\n");
    start(pulse_->server());
    sidecar_.reply_with(json_reply(500, R"({"detail": "upstream refused; headers were Authorization: Bearer )" +
                                            sidecar_key + R"("})"));

    std::string replies;
    const auto first = parlox({"toggle"});
    say();
    const auto second = parlox({"toggle"});
    const auto spoken = parlox({"speak", "--text", "hello"});
    EXPECT_NE(spoken.exit_code, 0);
    for (const auto* r : {&first, &second, &spoken}) replies += r->out + r->err;
    // The mask has to be present: it shows that the peer's message was passed on with the key
    // replaced. A message dropped altogether would satisfy the searches for the key without
    // testing the masking.
    EXPECT_NE(spoken.err.find("***"), std::string::npos) << spoken.err;
    ASSERT_TRUE(speech.wait_for_requests(1));
    // The peer did receive the real key, so the masking applies to what is shown and not to what
    // is sent.
    EXPECT_EQ(speech.requests()[0].header("Authorization"), "Bearer " + speech_key);

    const auto shown = bodies(notices_->wait_for_calls(4, 10s));
    std::string notices;
    for (const auto& b : shown) notices += b + "\n";
    EXPECT_NE(notices.find("***"), std::string::npos) << notices;
    const std::string log = stop_and_read_log();
    EXPECT_NE(log.find("***"), std::string::npos) << log;
    std::string history;
    // The transcription failed, so there may be no history file; an empty string then passes the
    // search.
    if (fs::exists(history_file())) history = read_file(history_file());
    for (const std::string& key : {sidecar_key, speech_key}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(log.find(key), std::string::npos) << log;
        EXPECT_EQ(notices.find(key), std::string::npos) << notices;
        EXPECT_EQ(replies.find(key), std::string::npos) << replies;
        EXPECT_EQ(history.find(key), std::string::npos) << history;
    }
}

TEST_F(Dictation, StreamingStopsOnSilenceAfterSpeechAndRefusesAToggleMeanwhile) {
    using parlox::testing::WsAction;
    // The server takes its time to finish after the commit.
    parlox::testing::FakeWsServer server(
        {.rules = {{"input_audio_buffer.commit", 1, {WsAction::wait(1500ms), WsAction::send(completed("a", " "))}}}});
    fs::create_directories(home_.root() / "config" / "parlox");
    write_file(home_.root() / "config" / "parlox" / "config.toml", streaming_config(server, 1000));
    start(pulse_->server());

    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    // No second toggle is sent, so a commit as the last frame means the daemon stopped by itself.
    // The session list can still be empty when the predicate runs, hence the guard before `s[0]`.
    // The server now waits 1500 ms before it finishes, and the toggle below must be refused within
    // that time.
    ASSERT_TRUE(server.wait_until(
        [](const auto& s) {
            const auto frames = s.empty() ? std::vector<std::string>{} : parlox::testing::text_frames(s[0]);
            return !frames.empty() && frames.back() == R"({"type":"input_audio_buffer.commit"})";
        },
        10s));
    EXPECT_EQ(request(home_.socket(), R"({"cmd":"toggle"})"),
              R"({"status":"error","message":"cannot toggle while transcribing"})");
    const auto seen = notices_after(0, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"Dictating...", "Auto-stopped (silence detected)"}));
    // There is no stopping toggle to wait on here, so the end of the session is polled for, with a
    // limit that lets the check below report a daemon that hangs.
    const auto deadline = Clock::now() + 10s;
    while (parlox({"status"}).out != "idle\n" && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(parlox({"status"}).out, "idle\n");
    // The server's final transcript is a single space, which counts as no text: nothing is typed
    // and no history file appears.
    EXPECT_EQ(typed(), "\n");
    EXPECT_FALSE(fs::exists(history_file()));
}

// The process that serves the control socket at `socket`, as the kernel
// names it to a client.
std::optional<pid_t> server_of(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to the size of `sun_path` and ends it with a null byte, so a long
    // path cannot overrun the field.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    std::optional<pid_t> pid;
    ucred cred{};
    socklen_t len = sizeof cred;
    // On a connected Unix socket SO_PEERCRED gives a client the credentials of the process that
    // called listen(). If either call fails the result stays empty.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

// Without a service manager, as the README starts it: in a terminal (an
// xterm on a tmux pane with the keyboard's focus), the quick start's lines
// start parloxd, and a dictation types into that same terminal with no line
// of the daemon's log in it; the log is in its file.
TEST_F(Dictation, StartedAsTheReadmeSaysItTypesIntoItsTerminalWithNoLogLineThere) {
    if (!parlox::testing::have_program("xterm")) GTEST_SKIP() << "xterm is not installed (scripts/install-deps)";
    if (!parlox::testing::have_program("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
    const std::vector<std::string> start_lines = parlox::testing::readme_daemon_start_lines();
    ASSERT_EQ(start_lines.size(), 2u) << "the quick start makes the log's folder, then starts parloxd";
    write_config();
    sidecar_.reply_with(json_reply(200, R"({"text": "um hello world"})"));

    // parlox and parloxd on PATH, as an install leaves them.
    parlox::testing::TempDir programs;
    fs::create_directories(programs / "bin");
    fs::create_symlink(PARLOX_PATH, programs / "bin/parlox");
    fs::create_symlink(PARLOXD_PATH, programs / "bin/parloxd");
    std::vector<std::string> env;
    for (auto& e : home_.env("info")) {
        if (!e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));
    }
    // The fixed prompt "$ " is what the waits for the shell and for "$ hello planet" look for.
    env.insert(env.end(), {"DISPLAY=" + x_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                           "PULSE_SERVER=" + pulse_->server(), "PS1=$ "});
    // tmux gives a pane the PATH of the client that made the session: set here.
    const std::string shell = "PATH='" + (programs / "bin").string() + ":/usr/bin:/bin' exec env -u WAYLAND_DISPLAY sh -i";
    parlox::testing::TmuxServer tmux({.width = 100, .height = 30, .command = shell, .env = env});
    ASSERT_EQ(tmux.error(), "");
    parlox::testing::ChildProcess xterm({.argv = {"xterm", "-geometry", "100x30+0+0", "-e", "tmux", "-S",
                                                  tmux.socket().string(), "attach-session"},
                                         .extra_env = {"DISPLAY=" + x_->display()},
                                         .capture_stderr = true});
    // An attached count of 1 means the xterm is showing the pane, so keys typed into its window
    // reach the shell.
    ASSERT_TRUE(parlox::testing::eventually([&] { return tmux.display("#{session_attached}") == "1"; }, 60s))
        << "the xterm did not attach: " << xterm.read_all_stderr(1s);
    parlox::testing::XWindowManager wm(x_->display());
    std::optional<std::uint32_t> window;
    ASSERT_TRUE(parlox::testing::eventually([&] { return (window = wm.find_by_class("XTerm")).has_value(); }, 30s));
    // XTEST keys go to the window that has the focus, and the test client from SetUp is on the
    // same display, so the xterm is given the focus explicitly.
    wm.focus(*window);

    // The shell must have printed its prompt before the start lines are typed.
    ASSERT_TRUE(tmux.wait_for_text("$")) << tmux.last_capture();
    for (const std::string& line : start_lines) {
        tmux.send_text(line);
        tmux.send_keys({"Enter"});
    }
    const fs::path log_file = home_.root() / "state/parlox/parloxd.log";
    ASSERT_TRUE(wait_until_serving(home_.socket(), 60s)) << tmux.last_capture()
                                                         << (fs::exists(log_file) ? read_file(log_file) : "no log file");
    // Stopped by the process id the socket's server has, once that is the
    // parloxd the lines started.
    const std::optional<pid_t> pid = server_of(home_.socket());
    ASSERT_TRUE(pid);
    std::error_code ec;
    // /proc gives the real path of the executable even though the shell started it through a
    // symlink, hence the canonical path on the other side. The check comes before the guard below,
    // so no other process is sent a signal.
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec), fs::canonical(PARLOXD_PATH));
    // Stops the daemon on every way out of the test from here on, including a failed ASSERT. As it
    // is declared after the terminal and tmux, it runs before they are destroyed, while the pane
    // still exists, and waits up to 20 s for the process to go.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            (void)parlox::testing::eventually([&] { return !parlox::testing::process_alive(pid); }, 20s);
        }
    } stop{*pid};

    // Run inside the pane, this shows that the terminal can reach the daemon, and it leaves a
    // fresh prompt for the dictated text to follow.
    tmux.send_text("parlox status");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_line([](const std::string& line) { return line == "idle"; })) << tmux.last_capture();

    // The toggles run in the test's process, so their output stays out of the pane.
    EXPECT_EQ(parlox({"toggle"}).out, "recording\n");
    say();
    EXPECT_EQ(parlox({"toggle"}).out, "idle\n");
    // The text sits behind the prompt without a newline, so the shell does not run it as a
    // command.
    EXPECT_TRUE(tmux.wait_for_text("$ hello planet")) << tmux.last_capture();

    // Matches a timestamp, the daemon's module prefix or a level word between spaces; one of them
    // in a line is enough to count as log output.
    const std::regex log_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d|parloxd::| (INFO|WARN|ERROR) )");
    for (const std::string& line : tmux.lines()) EXPECT_FALSE(std::regex_search(line, log_line)) << line;
    const std::string log = read_file(log_file);
    // Shows that the daemon did log during the dictation, so a clean pane is not just the result
    // of a silent daemon.
    EXPECT_NE(log.find("dictation audio: "), std::string::npos) << log;
}

}  // namespace
}  // namespace parlox::daemon::testing
