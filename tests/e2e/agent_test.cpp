// `parlox agent` against a running parloxd with a Codex agent whose program
// is a shell stand-in: the listing, a typed turn whose reply is read aloud
// into a private pulseaudio by a speech server on 127.0.0.1 and shown by the
// fake notification server, a busy refusal, a stop and a reset. There is no
// user manager: the fake systemd-run says so, and turns start directly. A
// Claude Code agent runs the fake claude of tests/agent/fixtures, whose
// background runs report through the real `parlox agent-hook`.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "build_paths.hpp"
#include "daemon_fixture.hpp"
#include "fixtures.hpp"
#include "played_speech.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_and_bus.hpp"
#include "support/stand_in_programs.hpp"
#include "agent/store.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = silencegate::fixtures;
using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::eventually;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotificationServer;
using parlox::testing::PulseServer;
using parlox::testing::read_file;
using parlox::testing::kNoUserBusSystemdRun;
using parlox::testing::write_file;
using parlox::testing::write_program;

// The same id stands in the thread.started line of kFakeCodex below, so the two copies have to
// stay equal: the tests look for this one in the listing, in agents.json and behind "resume".
constexpr const char* kThread = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";

// Keeps its argv, environment, folder and prompt in $FAKE_RECORD; while the
// file "hang" is there it waits for a signal instead of answering.
constexpr const char* kFakeCodex = R"(#!/bin/sh
rec=$FAKE_RECORD
{ echo --start--; printf '%s\n' "$@"; } >> "$rec/args"
env > "$rec/env"
cat > "$rec/prompt"
if [ -e "$rec/hang" ]; then
    rm -f "$rec/hang"
    trap 'echo INT >> "$rec/signals"; exit 130' INT
    echo $$ > "$rec/ready"
    while :; do sleep 0.05; done
fi
cat <<'JSONL'
{"type":"thread.started","thread_id":"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70"}
{"type":"turn.started"}
{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Ran the suite.\n<spoken>All tests pass.</spoken>"}}
{"type":"turn.completed","usage":{"input_tokens":10}}
JSONL
)";

// Adds 5 ms for each full window of 80 samples whose root mean square is at least 1000, which fits
// a recording of 16000 samples a second. Samples behind the last full window are left out: 200
// samples make two windows, so at most 10 ms. A silent or empty recording gives 0.
double loud_ms(const std::vector<std::int16_t>& s) {
    constexpr std::size_t window = 80;
    double ms = 0;
    for (std::size_t at = 0; at + window <= s.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
        if (std::sqrt(sum / window) >= 1000.0) ms += 5.0;
    }
    return ms;
}

// Builds the speech server's answer to one request. With `hold_after` set the server stops partway
// through the chunks until release(), which keeps the daemon speaking for as long as a test needs
// it to.
FakeHttpServer::Reply speech(std::optional<std::size_t> hold_after = std::nullopt) {
    FakeHttpServer::Reply r;
    r.hold_after = hold_after;
    r.content_type = "audio/wav";
    // A second of speech: long enough for `parlox status` to see it.
    r.chunks.push_back(parlox::testing::loud_wav(2400));
    // Raw samples that go on where the first chunk, the only one built as a WAV, ends: ten chunks
    // of 2400 make 24000 in all.
    for (int i = 0; i < 9; ++i) r.chunks.push_back(parlox::testing::loud_pcm(2400));
    r.chunk_interval = 20ms;
    return r;
}

