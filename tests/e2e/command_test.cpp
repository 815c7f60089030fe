// `parlox command`, `parlox llm-command` and `parlox llm-command-set` against
// a running parloxd: the primary selection comes from xclip, the spoken
// instruction from speech played into the private sound server, the reply
// from a loopback chat model, and it is typed with XTEST into the X test
// client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon_fixture.hpp"
#include "desktop.hpp"
#include "fixtures.hpp"
#include "played_speech.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/pulse_server.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = silencegate::fixtures;
using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotificationServer;
using parlox::testing::play_to_the_end;
using parlox::testing::PulseServer;
using parlox::testing::read_file;
using parlox::testing::write_file;
using parlox::testing::Xvfb;
using parlox::testing::XTestClient;

// Leaves every other field of the reply at its default.
FakeHttpServer::Reply answer(std::string body) {
    FakeHttpServer::Reply r;
    r.body = std::move(body);
    return r;
}

// Wraps the text in a chat completion with a single choice. The text lands inside a JSON string
// unchanged, so the caller has to escape quotes, backslashes and line breaks.
FakeHttpServer::Reply chat(const std::string& escaped_content) {
    return answer(R"({"choices":[{"message":{"content":")" + escaped_content + R"("},"finish_reason":"stop"}]})");
}

// SetUp brings up the X server, the test client, sound, bus and the two HTTP servers with their
// usual answers. The daemon is left to start(), so a test can first replace an answer, the client
// or the config.
class VoiceCommandDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // All checks that can skip the test come before the first server is started.
        for (const char* program : {"xclip", "setxkbmap"})
            if (!parlox::testing::have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps)";
        auto utterance = fx::load("espeak_en_us_0");
        if (!utterance) GTEST_SKIP() << fx::missing_reason();
        auto played = parlox::testing::played_speech(*utterance);
        ASSERT_TRUE(played);
        write_file(home_.root() / "speech.wav", played->wav);

        pulse_ = std::make_unique<PulseServer>();
        ASSERT_TRUE(pulse_->ready()) << pulse_->log();
        x_ = std::make_unique<Xvfb>();
        x_env_ = {{"DISPLAY", x_->display()}};
        // Typing with XTEST presses keys, and the layout decides which characters they give. It is
        // therefore fixed before the client and the daemon connect.
        parlox::testing::run_tool({"setxkbmap", "-layout", "us"}, x_env_);
        client_ = std::make_unique<XTestClient>(x_->display());
        bus_ = std::make_unique<DbusDaemon>();
        notices_ = std::make_unique<FakeNotificationServer>(bus_->address());
        // The transcript begins with a small m and the instruction in the config with a capital
        // one, so a request to the model shows which of the two was used.
        sidecar_.reply_with(answer(R"({"text": "make it formal"})"));
        chat_.reply_with(chat("Dear Sir"));
    }

    void TearDown() override {
        if (!daemon_) return;
        // Signal first, then read, so that the log includes the daemon's shutdown.
        daemon_->signal(SIGTERM);
        const std::string log = daemon_->read_all_stdout(10s);
        daemon_->stop();
        if (HasFailure()) std::cerr << "parloxd's log:\n" << log;
    }

    fs::path config_file() const { return home_.root() / "config" / "parlox" / "config.toml"; }

    // The comments and the spacing of the [[llm_commands]] entry matter: a test later compares the
    // whole file after one value in it has been changed.
    std::string config_text() const {
        // The presses end every recording here: on a loaded machine the second
        // press may come after the default silence, which would end it first.
        return "[general]\nbackend = \"asr-sidecar\"\nsilence_timeout_ms = 0\n"
               "[audio]\ndevice = \"nullA.monitor\"\n"
               "[input]\nbackend = \"xtest\"\nkey_delay_ms = 1\n"
               "[asr-sidecar]\nurl = \"" + sidecar_.url("/transcribe") + "\"\n"
               "[llm]\napi_key = \"sk-e2e-1234\"\napi_url = \"" + chat_.url("/v1/chat/completions") + "\"\n\n"
               "# the tone\n[[llm_commands]]\nname = \"formal\"\nhotkey = \"Super+F\"\n"
               "instruction = \"Make it formal\"   # keep this\n";
    }

    void start(const std::string& config) {
        fs::create_directories(config_file().parent_path());
        write_file(config_file(), config);
        std::vector<std::string> env;
        // An inherited Wayland display is taken out so that only the private X server is left to
        // type into, and an inherited bus address so that the one added below is the only one.
        for (auto& e : home_.env("info"))
            if (!e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(std::move(e));
        env.push_back("DISPLAY=" + x_->display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        env.push_back("PULSE_SERVER=" + pulse_->server());
        daemon_ = start_parloxd(env);
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }

    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.env(), 30s);
        if (!r) throw std::runtime_error("parlox did not run: " + r.error().full_text());
        return *r;
    }

    void select(const std::string& text) { parlox::testing::xclip_copy(x_env_, "primary", text); }

    // The first request starts, speech is played, the second stops; then
    // the session runs to idle.
    void speak_between(const std::vector<std::string>& request) {
        // The second request answers "recording" like the first, so its output does not tell when
        // the work is done. Only the status does, and it stays busy through transcription, model
        // and typing.
        const auto first = parlox(request);
        ASSERT_EQ(first.out, "recording\n") << first.err;
        ASSERT_TRUE(play_to_the_end(*pulse_, home_.root() / "speech.wav"));
        const auto second = parlox(request);
        ASSERT_EQ(second.out, "recording\n") << second.err;
        EXPECT_TRUE(parlox::testing::eventually([&] { return parlox({"status"}).out == "idle\n"; }, 60s));
        ASSERT_EQ(parlox({"status"}).out, "idle\n");
    }

    // What the client shows once the test ends the line.
    std::string typed() {
        // The client hands over whole lines, so this presses Return through an XTEST keyboard of
        // its own. Every expected text therefore ends in a line break, and a bare "\n" means that
        // the daemon typed nothing. Call it when the daemon is idle, or the Return could land
        // inside the text.
        auto opened = injection::system_injector_openers(parlox::testing::desktop_host(x_env_)).xtest(1ms);
        if (!opened) return "<no XTEST keyboard: " + opened.error().full_text() + ">";
        if (!(*opened)->type_text("\n", {})) return "<the line could not be ended>";
        return client_->read(1, 3s);
    }

    std::string last_chat_request() {
        // With no request yet this gives an empty string, so a test fails in its own check instead
        // of reading the back of an empty list.
        auto requests = chat_.requests();
        return requests.empty() ? std::string() : requests.back().body;
    }

    // `daemon_` is declared last and so is destroyed first, before the servers and the display it
    // is connected to.
    DaemonHome home_;
    FakeHttpServer sidecar_;
    FakeHttpServer chat_;
    std::unique_ptr<PulseServer> pulse_;
    std::unique_ptr<Xvfb> x_;
    std::map<std::string, std::string> x_env_;
    std::unique_ptr<XTestClient> client_;
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<FakeNotificationServer> notices_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
};

