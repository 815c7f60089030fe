// parloxd's history commands and transcribe-recovery, through the real
// programs: the sidecar back end and the language model are fakes on
// 127.0.0.1, the clipboard a private X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/recovery.hpp"
#include "daemon_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

using parlox::testing::FakeHttpServer;
using parlox::testing::read_file;
using parlox::testing::write_file;

// An X display no server answers on.
constexpr const char* kNoServer = ":4711";

FakeHttpServer::Reply json_reply(int status, std::string body) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A test writes its config before start(), which launches the daemon in this test's own home, then
// talks to it through the client or the socket. Log checks come last, because the log is handed
// over by stop_parloxd and nothing can be asked of the daemon after that.
class HistoryProcess : public ::testing::Test {
protected:
    // Where the daemon itself keeps its history in this home; tests both plant entries here and
    // read back what it wrote.
    std::filesystem::path history_file() const { return home_.root() / "data" / "parlox" / "history.jsonl"; }
    std::filesystem::path recovery_dir() const { return home_.root() / "cache" / "parlox" / "recovery"; }

    void write_config(const std::string& toml) {
        std::filesystem::create_directories(home_.root() / "config" / "parlox");
        write_file(home_.root() / "config" / "parlox" / "config.toml", toml);
    }

    // A parloxd in the home; with `display`, an X11 desktop there in place of
    // the home's Wayland name that leads nowhere.
    void start(std::optional<std::string> display = std::nullopt, std::vector<std::string> extra = {}) {
        std::vector<std::string> env = std::move(extra);
        for (auto& e : home_.env("info")) {
            if (!display || !e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));
        }
        if (display) env.push_back("DISPLAY=" + *display);
        // A zone other than UTC and without daylight saving, so a local timestamp ends in +05:30
        // on any day and any machine. The sidecar test looks for exactly that offset.
        env.push_back("TZ=Asia/Kolkata");
        daemon_ = start_parloxd(env);
        // Returns only once the socket is served, so a test can send its first command straight
        // away. If that fails, the daemon's own output is added to the message.
        ASSERT_TRUE(wait_until_serving(home_.socket())) << daemon_->read_all_stdout(1s);
    }

    ProcessResult parlox(std::vector<std::string> args) {
        auto env = home_.env();
        env.push_back("PATH=/usr/bin:/bin");
        auto r = run_parlox(args, std::move(env), 30s);
        // A client that exits with 1 still yields a result, and tests inspect its exit code and
        // error text. Only a run that gives no result fails here, and the empty ProcessResult then
        // lets the caller carry on without a check of its own.
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }

    // Writes 16-bit silence counted at 16,000 samples a second: 16000 samples become the 1.0 s
    // seen in the history, 8000 half a second. The path returned is the one the daemon's messages
    // are expected to name.
    std::filesystem::path save_clip(std::size_t samples) {
        const std::vector<std::int16_t> silence(samples, 0);
        return audio::save_recovery_audio(recovery_dir(), silence, audio::kRecoveryKeep).value();
    }

    // Declared before the process, so it is destroyed after it: the handle of the daemon goes
    // first, then the home the daemon works in.
    DaemonHome home_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
};