// Owns everything around the daemon: sound server, bus, notification server, speech and
// transcription servers. SetUp prepares these but starts no daemon; a test calls start() itself,
// because the config and environment are built there from its arguments, `agents_` and
// `extra_env_`, which must be set before.
class AgentDaemon : public ::testing::Test {
protected:
    // A skip or a failed ASSERT returns from here at once, leaving `pulse_`, `bus_` and `notices_`
    // possibly empty. A derived SetUp has to check for that before it goes on.
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(parlox::testing::start_sound_and_bus(pulse_, bus_, notices_, "nullA"));
        speech_.reply_with(speech());
        write_program(bin() / "systemd-run", kNoUserBusSystemdRun);
        // This one lies outside bin() and so is not found through PATH; the agent's `command`
        // names it by its full path.
        write_program(home_.root() / "codex", kFakeCodex);
        // The fake program only writes files into this folder and never creates it, so it has to
        // be there before the first turn.
        fs::create_directories(record());
        fs::create_directories(project());
        sidecar_.reply_with(heard("run the tests"));
    }
    // The spoken instruction, its silences around it, as a WAV for paplay.
    bool write_speech() {
        // False means that the recording is missing or could not be turned into playable speech.
        // Tests call this before start() and skip on false, so a skipped test has no daemon to
        // stop. say() needs the file written here.
        auto utterance = fx::load("espeak_en_us_0");
        if (!utterance) return false;
        auto played = parlox::testing::played_speech(*utterance);
        if (!played) return false;
        write_file(home_.root() / "speech.wav", played->wav);
        return true;
    }
    // Plays the instruction into nullA and waits for its end.
    void say() { ASSERT_TRUE(parlox::testing::play_to_the_end(*pulse_, home_.root() / "speech.wav")); }
    // The text goes into the JSON as it stands, so it must hold no quotes, backslashes or line
    // breaks. An empty text is fine and gives {"text": ""}, a successful answer with nothing
    // heard.
    static FakeHttpServer::Reply heard(const std::string& text) {
        FakeHttpServer::Reply r;
        r.body = R"({"text": ")" + text + R"("})";
        return r;
    }
    // Polls the recorded notifications for one whose body is exactly this text. All calls since
    // SetUp count, so a text shown earlier in the test satisfies it too.
    bool shown(const std::string& body, std::chrono::milliseconds limit = 10s) {
        return eventually([&] {
            for (const auto& call : notices_->calls())
                if (call.body == body) return true;
            return false;
        }, limit);
    }
    // Looks in the raw request bodies, with the closing quote as part of the search, so `text` has
    // to be the whole spoken text and not just its beginning. A match proves that the speech was
    // requested, not that it was played.
    bool said(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return eventually([&] {
            for (const auto& r : speech_.requests())
                if (r.body.find("\"input\":\"" + text + "\"") != std::string::npos) return true;
            return false;
        }, limit);
    }
    // The signal comes before the read so that the log also holds what the daemon writes while it
    // shuts down. A skipped test has no daemon and leaves at the first line.
    void TearDown() override {
        if (!daemon_) return;
        daemon_->signal(SIGTERM);
        log_ += daemon_->read_all_stdout(10s);
        daemon_->stop();
        if (HasFailure()) std::cerr << "parloxd's log:\n" << log_;
    }

    // bin() leads the daemon's PATH, record() is the fake program's $FAKE_RECORD, and project() is
    // the folder the agent is configured to work in.
    fs::path bin() const { return home_.root() / "bin"; }
    fs::path record() const { return home_.root() / "record"; }
    fs::path project() const { return home_.root() / "project"; }

    // `general` goes into [general]; `voice` adds the microphone and the
    // transcription sidecar for spoken instructions.
    void start(bool voice = false, const std::string& general = {}, std::optional<std::string> pulse_server = {}) {
        // The presses end the recordings unless a test asks for the silence:
        // on a loaded machine a second press may come after the default
        // silence, which would end it first.
        std::string config = "[general]\n" + general;
        // The key is appended directly behind `general`, while [general] is still the open table,
        // so `general` must be empty or end with a line break.
        if (general.find("silence_timeout_ms") == std::string::npos) config += "silence_timeout_ms = 0\n";
        if (voice) {
            // `backend` still belongs to [general] and therefore has to come before the [audio]
            // header. The microphone is the monitor of nullA, so whatever say() plays into nullA
            // is what the daemon records.
            config += "backend = \"asr-sidecar\"\n[audio]\ndevice = \"nullA.monitor\"\n[asr-sidecar]\nurl = \"" +
                      sidecar_.url("/transcribe") + "\"\n";
        }
        config += "[tts]\nenabled = true\nbackend = \"tts-sidecar\"\nurl = \"" +
                                   speech_.url("/v1/audio/speech") + "\"\n\n";
        config += agents_.empty() ? "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ndir = \"" +
                                        project().string() + "\"\ncommand = \"" + (home_.root() / "codex").string() +
                                        "\"\n"
                                  : agents_;
        fs::create_directories(home_.root() / "config" / "parlox");
        write_file(home_.root() / "config" / "parlox" / "config.toml", config);
        auto env = home_.env("info");
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.push_back("PULSE_SERVER=" + pulse_server.value_or(pulse_->server()));
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        env.push_back("FAKE_RECORD=" + record().string());
        // This variable and the next are markers: the first test checks that neither of them
        // reaches the agent's program.
        env.push_back("PARLOX_PROBE=1");
        env.push_back("CODEX_THREAD_ID=x");
        for (const auto& e : extra_env_) env.push_back(e);
        daemon_ = start_parloxd(env);
        // Tests send a command straight after start(), so it must not return before the socket is
        // served.
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }
    // A non-zero exit code is an ordinary result here, since many tests expect a refusal. Only a
    // client that could not be run throws, which ends the test as failed; an ASSERT is not
    // possible in a function that returns a value.
    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.env(), 30s);
        if (!r) throw std::runtime_error("parlox did not run: " + r.error().full_text());
        return *r;
    }
    // Waits until the daemon's log holds `text`; the log is kept.
    bool logged(const std::string& text, std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers the whole log kept so far, so a line from an earlier turn matches at
        // once. It also runs before the deadline check, so text that arrived with the last read is
        // still found.
        while (log_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Output that has been read cannot be read again, so each piece is kept for later
            // searches and for TearDown.
            log_ += daemon_->read_all_stdout(100ms);
        }
        return true;
    }
    // Counts over the kept log plus whatever arrives within 100 ms. It does not wait for a line
    // still to come, so call it once the event in question is known to be over.
    std::size_t count_in_log(const std::string& text) {
        log_ += daemon_->read_all_stdout(100ms);
        std::size_t n = 0;
        for (auto at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
        return n;
    }
    // A missing file reads as empty, so that a polling test can ask before the program has written
    // anything. Tests that need to know whether the program ran at all use fs::exists instead.
    std::string file(const std::string& name) {
        const fs::path p = record() / name;
        return fs::exists(p) ? read_file(p) : std::string();
    }

    // Members are destroyed in reverse order, so the home folder, declared first, outlives the
    // daemon and the servers that are declared after it.
    DaemonHome home_;
    std::optional<PulseServer> pulse_;
    std::optional<DbusDaemon> bus_;
    std::optional<FakeNotificationServer> notices_;
    FakeHttpServer speech_;
    FakeHttpServer sidecar_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
    // Kept across a second start(), so a search after a restart covers the output of both daemons.
    std::string log_;
    std::string agents_;  // the [[agents]] entries; empty: the Codex "coder"
    // NAME=value entries that the next start() adds to the daemon's environment.
    std::vector<std::string> extra_env_;
};