TEST_F(VoiceCommandDaemon, CommandModeTypesTheModelsRewriteOfTheSelection) {
    start(config_text());
    select("hello there");
    speak_between({"command"});
    // The body is searched as raw JSON, where a line break is written as a backslash and an n,
    // hence the doubled backslashes.
    EXPECT_NE(last_chat_request().find("Selected text:\\nhello there\\n\\nInstruction: make it formal"),
              std::string::npos)
        << last_chat_request();
    EXPECT_EQ(typed(), "Dear Sir\n");
}

// No primary selection: the daemon copies the selection with Ctrl+C, which
// on X11 with backend xtest goes through XTEST too, and types the rewrite
// over it.
TEST_F(VoiceCommandDaemon, CommandModeCopiesTheSelectionThroughXtest) {
    // Assigning the new client directly would create it while the old one was still open, so the
    // old one is closed first. The new one gets the text that it hands out on Ctrl+C.
    client_.reset();
    client_ = std::make_unique<XTestClient>(x_->display(), std::chrono::milliseconds(0), "hello there");
    start(config_text());
    speak_between({"command"});
    EXPECT_NE(last_chat_request().find("Selected text:\\nhello there\\n\\nInstruction: make it formal"),
              std::string::npos)
        << last_chat_request();
    // The client shows the copy key as <C-c>. It stands in front of the reply, so the copy came
    // before the typing.
    EXPECT_EQ(typed(), "<C-c>Dear Sir\n");
}