// One daemon sees the history absent, filled, cleared and finally unreadable, so the file is
// looked at afresh for each command and not only at start.
TEST_F(HistoryProcess, LogListsNewestFirstAndClearHistoryRemovesTheFile) {
    start();
    EXPECT_EQ(parlox({"log"}).out, "No transcription history.\n");

    std::filesystem::create_directories(history_file().parent_path());
    std::string lines;
    for (const char* text : {"first words", "second words", "third words"}) {
        // The three entries share one timestamp, so the order of the listing can come only from
        // their order in the file, the last line being the newest.
        lines += std::string(R"({"timestamp":"2026-03-01T08:00:00Z","text":")") + text +
                 R"(","backend":"groq","language":"en","duration_secs":1.5})" + "\n";
    }
    // A line that is no JSON must not spoil the listing: it is skipped, the three good entries are
    // still shown, and the daemon's log mentions it.
    write_file(history_file(), lines + "garbage\n");
    const std::string listed = parlox({"log"}).out;
    const auto third = listed.find("third words");
    const auto second = listed.find("second words");
    const auto first = listed.find("first words");
    // Only the oldest entry needs this check. find gives npos, the largest value, for a missing
    // text, so a missing third or second entry already fails one of the comparisons below, while a
    // missing first would pass them.
    ASSERT_NE(first, std::string::npos) << listed;
    EXPECT_LT(third, second) << listed;
    EXPECT_LT(second, first) << listed;
    EXPECT_NE(listed.find("[groq | en | 1.5s]"), std::string::npos) << listed;

    EXPECT_EQ(request(home_.socket(), R"({"cmd":"clear-history"})"), R"({"status":"ok","state":"idle"})");
    EXPECT_FALSE(std::filesystem::exists(history_file()));

    // A directory in place of the file exists but cannot be read as one, even by root, which makes
    // the read fail wherever the test runs.
    std::filesystem::create_directories(history_file());
    const ProcessResult refused = parlox({"log"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("failed to read history: "), std::string::npos) << refused.err;

    const std::string log = stop_parloxd(*daemon_);
    EXPECT_NE(log.find("INFO parloxd::dispatch: transcription history cleared"), std::string::npos) << log;
    EXPECT_NE(log.find("skipping malformed history entry: "), std::string::npos) << log;
}