// One daemon runs through all the steps, and each step builds on the last: the second turn is a
// resume only because the first one saved its thread id, the refusal needs that second turn to
// hang, and the reset needs a session to forget.
TEST_F(AgentDaemon, ATypedTurnIsAnsweredAloudThenRefusedWhileBusyStoppedAndReset) {
    start();
    // The columns are name, harness, state and session; the dash stands for no session yet.
    EXPECT_EQ(parlox({"agent"}).out, "coder  codex    idle       -\n");

    std::vector<std::int16_t> heard;
    // The recording spans everything from before the send until the daemon is idle again, so the
    // whole reply falls inside it.
    heard = pulse_->monitor_while("nullA", [&] {
        const auto sent = parlox({"agent", "coder", "--text", "hi"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, "coder  codex    working    -\n");
        ASSERT_TRUE(speech_.wait_for_requests(1, 20s));
        // The reply is said, then the daemon is idle again.
        ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "speaking\n"; }, 20s));
        // "speaking" has to be seen first: a wait for "idle" alone could be met in the moment
        // before the speech starts.
        ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "idle\n"; }, 20s));
    });

    // What the program was given.
    EXPECT_EQ(file("prompt"), "hi");
    // The fake writes its arguments one to a line behind a --start-- mark. Only the head and the
    // tail are compared, because the text of the developer instructions lies between them. The
    // prompt is not among them; the fake read it from its standard input.
    const std::string args = file("args");
    EXPECT_EQ(args.rfind("--start--\nexec\n--json\n--approve-for-me\n-c\nanalytics.enabled=false\n-c\n"
                         "developer_instructions=",
                         0),
              0u)
        << args;
    EXPECT_TRUE(args.ends_with("--skip-git-repo-check\n-\n")) << args;
    const std::string env = file("env");
    // FAKE_RECORD did get through, or there would be no record at all, while the two markers from
    // start() must be gone.
    EXPECT_EQ(env.find("PARLOX_PROBE"), std::string::npos);
    EXPECT_EQ(env.find("CODEX_THREAD_ID"), std::string::npos);
    // This also proves that the env file was written, since an empty string would pass both checks
    // above it.
    EXPECT_NE(env.find("PWD=" + project().string() + "\n"), std::string::npos) << env;
    EXPECT_EQ(count_in_log("(said once)"), 1u);

    // What it said: the spoken part, read aloud and shown.
    EXPECT_NE(speech_.requests().at(0).body.find(R"("input":"All tests pass.")"), std::string::npos)
        << speech_.requests().at(0).body;
    // 100 ms are 20 loud windows out of the one second sent. The floor tells speech from silence
    // and leaves room for gaps on a slow machine; it does not measure the length.
    EXPECT_GT(loud_ms(heard), 100.0);
    bool shown = false;
    // The notification carries the agent's name in front of the text, while the spoken request
    // checked above has the text alone.
    for (const auto& call : notices_->wait_for_calls(1, 5s)) shown = shown || call.body == "coder: All tests pass.";
    EXPECT_TRUE(shown);
    EXPECT_EQ(parlox({"agent"}).out, std::string("coder  codex    idle       ") + kThread + "\n");
    // This is the state on disk that a later daemon starts from: a session to resume and no turn
    // in progress.
    const std::string saved = read_file(home_.root() / "data" / "parlox" / "agents.json");
    EXPECT_NE(saved.find(kThread), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("turn_running": false)"), std::string::npos) << saved;

    // A turn that does not end: a third instruction is refused, then stopped.
    write_file(record() / "hang", "");
    ASSERT_EQ(parlox({"agent", "coder", "--text", "again"}).exit_code, 0);
    // The fake writes "ready" only after it has set its trap, so from here on a stop is sure to
    // leave its mark in "signals". It has also removed "hang", so only this turn hangs.
    ASSERT_TRUE(eventually([&] { return fs::exists(record() / "ready"); }, 15s));
    EXPECT_TRUE(file("args").ends_with(std::string("resume\n") + kThread + "\n-\n")) << file("args");
    // The refusal has to reach the user twice: as the client's error with a non-zero exit code,
    // and as speech.
    const auto busy = parlox({"agent", "coder", "--text", "more"});
    EXPECT_NE(busy.exit_code, 0);
    EXPECT_NE(busy.err.find("Still working on the last one."), std::string::npos) << busy.out << busy.err;
    ASSERT_TRUE(speech_.wait_for_requests(2, 20s)) << "the refusal is said";
    // Request 0 was the first reply. The hanging turn has said nothing, so the refusal is request
    // 1.
    EXPECT_NE(speech_.requests().at(1).body.find("Still working on the last one."), std::string::npos);

    const auto stopped = parlox({"agent", "coder", "--stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // A stop ends the turn but keeps the session: the id is still listed, and only the reset below
    // removes it.
    EXPECT_EQ(stopped.out, std::string("coder  codex    idle       ") + kThread + "\n");
    // The shell runs its trap only after the current short sleep has ended, so the file may appear
    // a little later than the client's answer. Comparing the whole file also shows that exactly
    // one INT was handled.
    EXPECT_TRUE(eventually([&] { return file("signals") == "INT\n"; }, 10s)) << file("signals");
    EXPECT_TRUE(logged("agent 'coder': turn stopped"));

    EXPECT_EQ(parlox({"agent", "coder", "--reset"}).out, "coder  codex    idle       -\n");
    EXPECT_TRUE(logged(std::string("agent 'coder': forgot session ") + kThread +
                       "; the next turn starts a new one (the old session stays in Codex)"));
}

TEST_F(AgentDaemon, AReplyWaitsForTheUsersReadAloudAndAFailedOneDoesNotStopTheNext) {
    start();
    // The user's read-aloud holds its speech server until released.
    speech_.queue(speech(2));
    // The read-aloud has to be sent before the agent's turn, because the queued, held answer goes
    // to the first request that arrives.
    ASSERT_EQ(parlox({"speak", "--text", "a long text"}).exit_code, 0);
    ASSERT_EQ(parlox({"agent", "coder", "--text", "hi"}).exit_code, 0);
    ASSERT_TRUE(logged("agent 'coder': reply ("));
    EXPECT_EQ(parlox({"status"}).out, "speaking\n");
    // The log line awaited above says that the reply exists. Without that wait, a count of 1 could
    // just mean that the turn was still running.
    EXPECT_EQ(speech_.requests().size(), 1u) << "the reply waits";
    speech_.release();
    ASSERT_TRUE(speech_.wait_for_requests(2, 20s));
    EXPECT_NE(speech_.requests().at(1).body.find(R"("input":"All tests pass.")"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "idle\n"; }, 20s));

    // A speech server that fails: logged, and the next reply is said.
    FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.content_type = "text/plain";
    broken.body = "upstream exploded";
    // Queued for a single request; the one after it gets the normal speech from SetUp again.
    speech_.queue(broken);
    ASSERT_EQ(parlox({"agent", "coder", "--text", "again"}).exit_code, 0);
    EXPECT_TRUE(logged("WARN parloxd::agent: agent 'coder': reply not spoken: TTS synthesis failed: TTS error (500): "
                       "upstream exploded"));
    // The next instruction must not arrive while the agent is still working. It would be refused,
    // and the refusal would itself go to the speech server and upset the count below.
    ASSERT_TRUE(eventually([&] { return parlox({"agent"}).out.find("idle") != std::string::npos; }, 10s));
    ASSERT_EQ(parlox({"agent", "coder", "--text", "once more"}).exit_code, 0);
    ASSERT_TRUE(speech_.wait_for_requests(4, 20s));
    // Request 0 was the read-aloud, 1 the first reply, 2 the one that failed, so this reply is
    // request 3.
    EXPECT_NE(speech_.requests().at(3).body.find(R"("input":"All tests pass.")"), std::string::npos);
}

TEST_F(AgentDaemon, APressRecordsASpokenInstructionAndASecondPressSendsIt) {
    if (!write_speech()) GTEST_SKIP() << fx::missing_reason();
    start(true);
    // The same command starts and ends a recording; which of the two it does depends on whether
    // this agent is being recorded at the moment.
    const auto pressed = parlox({"agent", "coder"});
    EXPECT_EQ(pressed.exit_code, 0) << pressed.err;
    EXPECT_EQ(pressed.out, "recording\n");
    EXPECT_TRUE(shown("Speak to 'coder'... (press again to stop)"));
    say();
    const auto stopped = parlox({"agent", "coder"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(logged("agent 'coder': manual stop"));
    EXPECT_TRUE(shown("Sending to 'coder'..."));
    // The prompt is the fixed text of the transcription server, whatever the played speech says.
    // The test follows the path of the words and does not judge the recognition.
    ASSERT_TRUE(eventually([&] { return file("prompt") == "run the tests"; }, 20s)) << file("prompt");
    EXPECT_TRUE(said("All tests pass."));
    ASSERT_EQ(sidecar_.requests().size(), 1u);

    // A fresh session: the turn resumes nothing.
    ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "idle\n"; }, 20s));
    // The fake appends to this file, so without the removal the wait for --start-- below would be
    // met by the first turn, and the check for "resume" would look at the wrong run.
    fs::remove(record() / "args");
    EXPECT_EQ(parlox({"agent", "coder", "--new"}).out, "recording\n");
    EXPECT_TRUE(shown("Speak to 'coder' in a new session... (press again to stop)"));
    EXPECT_TRUE(logged("agent 'coder': recording a voice turn in a new session"));
    say();
    EXPECT_EQ(parlox({"agent", "coder"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return file("args").find("--start--") != std::string::npos; }, 20s));
    EXPECT_EQ(file("args").find("resume"), std::string::npos) << file("args");
}