TEST_F(VoiceCommandDaemon, AModelThatNeverAnswersEndsAtTheLimitOrOnCancelKeepingWhatWasSaid) {
    FakeHttpServer::Reply silent = chat("Dear Sir");
    // 120 s is far beyond the longest wait of 45 s below, so no case can end because the model
    // answered after all.
    silent.silence = 120s;
    chat_.reply_with(silent);
    start(config_text());
    select("hello there");
    struct Case {
        const char* name;
        std::vector<std::string> request;
        bool cancel;
        std::string label;
    };
    const Case cases[] = {
        {"a named command, cancelled while it waits", {"llm-command", "formal"}, true, "llm:formal (not applied)"},
        {"command mode at the limit", {"command"}, false, "command (not applied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests add up over both cases, so each one waits for one more than there were at its
        // start.
        const std::size_t asked = chat_.requests().size();
        ASSERT_EQ(parlox(c.request).out, "recording\n");
        ASSERT_TRUE(play_to_the_end(*pulse_, home_.root() / "speech.wav"));
        ASSERT_EQ(parlox(c.request).out, "recording\n");
        // From here on the daemon is waiting for the model. A cancel sent earlier would test the
        // recording or the transcription instead.
        ASSERT_TRUE(chat_.wait_for_requests(asked + 1, 20s));
        const auto waiting = std::chrono::steady_clock::now();
        if (c.cancel) {
            const auto cancelled = parlox({"cancel"});
            EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
        }
        // At once after a cancel; within the 30 s limit (and a margin for a loaded machine) otherwise.
        const auto limit = c.cancel ? 5s : 45s;
        while (parlox({"status"}).out != "idle\n" && std::chrono::steady_clock::now() - waiting < limit)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(parlox({"status"}).out, "idle\n");
        if (!c.cancel) {
            // The lower bound shows that the limit ended the wait and not an early failure. It
            // lies below 30 s because the clock here starts a little after the daemon's own.
            EXPECT_GE(std::chrono::steady_clock::now() - waiting, 25s);
        }
        const auto log = parlox({"log"}).out;
        // The spoken words stay in the log although the command was not applied, so the user does
        // not lose them.
        EXPECT_NE(log.find("make it formal"), std::string::npos) << log;
        EXPECT_NE(log.find(c.label), std::string::npos) << log;
    }
    // Neither case may have typed anything, so the line holds only the Return from typed() itself.
    EXPECT_EQ(typed(), "\n");
}

TEST_F(VoiceCommandDaemon, AToggleWhileCommandModeRecordsTypesTheSpeechAsADictation) {
    start(config_text());
    select("hello there");
    ASSERT_EQ(parlox({"command"}).out, "recording\n");
    ASSERT_TRUE(play_to_the_end(*pulse_, home_.root() / "speech.wav"));
    const auto stopped = parlox({"toggle"});
    EXPECT_EQ(stopped.out, "idle\n") << stopped.err;
    // The transcript itself is typed and the selection plays no part: the toggle turns the open
    // command into a plain dictation, and the model is never asked.
    EXPECT_EQ(typed(), "make it formal\n");
    EXPECT_TRUE(chat_.requests().empty());
    ASSERT_EQ(sidecar_.requests().size(), 1u);
    EXPECT_NE(parlox({"log"}).out.find("asr-sidecar"), std::string::npos);
}

TEST_F(VoiceCommandDaemon, NamedCommandsUseTheirInstructionAndTakeANewOne) {
    const std::string config = config_text();
    start(config);
    speak_between({"llm-command", "formal"});
    // The capital M shows that the instruction came from the config entry and not from the spoken
    // words.
    EXPECT_NE(last_chat_request().find("Instruction: Make it formal"), std::string::npos) << last_chat_request();
    EXPECT_EQ(typed(), "Dear Sir\n");
    EXPECT_NE(parlox({"log"}).out.find("llm:formal"), std::string::npos);

    // A name that is not in the config is refused by the client at once, without a recording being
    // started.
    const auto unknown = parlox({"llm-command", "nope"});
    EXPECT_NE(unknown.exit_code, 0);
    EXPECT_NE(unknown.err.find("no llm_commands entry named 'nope' \u2014 check config.toml"), std::string::npos)
        << unknown.err;

    select("  Translate to German ");
    const auto set = parlox({"llm-command-set", "formal"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    std::string expected = config;
    // 16 is the length of the old value with its quotes, 14 characters and 2. The new value stands
    // without the spaces that surround the selection.
    expected.replace(expected.find("\"Make it formal\""), 16, "\"Translate to German\"");
    // Comparing the whole file proves that the comments, the spacing and the other tables survived
    // the change.
    EXPECT_EQ(read_file(config_file()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
    // The file holds `api_key`, so after the rewrite only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same daemon is still running, so the new instruction takes effect without a restart.
    speak_between({"llm-command", "formal"});
    EXPECT_NE(last_chat_request().find("Instruction: Translate to German"), std::string::npos) << last_chat_request();
    EXPECT_EQ(typed(), "Dear Sir\n");

    // A file that no longer parses is left as it is; the instruction still changes.
    const std::string broken = "[general\nbackend = \"asr-sidecar\"\n";
    write_file(config_file(), broken);
    select("Shorter");
    // The command succeeds although the file cannot be updated: the new instruction then lives
    // only in the running daemon, as the last request shows.
    EXPECT_EQ(parlox({"llm-command-set", "formal"}).exit_code, 0);
    EXPECT_EQ(read_file(config_file()), broken);
    // The broken file was not replaced at all, so there is no backup of it either.
    EXPECT_FALSE(fs::exists(config_file().string() + ".bak"));
    speak_between({"llm-command", "formal"});
    EXPECT_NE(last_chat_request().find("Instruction: Shorter"), std::string::npos) << last_chat_request();
}

}  // namespace
}  // namespace parlox::daemon::testing
