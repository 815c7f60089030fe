/*
 * Drives transcribe_recovery from a saved clip through a fake back end and clipboard to the
 * history file, and checks when the clip is deleted. SetUp saves a clip under a temporary cache
 * folder, recover() runs the command to its end, and the tests then read the reply, the files, the
 * daemon state and the log. The clip stays on disk when transcription fails, when the request is
 * refused or when the history cannot take the text; a clipboard that fails does not keep it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/recovery.hpp"
#include "context_fixture.hpp"
#include "daemon/transcribe_recovery.hpp"
#include "history/history.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcription/retry.hpp"

using namespace parlox;
using namespace parlox::daemon;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeTranscriptionBackend;
using parlox::testing::LogCapture;

namespace {

using Samples = std::vector<std::int16_t>;

// Half a second at a level no gate would let through: recovery must not gate it.
Samples quiet_clip() {
    // 8000 samples at 16 kHz are 0.5 s, the length that the history entry and the log line are
    // checked against.
    Samples s(8000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2) ? 2 : -2;
    return s;
}

class TranscribeRecovery : public daemon::testing::ContextFixture {
protected:
    void SetUp() override {
        ctx_->backend = backend_;
        ctx_->config.general.backend = "groq";
        ctx_->config.general.language = "en";
        // Saved before each test, so a request that names no file finds this clip. value() makes a
        // failed save stop the test here instead of showing up later as a missing file.
        clip_path_ = audio::save_recovery_audio(audio::recovery_dir(env_), clip_, audio::kRecoveryKeep).value();
    }

    RecoveryDeps deps() {
        RecoveryDeps d;
        d.env = env_;
        // Stands in for the clipboard. The text is noted before on_copy_ runs, so copied_ also
        // holds texts whose copy then failed or threw. The mutex is there because the copy is run
        // as a separate job, and it stays locked during on_copy_, which therefore must not lock m_
        // itself.
        d.copy = [this](const std::string& text) -> Status {
            std::lock_guard lock(m_);
            copied_.push_back(text);
            if (on_copy_) return on_copy_();
            return {};
        };
        // The clean-up step has its own environment and needs the same temporary folders as the
        // rest.
        d.cleanup.env = env_;
        return d;
    }

    ipc::Response recover(ipc::cmd::TranscribeRecovery request = {}) {
        // Builds new dependencies for each call. Their copy function refers to the fixture, which
        // outlives the call because run waits for the response.
        return run(transcribe_recovery(std::move(request), state_, ctx_, deps()));
    }

    std::vector<history::HistoryEntry> history() { return history::read_history(history::kNoLimit, env_).value(); }
    ActivityState activity() {
        // Uses try_lock so that a state left locked cannot hang the test: it is reported as
        // Recording, and a check for Idle fails.
        auto locked = state_->try_lock();
        return locked ? (*locked)->state : ActivityState::Recording;
    }

    // Must stay above env_, whose initialiser builds its paths from home_; members are initialised
    // in the order of declaration.
    parlox::testing::TempDir home_;
    EnvLookup env_ = parlox::testing::env_of(
        {{"XDG_CACHE_HOME", (home_ / "cache").string()}, {"XDG_DATA_HOME", (home_ / "data").string()}});
    std::shared_ptr<FakeTranscriptionBackend> backend_ = std::make_shared<FakeTranscriptionBackend>(std::string("hello world"));
    Samples clip_ = quiet_clip();
    std::filesystem::path clip_path_;
    std::mutex m_;
    std::vector<std::string> copied_;
    // Decides the result of the fake copy; while it is unset, copies succeed.
    std::function<Status()> on_copy_;
};

TEST_F(TranscribeRecovery, TranscribesCopiesRecordsAndDeletes) {
    LogCapture logs("info");
    // No file is named, so the saved clip is picked, and "de" must win over the configured "en".
    const ipc::Response reply = recover({std::nullopt, "de"});
    const auto* t = std::get_if<ipc::reply::Transcript>(&reply);
    ASSERT_TRUE(t) << daemon::testing::error_text(reply);
    // The two flags say that the text was copied and that the file is gone.
    EXPECT_EQ(*t, (ipc::reply::Transcript{"hello world", clip_path_.string(), true, true}));
    EXPECT_FALSE(std::filesystem::exists(clip_path_));
    EXPECT_EQ(copied_, std::vector<std::string>{"hello world"});
    EXPECT_EQ(activity(), ActivityState::Idle);
    EXPECT_EQ(current_state(ctx_->publisher), ActivityState::Idle);

    // The quiet clip went through ungated, with the request's language.
    ASSERT_EQ(backend_->calls().size(), 1u);
    EXPECT_EQ(backend_->clips()[0], clip_);
    EXPECT_EQ(backend_->calls()[0].options.language, "de");

    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "hello world");
    EXPECT_EQ(entries[0].backend, "groq");
    EXPECT_EQ(entries[0].language, "de");
    // 8000 samples divided by 16000 per second.
    EXPECT_DOUBLE_EQ(entries[0].duration_secs, 0.5);

    // One line each for the start, the result and the removal; "hello world" has the 11 characters
    // reported.
    for (const std::string& line : {"transcribe-recovery: " + clip_path_.string() + " (0.5 s, language de)",
                                   "transcribe-recovery: 11 chars from " + clip_path_.string(),
                                   "transcribe-recovery: removed " + clip_path_.string()}) {
        EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.joined_messages();
    }
}

TEST_F(TranscribeRecovery, TheLanguageModelsTextIsLabelled) {
    FakeHttpServer llm;
    FakeHttpServer::Reply r;
    // The reply that the clean-up step reads: its content replaces the raw "hello world" in the
    // response, on the clipboard and in the history.
    r.body = R"({"choices":[{"message":{"content":"Hello, world."},"finish_reason":"stop"}]})";
    llm.reply_with(r);
    ctx_->config.general.llm_post_process = true;
    config::LlmConfig section;
    section.api_key = "sk-test-1234";
    section.api_url = llm.url("/v1/chat/completions");
    ctx_->config.llm = section;

    const ipc::Response reply = recover();
    const auto* t = std::get_if<ipc::reply::Transcript>(&reply);
    ASSERT_TRUE(t) << daemon::testing::error_text(reply);
    EXPECT_EQ(t->text, "Hello, world.");
    EXPECT_EQ(copied_, std::vector<std::string>{"Hello, world."});
    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    // The suffix marks text that passed through the language model; plain runs are recorded as
    // "groq". The language falls back to the configured "en", as the request names none.
    EXPECT_EQ(entries[0].backend, "groq+llm");
    EXPECT_EQ(entries[0].language, "en");
}

TEST_F(TranscribeRecovery, OutcomesThatAreNotErrors) {
    struct Case {
        const char* name;
        std::string answer;
        std::function<Status()> on_copy;
        bool history_on = true;
        // The last flag tells whether the file is gone, which holds in each of these cases, even
        // when the file had vanished before it could be removed.
        ipc::reply::Transcript want;  // file filled in below
        std::size_t history_lines;
        const char* log;
    };
    // A refusing clipboard and a throwing one give the same reply and differ in the log line. In
    // both the history has one line, so the text survives and the clip can go. With the history
    // switched off, no line is written and the clip is still removed.
    const std::vector<Case> cases = {
        {"nothing transcribed", "", nullptr, true, {"", "", false, true}, 0, "transcribe-recovery: nothing transcribed in "},
        {"the clipboard refuses", "text", [] { return Status(std::unexpected(Error("no display"))); }, true,
         {"text", "", false, true}, 1, "transcribe-recovery: failed to copy the transcript: no display"},
        {"the clipboard job throws", "text", []() -> Status { throw std::runtime_error("pool gone"); }, true,
         {"text", "", false, true}, 1, "transcribe-recovery: clipboard task failed: pool gone"},
        {"the file vanished meanwhile", "text",
         [this]() -> Status {
             // Reads clip_path_ when the copy runs, so it removes the clip saved for this round
             // and not the one from SetUp. The copy comes before the removal, which then finds
             // nothing.
             std::filesystem::remove(clip_path_);
             return {};
         },
         true, {"text", "", true, true}, 1, " was already gone"},
        {"history off", "text", nullptr, false, {"text", "", true, true}, 0, "transcribe-recovery: removed "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds share one fixture and the previous round removed its clip, so each starts
        // with an empty history, which makes the line count exact, and a newly saved clip.
        history::clear_history(env_).value();
        clip_path_ = audio::save_recovery_audio(audio::recovery_dir(env_), clip_, audio::kRecoveryKeep).value();
        backend_->answer_with(c.answer);
        on_copy_ = c.on_copy;
        ctx_->config.general.history = c.history_on;
        LogCapture logs("info");
        // Names the clip by its bare file name, so the round does not depend on which clip would
        // be picked by default.
        const ipc::Response reply = recover({clip_path_.filename().string(), std::nullopt});
        ipc::reply::Transcript want = c.want;
        want.file = clip_path_.string();
        ASSERT_EQ(reply, ipc::Response(want)) << daemon::testing::error_text(reply);
        EXPECT_FALSE(std::filesystem::exists(clip_path_));
        EXPECT_EQ(history().size(), c.history_lines);
        EXPECT_EQ(logs.count(c.log), 1u) << logs.joined_messages();
        EXPECT_EQ(activity(), ActivityState::Idle);
    }
}

TEST_F(TranscribeRecovery, AHistoryThatDoesNotTakeTheTextKeepsTheFile) {
    // A folder where history.jsonl goes: every append fails, as on a full disk.
    std::filesystem::create_directories(home_ / "data" / "parlox" / "history.jsonl");
    LogCapture logs("info");
    const ipc::Response reply = recover();
    // The copy succeeded, but a text on the clipboard alone is not enough to give up the audio:
    // the reply is still a transcript, with the last flag false.
    EXPECT_EQ(reply, ipc::Response(ipc::reply::Transcript{"hello world", clip_path_.string(), true, false}))
        << daemon::testing::error_text(reply);
    EXPECT_TRUE(std::filesystem::exists(clip_path_));
    EXPECT_EQ(logs.count("transcribe-recovery: the history did not take the text, so " + clip_path_.string() +
                         " is kept"),
              1u)
        << logs.joined_messages();
    EXPECT_EQ(activity(), ActivityState::Idle);
}

TEST_F(TranscribeRecovery, AFailedTranscriptionKeepsTheFile) {
    Error e("transcription request failed");
    // The status sits in the detail of the cause. The reply turns 401 into the advice about the
    // API key, while the log line checked below keeps the plain chain of messages.
    e.with_cause(Error("HTTP 401").with_detail(transcription::HttpStatusError{401, "bad key"}));
    backend_->answer_with(std::unexpected(std::move(e)));
    LogCapture logs("info");
    const ipc::Response reply = recover();
    EXPECT_EQ(daemon::testing::error_text(reply),
              "transcription failed: Invalid API key. Check your config at ~/.config/parlox/config.toml. The audio is "
              "kept at " +
                  clip_path_.string());
    EXPECT_TRUE(std::filesystem::exists(clip_path_));
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(copied_.empty());
    EXPECT_EQ(activity(), ActivityState::Idle);
    EXPECT_EQ(logs.count("transcribe-recovery: transcription failed: transcription request failed: HTTP 401"), 1u)
        << logs.joined_messages();
    // A recovery run never saves a second copy.
    EXPECT_EQ(audio::list_recovery_files(audio::recovery_dir(env_))->size(), 1u);
}

TEST_F(TranscribeRecovery, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        ipc::cmd::TranscribeRecovery request;
        ActivityState activity;
        std::string message;  // the start of the reply's text
        // Null for the busy cases, whose log is not checked.
        const char* log;
    };
    // The first two cases are refused for the daemon's activity. The others run while it is Idle,
    // so their refusal must come from the file or the language in the request.
    const std::vector<Case> cases = {
        {"the daemon records", {}, ActivityState::Recording, "busy: the daemon is recording; try again when it is idle",
         nullptr},
        {"the daemon speaks", {}, ActivityState::Speaking, "busy: the daemon is speaking; try again when it is idle",
         nullptr},
        {"a file outside the recovery folder", {(home_ / "elsewhere.wav").string(), std::nullopt}, ActivityState::Idle,
         "", "transcribe-recovery refused: "},
        {"a file that is not there", {"recovery_none.wav", std::nullopt}, ActivityState::Idle, "no recovery file ",
         "transcribe-recovery refused: no recovery file "},
        {"a language that is not one", {std::nullopt, "english please"}, ActivityState::Idle,
         "invalid language 'english please': use an ISO 639 code like 'en', optionally with a region ('en-US'), or "
         "'auto'",
         "rejected language override: invalid language"},
    };
    // A copy of the real clip, so the file itself is readable and its place outside the recovery
    // folder is what gets it refused.
    parlox::testing::write_file(home_ / "elsewhere.wav", parlox::testing::read_file(clip_path_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edit_state([&](DaemonState& s) { s.state = c.activity; });
        LogCapture logs("info");
        const std::string text = daemon::testing::error_text(recover(c.request));
        EXPECT_TRUE(text.starts_with(c.message)) << text;
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1u) << logs.joined_messages();
        }
        // A refusal leaves the activity as it was set, so a recording or speaking daemon is not
        // pushed to Idle.
        EXPECT_EQ(activity(), c.activity);
        EXPECT_TRUE(std::filesystem::exists(clip_path_));
        EXPECT_TRUE(backend_->calls().empty());
    }
}

TEST_F(TranscribeRecovery, AnUnreadableFileIsNamed) {
    // Overwrites the clip in place: it is still found under its name and the failure comes when it
    // is read. The activity must be back at Idle afterwards, or later requests would be refused as
    // busy.
    parlox::testing::write_file(clip_path_, "RIFF but not really");
    const std::string text = daemon::testing::error_text(recover());
    EXPECT_TRUE(text.starts_with("failed to read the recovery audio: ")) << text;
    EXPECT_EQ(activity(), ActivityState::Idle);
}

}  // namespace