TEST_F(AgentDaemon, ACancelledVoiceTurnSendsNothingAndTheNextDictationIsNotTheAgents) {
    start(true);
    ASSERT_EQ(parlox({"agent", "coder"}).out, "recording\n");
    EXPECT_EQ(parlox({"cancel"}).exit_code, 0);
    EXPECT_TRUE(logged("agent 'coder': voice turn cancelled, recording discarded"));
    // The recording was dropped before it was sent anywhere, not merely ignored after its
    // transcription.
    EXPECT_TRUE(sidecar_.requests().empty());

    // This recording is a plain dictation. A press for the agent must neither end it nor take it
    // over, and the refusal has to tell the user how to get free.
    ASSERT_EQ(parlox({"toggle"}).out, "recording\n");
    const auto busy = parlox({"agent", "coder"});
    EXPECT_NE(busy.exit_code, 0);
    EXPECT_NE(busy.err.find("busy: another recording is active. Finish or cancel it first (parlox cancel)"),
              std::string::npos)
        << busy.err;
    EXPECT_EQ(parlox({"cancel"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(record() / "args")) << "the agent program never ran";
}

TEST_F(AgentDaemon, SilenceEndsTheRecordingAndAnEmptyTranscriptIsAnswered) {
    if (!write_speech()) GTEST_SKIP() << fx::missing_reason();
    // The transcription succeeds but holds no words. That must start no turn, and the user still
    // has to hear why nothing happens.
    sidecar_.reply_with(heard(""));
    // Naming the key here keeps start() from adding its own value of 0, with which this test would
    // wait in vain.
    start(true, "silence_timeout_ms = 1000\n");
    ASSERT_EQ(parlox({"agent", "coder"}).out, "recording\n");
    say();
    // No second press is sent: after say() nothing more is played, so the daemon has to end the
    // recording on its own.
    EXPECT_TRUE(logged("agent 'coder': silence auto-stop", 20s));
    EXPECT_TRUE(said("I didn't catch that."));
    EXPECT_FALSE(fs::exists(record() / "args"));
}

// A reply waits for the user's own read-aloud, but it gives way to the user's press: the press
// ends the speech and the recording starts at once.
TEST_F(AgentDaemon, APressDuringASpokenReplyStopsItAndRecords) {
    start(true);
    speech_.queue(speech(2));  // the reply plays until released
    ASSERT_EQ(parlox({"agent", "coder", "--text", "hi"}).exit_code, 0);
    // The press has to fall into the reply, and the held answer keeps the daemon speaking until it
    // does.
    ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "speaking\n"; }, 20s));
    EXPECT_EQ(parlox({"agent", "coder"}).out, "recording\n");
    EXPECT_TRUE(logged("agent 'coder': stopped an agent reply to go ahead"));
    EXPECT_EQ(parlox({"status"}).out, "recording\n");
    speech_.release();
    EXPECT_EQ(parlox({"cancel"}).exit_code, 0);
}