// 5,000 entries of about 270 bytes are more than one frame holds: the newest
// that fit are shown and one line says how many older ones are not.
TEST_F(HistoryProcess, LogOfMoreThanAFrameShowsTheNewestAndCountsTheRest) {
    std::filesystem::create_directories(history_file().parent_path());
    std::string lines;
    for (int n = 1; n <= 5000; ++n) {
        // The space after the number keeps a search for one entry from matching a longer number,
        // as "words 500" would match "words 5000". The 180 letters only add bulk.
        lines += R"({"timestamp":"2026-03-01T08:00:00Z","text":"words )" + std::to_string(n) + " " + std::string(180, 'w') +
                 R"(","backend":"groq","language":"en","duration_secs":1.5})" "\n";
    }
    write_file(history_file(), lines);
    start();
    const ProcessResult listed = parlox({"log", "-n", "5000"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::size_t shown = 0;
    // Counts entries by the indented line each text starts on; ++at steps past a match so that the
    // next search does not find it again.
    for (std::size_t at = 0; (at = listed.out.find("\n  words ", at)) != std::string::npos; ++at) ++shown;
    // The listing must really have been cut, or the checks on the remainder would prove nothing.
    ASSERT_GT(shown, 1000u);
    ASSERT_LT(shown, 5000u);
    EXPECT_TRUE(listed.out.find("\n  words 5000 ") != std::string::npos) << listed.out.substr(0, 400);
    // If 3800 entries were shown, the oldest of them would be number 5000 - 3800 + 1 = 1201, and
    // the closing line would count the 1200 before it.
    EXPECT_TRUE(listed.out.find("\n  words " + std::to_string(5000 - shown + 1) + " ") != std::string::npos);
    EXPECT_TRUE(listed.out.ends_with("\n… older entries not shown: " + std::to_string(5000 - shown) + "\n"))
        << listed.out.substr(listed.out.size() - 400);
    // The list is shortened before it is sent, so the daemon has no failed write to log.
    const std::string log = stop_parloxd(*daemon_);
    EXPECT_EQ(log.find("failed to write"), std::string::npos) << log;
}

TEST_F(HistoryProcess, TranscribeRecoveryThroughTheSidecarOntoTheClipboard) {
    std::unique_ptr<parlox::testing::Xvfb> x;
    // Without Xvfb or xclip, x stays null and the daemon gets a display nobody answers on. The
    // rest of the test still runs, since a failed copy does not fail the command.
    if (parlox::testing::Xvfb::available() && parlox::testing::have_program("xclip")) x = std::make_unique<parlox::testing::Xvfb>();
    FakeHttpServer sidecar;
    // The fake server must exist before the config is written, as its address goes into it, and
    // the config before the daemon starts.
    write_config("[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"" + sidecar.url("/transcribe") + "\"\n");
    start(x ? x->display() : kNoServer);

    // A second of digital silence: a recovery run does not gate it.
    const auto clip = save_clip(16000);
    sidecar.queue(json_reply(200, R"({"text": "hello from the sidecar"})"));
    const ProcessResult done = parlox({"transcribe-recovery"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "hello from the sidecar\n");
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_EQ(parlox({"status"}).out, "idle\n");
    const std::string history = read_file(history_file());
    // The duration comes from the clip's 16000 samples, and the backend is named as in the config.
    EXPECT_NE(history.find(R"("text":"hello from the sidecar","backend":"asr-sidecar","language":"en",)"
                           R"("duration_secs":1.0})"),
              std::string::npos)
        << history;
    EXPECT_NE(history.find("+05:30\""), std::string::npos) << history;
    if (x) {
        // An X11 selection is handed out by its owner on request, so the clipboard is read while
        // the daemon still runs.
        ProcessOptions o;
        o.argv = {"xclip", "-o", "-selection", "clipboard"};
        o.env = std::vector<std::string>{"DISPLAY=" + x->display(), "PATH=/usr/bin:/bin"};
        o.timeout = 5s;
        auto pasted = run_process(o);
        ASSERT_TRUE(pasted);
        EXPECT_EQ(pasted->out, "hello from the sidecar");
    }

    // A failing service keeps the file and says where it is.
    const auto kept = save_clip(8000);
    sidecar.queue(json_reply(500, R"({"detail": "model crashed"})"));
    // The bare file name is enough, because the daemon looks in its recovery directory. The other
    // two runs name no file and take the one clip that is there.
    const ProcessResult failed = parlox({"transcribe-recovery", kept.filename().string()});
    EXPECT_EQ(failed.exit_code, 1);
    // The message is built from the status and the "detail" field of the JSON body, not from the
    // raw body.
    EXPECT_NE(failed.err.find("transcription failed: ASR sidecar error (500): model crashed. The audio is kept at " +
                              kept.string()),
              std::string::npos)
        << failed.err;
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(parlox({"status"}).out, "idle\n");

    // Nothing heard: the file goes all the same.
    sidecar.queue(json_reply(200, R"({"text": ""})"));
    // The clip kept by the failed run is picked up here. An empty transcript counts as success, so
    // the file is removed as after any other.
    const ProcessResult empty = parlox({"transcribe-recovery"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_FALSE(std::filesystem::exists(kept));
    // Three runs made three requests, so the 500 was not tried again.
    EXPECT_EQ(sidecar.requests().size(), 3u);

    const std::string log = stop_parloxd(*daemon_);
    EXPECT_NE(log.find("transcribe-recovery: nothing transcribed in " + kept.string()), std::string::npos) << log;
    // Skipping comes last so that the checks that need no clipboard have been made by then.
    if (!x) GTEST_SKIP() << "Xvfb or xclip is missing: the clipboard was not checked";
}

// A failure that ends its own sentence (the model hint) gets no second full
// stop before where the audio is.
TEST_F(HistoryProcess, ARecoveryWithoutAModelSaysWhereTheAudioIsInWholeSentences) {
    // The test puts no model at this path. The daemon still starts and serves; the failure shows
    // only when a clip is to be transcribed.
    const auto model = home_.root() / "models" / "ggml-base.en.bin";
    write_config("[general]\nbackend = \"local-whisper\"\n[local-whisper]\nmodel_path = \"" + model.string() + "\"\n");
    start(kNoServer);
    const auto kept = save_clip(8000);
    const ProcessResult failed = parlox({"transcribe-recovery"});
    EXPECT_EQ(failed.exit_code, 1);
    // The search begins at the space before "The", so at - 1 is the stop that ends the failure and
    // at - 2 must be something else.
    const auto at = failed.err.find(" The audio is kept at " + kept.string());
    ASSERT_NE(at, std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("transcription failed: whisper model not loaded from " + model.string() + "."),
              std::string::npos)
        << failed.err;
    // The positions are unsigned, so a smaller value would wrap round in the two lookups below.
    ASSERT_GE(at, 2u);
    EXPECT_EQ(failed.err[at - 1], '.') << failed.err;
    EXPECT_NE(failed.err[at - 2], '.') << failed.err;
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(HistoryProcess, WithoutADisplayTheLanguageModelsTextIsStillRecorded) {
    FakeHttpServer sidecar;
    FakeHttpServer llm;
    sidecar.reply_with(json_reply(200, R"({"text": "so the meeting is at three"})"));
    llm.reply_with(json_reply(200, R"({"choices":[{"message":{"content":"The meeting is at three."},)"
                                   R"("finish_reason":"stop"}]})"));
    write_config("[general]\nbackend = \"asr-sidecar\"\nllm_post_process = true\n[asr-sidecar]\nurl = \"" +
                 sidecar.url("/transcribe") + "\"\n[llm]\napi_key = \"sk-test-1234\"\napi_url = \"" +
                 llm.url("/v1/chat/completions") + "\"\n");
    start(kNoServer);
    const auto clip = save_clip(16000);

    // Sent over the socket and not through the client, so that the copied and removed flags of the
    // reply can be seen.
    const auto body = request(home_.socket(), R"({"cmd":"transcribe-recovery","file":null,"language":null})", 30s);
    ASSERT_TRUE(body);
    // The failed copy is reported as false and logged as a warning, yet the transcript is returned
    // and the clip removed. The text is the language model's, not the sidecar's.
    EXPECT_EQ(*body, R"({"status":"transcript","text":"The meeting is at three.","file":")" + clip.string() +
                         R"(","copied":false,"removed":true})");
    // The "+llm" suffix records that the text went through the language model after the sidecar.
    EXPECT_NE(read_file(history_file()).find(R"("text":"The meeting is at three.","backend":"asr-sidecar+llm")"),
              std::string::npos);

    const std::string log = stop_parloxd(*daemon_);
    EXPECT_NE(log.find("WARN parloxd::recovery: transcribe-recovery: failed to copy the transcript: "),
              std::string::npos)
        << log;
}

// Our HTTP client's own failures read as the network's: a port that refuses
// and a name that does not resolve.
TEST_F(HistoryProcess, AnUnreachableSidecarIsWordedAsTheNetworkAndTheAudioStays) {
    std::uint16_t closed = 0;
    {
        // The probe is given a port and frees it at the end of the scope, which leaves an address
        // with nobody listening.
        parlox::testing::RawHttpServer probe({});
        closed = probe.port();
    }
    // The .invalid ending is reserved and never resolves, so the second address fails at the name
    // and the first at the connection.
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(closed) + "/transcribe",
                                "http://parlox-test.invalid/transcribe"};
    // Each address gets its own config and its own daemon, stopped again at the end of the round
    // before the next one starts.
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        write_config("[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"" + url + "\"\n");
        // Whatever proxy the machine names, the name must reach the resolver.
        start(kNoServer, {"no_proxy=*"});
        const auto clip = save_clip(8000);
        const ProcessResult failed = parlox({"transcribe-recovery", clip.filename().string()});
        EXPECT_EQ(failed.exit_code, 1);
        // The whole error output is compared, so the full stop between the network's sentence and
        // the place of the audio must appear exactly once.
        EXPECT_EQ(failed.err, "error: transcription failed: Cannot reach API. Check your internet connection. The "
                              "audio is kept at " +
                                  clip.string() + "\n");
        EXPECT_TRUE(std::filesystem::exists(clip));
        EXPECT_EQ(parlox({"status"}).out, "idle\n");
        const std::string log = stop_parloxd(*daemon_);
        // The log keeps the client's own words.
        EXPECT_NE(log.find("transcribe-recovery: transcription failed: could not connect to "), std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