TEST_F(AgentDaemon, AFailedTranscriptionIsShownAndSaid) {
    if (!write_speech()) GTEST_SKIP() << fx::missing_reason();
    FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.body = R"({"error": "the model is down"})";
    sidecar_.reply_with(broken);
    start(true);
    ASSERT_EQ(parlox({"agent", "coder"}).out, "recording\n");
    say();
    ASSERT_EQ(parlox({"agent", "coder"}).exit_code, 0);
    EXPECT_TRUE(logged("agent 'coder': transcription failed: "));
    EXPECT_TRUE(eventually([&] {
        for (const auto& call : notices_->calls())
            if (call.body.starts_with("Agent 'coder': transcription failed: ")) return true;
        return false;
    }));
    // said() cannot be used here, because it wants the whole text. This search leaves out the
    // closing quote and so accepts whatever follows "Transcription failed".
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : speech_.requests())
            if (r.body.find(R"("input":"Transcription failed)") != std::string::npos) return true;
        return false;
    }, 20s));
    EXPECT_FALSE(fs::exists(record() / "args"));
}

TEST_F(AgentDaemon, WithoutASoundServerThePressAnswersWithTheMicrophoneText) {
    std::error_code ec;
    // With the error code passed in, a missing /dev/snd gives an empty loop instead of an
    // exception. A name such as pcmC0D0c belongs to a real card, which could serve as a microphone
    // and spoil the test.
    for (const auto& e : fs::directory_iterator("/dev/snd", ec)) {
        if (e.path().filename().string().starts_with("pcmC")) GTEST_SKIP() << "this machine has a sound card";
    }
    // Nothing listens at this socket path, so the daemon runs without a sound server while the bus
    // and the HTTP servers work as usual.
    start(true, {}, "unix:" + (home_.root() / "no-server").string());
    const auto pressed = parlox({"agent", "coder"});
    EXPECT_NE(pressed.exit_code, 0);
    EXPECT_NE(pressed.err.find("No microphone found: no default audio input device available."), std::string::npos)
        << pressed.err;
    // The failed press must not leave a recording open, or every later one would be refused as
    // busy.
    EXPECT_EQ(parlox({"status"}).out, "idle\n");
}

// The session id that the fake claude is told to use. The state files in SetUp and the hook sent
// by hand in the test repeat it.
constexpr const char* kSession = "3f1c2a9e-5b7d-4c1e-9a2b-6d8e0f1a2b3c";

// Swaps the Codex agent for "helper", run by the fake claude. Files in fake() steer that program:
// set() writes what its next run should do, and get() reads what its runs have left there.
class ClaudeAgentDaemon : public AgentDaemon {
protected:
    void SetUp() override {
        AgentDaemon::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so without
        // this check the rest would run for a test that is already over.
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(fake());
        fs::create_directories(claude_config());
        agents_ = "[[agents]]\nname = \"helper\"\nharness = \"claude\"\ndir = \"" + project().string() +
                  "\"\ncommand = \"" + std::string(PARLOX_AGENT_FIXTURES) + "/fake-claude.sh\"\n";
        extra_env_ = {"FAKE_CLAUDE_DIR=" + fake().string(), "CLAUDE_CONFIG_DIR=" + claude_config().string()};
        set("session-id", kSession);
        set("scenario", "hook");
        set("state.in", R"([{"id":"b1","sessionId":")" + std::string(kSession) + R"(","state":"working","pid":@PID@}])");
        set("state-after-stop", R"([{"id":"b1","sessionId":")" + std::string(kSession) + R"(","state":"stopped"}])");
    }
    void TearDown() override {
        // The daemon is stopped first, so it cannot start another run after the list of process
        // ids has been read.
        AgentDaemon::TearDown();
        // The runs the fake left behind.
        std::istringstream pids(get("all-pids"));
        for (std::string line; std::getline(pids, line);) {
            try {
                // A line that is not a number makes stoi throw and is passed over. Ids up to 1 are
                // left alone because kill() takes 0 as the caller's own process group and -1 as
                // every process it may signal.
                const pid_t pid = std::stoi(line);
                if (pid > 1) ::kill(pid, SIGKILL);
            } catch (const std::exception&) {
            }
        }
    }
    fs::path fake() const { return home_.root() / "claude"; }
    fs::path claude_config() const { return home_.root() / "claude-config"; }
    void set(const std::string& name, const std::string& text) { write_file(fake() / name, text); }
    std::string get(const std::string& name) {
        const fs::path p = fake() / name;
        return fs::exists(p) ? read_file(p) : std::string();
    }
    std::string listing() { return parlox({"agent"}).out; }
    // Reads the store from disk on each call, so it can be polled. It throws while "helper" has no
    // record, so call it only after a first turn.
    agent::AgentRecord saved() {
        return agent::load_agent_store(home_.root() / "data" / "parlox" / "agents.json").store.agents.at("helper");
    }
};

TEST_F(ClaudeAgentDaemon, TurnsAreStartedResumedAnsweredStoppedAndWatchedAgainAfterARestart) {
    start();
    const std::string session(kSession);

    // A new session; its Stop hook, through `parlox agent-hook`, ends the turn.
    set("reply", "I fixed the import. <spoken>The build works again.</spoken>");
    const auto heard = pulse_->monitor_while("nullA", [&] {
        const auto sent = parlox({"agent", "helper", "--text", "fix the build"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_TRUE(sent.out.starts_with("helper  claude   working")) << sent.out;
        ASSERT_TRUE(said("The build works again."));
        ASSERT_TRUE(eventually([&] { return parlox({"status"}).out == "idle\n"; }, 20s));
    });
    // A new session gets its name, permission mode, system prompt and hooks on the command line.
    // The instruction comes behind "--", so it cannot be taken for an option, and it is an
    // argument here, not standard input as for Codex.
    const std::string argv = get("bg-argv");
    EXPECT_TRUE(argv.starts_with("--bg\n--name\nparlox-helper\n--permission-mode\nauto\n--append-system-prompt\n"))
        << argv;
    EXPECT_NE(argv.find("\n--settings\n{\"hooks\":"), std::string::npos) << argv;
    EXPECT_TRUE(argv.ends_with("\n--\nfix the build\n")) << argv;
    EXPECT_TRUE(logged("agent 'helper': started session " + session + " (bg b1)"));
    EXPECT_GT(loud_ms(heard), 100.0);
    EXPECT_TRUE(shown("helper: The build works again."));
    ASSERT_TRUE(eventually([&] { return listing() == "helper  claude   idle       b1\n"; })) << listing();
    const fs::path transcript = claude_config() / "projects" / "p" / (session + ".jsonl");
    ASSERT_TRUE(eventually([&] { return saved().transcript_path == transcript; })) << transcript;
    // The record keeps two ids: the session id, which a resume needs, and the short id of the
    // background run, which the listing shows and a stop uses.
    EXPECT_EQ(saved().session_id, session);
    EXPECT_EQ(saved().bg_id, "b1");
    EXPECT_FALSE(saved().turn_running);

    // The next turn resumes it.
    set("reply", "<spoken>Done again.</spoken>");
    ASSERT_EQ(parlox({"agent", "helper", "--text", "again"}).exit_code, 0);
    EXPECT_TRUE(said("Done again."));
    // The whole argument list is compared: a resume passes the session and the instruction and
    // repeats none of the options of the first start.
    EXPECT_EQ(get("bg-argv"), "--bg\n--resume\n" + session + "\n--\nagain\n");

    // A run that waits for a permission; a plain instruction answers it.
    ASSERT_TRUE(eventually([&] { return listing() == "helper  claude   idle       b1\n"; })) << listing();
    set("scenario", "blocked");
    ASSERT_EQ(parlox({"agent", "helper", "--text", "run the tests"}).exit_code, 0);
    EXPECT_TRUE(shown("helper: Waiting for your approval to use Bash."));
    EXPECT_TRUE(said("Waiting for your approval to use Bash."));
    EXPECT_TRUE(eventually([&] { return listing() == "helper  claude   needs-you  b1\n"; })) << listing();
    set("scenario", "hook");
    set("keep-working", "");
    set("reply", "<spoken>The tests pass.</spoken>");
    // The scenario files are changed before this send because they steer the run it starts. An
    // agent in the state needs-you takes a new instruction as the answer, where a working one
    // would refuse it.
    const auto answer = parlox({"agent", "helper", "--text", "yes"});
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    EXPECT_TRUE(logged("agent 'helper': a new turn answers the one waiting for you"));
    EXPECT_TRUE(said("The tests pass."));

    // The run goes on working after its turn: a send is refused until --stop.
    ASSERT_TRUE(eventually([&] { return get("state").find("\"working\"") != std::string::npos; }, 20s));
    // The listing asks the session, which works on its own.
    EXPECT_EQ(listing(), "helper  claude   working    b1\n");
    // The turn has been answered, so the refusal is due to the run's own background work. Its text
    // differs from the one for an unfinished turn and names the command that helps.
    const auto busy = parlox({"agent", "helper", "--text", "more"});
    EXPECT_NE(busy.exit_code, 0);
    EXPECT_NE(busy.err.find("It's still running a background task. `parlox agent helper --stop` ends that task, then "
                            "send it again."),
              std::string::npos)
        << busy.err;
    const auto stopped = parlox({"agent", "helper", "--stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "helper  claude   idle       b1\n");
    // The run is ended by calling the claude program with its short id. The line breaks around the
    // text make it match one whole recorded call.
    EXPECT_NE(get("calls").find("\nstop b1\n"), std::string::npos) << get("calls");

    // A turn cut by a restart is watched again, and its Stop hook still ends it.
    fs::remove(fake() / "keep-working");
    set("scenario", "quiet");
    ASSERT_EQ(parlox({"agent", "helper", "--text", "a long job"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return get("bg-argv").ends_with("\n--\na long job\n"); }, 20s)) << get("bg-argv");
    // The new daemon knows about the turn only from the saved store, so the turn has to be on disk
    // before the old daemon is told to end.
    ASSERT_TRUE(eventually([&] { return saved().turn_running; }));
    daemon_->signal(SIGTERM);
    ASSERT_TRUE(daemon_->wait(15s));
    // start() replaces `daemon_`, and output of the old one not read by then would be lost.
    log_ += daemon_->read_all_stdout(1s);
    // The home folder is the same, so the second daemon finds the first one's store and serves the
    // same socket path.
    start();
    EXPECT_TRUE(logged("agent 'helper': a turn was running before the restart; watching session " + session +
                       " again"));
    ProcessOptions hook;
    // The test plays the session's part here: it runs the real hook client with a Stop event on
    // its standard input. The session id in the event has to be the one being watched.
    hook.argv = {PARLOX_PATH, "agent-hook", "--socket", home_.socket().string()};
    hook.env = home_.env();
    hook.stdin_data = R"({"hook_event_name":"Stop","session_id":")" + session +
                      R"(","last_assistant_message":"<spoken>The long job is done.</spoken>"})";
    hook.timeout = 10s;
    const auto ran = run_process(hook);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    EXPECT_TRUE(said("The long job is done."));
    // The late hook must also close the turn on disk, or another restart would watch a finished
    // turn again.
    EXPECT_TRUE(eventually([&] { return !saved().turn_running; }));
}

}  // namespace
}  // namespace parlox::daemon::testing
