// Read-aloud with a scripted speech back end, the fake host's default output
// and a recording notifier.
#include "daemon/speak.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/output_fixture.hpp"
#include "context_fixture.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"
#include "support/env_map.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

using S = ActivityState;
namespace cmd = ipc::cmd;
using parlox::testing::FakeAudio;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeTtsBackend;
using parlox::testing::LogCapture;
using parlox::testing::loud_wav;
using Script = FakeTtsBackend::Script;

// Offers two ways into read-aloud. speak() calls handle_speak with a scripted back end and skips
// configuration, while dispatch() after configure_speech_server() takes the full command path and
// talks HTTP to server_. Both play through the ReadAloud built here on the fake audio host, and
// puller_ drains that output so playback can reach its end.
class ReadAloudTest : public ContextFixture {
protected:
    ReadAloudTest() {
        audio::testing::add_default_output(audio_);
        ReadAloudEnv env;
        env.playback.open_alsa = audio_.factories().open_alsa;
        // Stands in for the selection capture: it counts the calls and notes how many speech holds
        // exist at that moment, so a test can tell that agent speech was held off while the
        // selection was being read.
        env.selection = [this](const DaemonContext& ctx) -> runtime::Task<SelectionResult> {
            ++selections_;
            holds_seen_ = ctx.speech_hold.get();
            co_return selection_;
        };
        // An empty environment keeps API keys set on the test machine out of the result.
        env.tts.env = parlox::testing::env_of({});
        ctx_->read_aloud = std::make_unique<ReadAloud>(rt_.executor(), std::move(env));
        // The device takes what it is given, as a sound card would.
        puller_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (auto out = audio_.pull_output("default", 48)) {
                    // Only non-zero samples count, so silence does not pass for played audio.
                    for (float v : *out) heard_ += v != 0.0f ? 1 : 0;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~ReadAloudTest() override {
        // Playback is stopped first, with a 3 s deadline, while the puller still drains the
        // device; the puller ends after that, before the members it uses are destroyed.
        run(ctx_->read_aloud->stop(std::chrono::steady_clock::now() + 3s));
        puller_.request_stop();
        puller_.join();
    }

    // Blocks until handle_speak has given its reply, which may be while playback still runs; tests
    // that need the end wait for Idle afterwards.
    SpeakOutcome speak(Script script, ReadAloudSource source = ReadAloudSource::Text, std::string text = "hello") {
        return run(handle_speak(state_, ctx_, std::make_unique<FakeTtsBackend>(std::move(script), record_),
                                std::move(text), source));
    }
    // A speech server for the dispatcher's own back end.
    void configure_speech_server() {
        config::TtsConfig tts;
        tts.enabled = true;
        // This back end needs no API key, which matters because the fixture's environment holds
        // none.
        tts.backend = "tts-sidecar";
        tts.url = server_.url("/v1/audio/speech");
        ctx_->config.tts = tts;
    }
    bool wait_for_activity(S wanted, std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (current_state(ctx_->publisher) == wanted) return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look, so a change that came during the final sleep still counts.
        return current_state(ctx_->publisher) == wanted;
    }
    // Takes a shared reference, so a test can still look at the handle's stop flag after the
    // daemon has let go of it.
    std::shared_ptr<ReadAloudHandle> current_handle() {
        std::shared_ptr<ReadAloudHandle> h;
        edit_state([&](DaemonState& s) { h = s.read_aloud; });
        return h;
    }

    LogCapture log_{"debug"};
    FakeAudio audio_;
    std::shared_ptr<FakeTtsBackend::Record> record_ = std::make_shared<FakeTtsBackend::Record>();
    SelectionResult selection_ = std::string("the selected words");
    int selections_ = 0;
    std::uint32_t holds_seen_ = 0;
    // Atomic because the puller thread adds to it while the test reads and resets it.
    std::atomic<std::size_t> heard_{0};
    FakeHttpServer server_;
    // Holding a value keeps agent speech back; reset() gives the hold up.
    std::optional<SpeechHold> hold_;
    std::jthread puller_;
};

// Null when the outcome is not a reply, as with SpeakBusy.
const ipc::Response* reply_of(const SpeakOutcome& o) { return std::get_if<ipc::Response>(&o); }


TEST_F(ReadAloudTest, OutcomesOfOneReadAloud) {
    struct Case {
        const char* name;
        Script script;
        std::function<void()> arrange;
        ipc::Response reply;
        std::vector<std::string> notices;
        std::string log_line;
        std::optional<bool> audio_heard;  // none: a failure may end it before the device took any
    };
    // The reply depends on whether audio had started. A failure before that is an error reply; one
    // after it has already been answered with Speaking, so it shows up only as a notice and a log
    // line. An answer without audio is no error to the caller: it gets Idle and a warning is
    // logged.
    const std::vector<Case> cases = {
        {"played to the end", Script{.pieces = {loud_wav(2400)}}, [] {}, ipc::ok_reply(S::Speaking), {},
         "DEBUG parloxd::speak: speak: playback ended after ", true},
        {"an answer without audio", Script{.pieces = {loud_wav(0)}}, [] {}, ipc::ok_reply(S::Idle), {},
         "WARN parloxd::speak: speak: TTS returned no audio", false},
        {"synthesis failed", Script{.error = "TTS error (500): boom"}, [] {},
         ipc::error_reply("TTS synthesis failed: TTS error (500): boom"), {"Read-aloud failed: TTS error (500): boom"},
         "ERROR parloxd::speak: speak: synthesis failed: TTS error (500): boom", false},
        {"playback failed before audio", Script{.pieces = {loud_wav(2400)}},
         [this] { audio_.set_alsa_default(std::nullopt); },
         ipc::error_reply("TTS playback failed: no default audio output device"),
         {"Read-aloud failed: no default audio output device"},
         "ERROR parloxd::speak: speak: playback failed before audio started: no default audio output device", false},
        {"playback failed after audio", Script{.pieces = {loud_wav(2400)}, .failure = "TTS read body failed: reset"},
         [] {}, ipc::ok_reply(S::Speaking), {"Read-aloud failed: TTS read body failed: reset"},
         "WARN parloxd::speak: speak: playback failed: TTS read body failed: reset", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the device that the "playback failed before audio" case removes, without
        // which the next case would fail too early.
        audio_.set_alsa_default("default");
        heard_ = 0;
        c.arrange();
        // Notices pile up over the cases, so each case compares only those added after this point.
        const std::size_t notices_before = notices_->bodies().size();
        const auto outcome = speak(c.script);
        ASSERT_NE(reply_of(outcome), nullptr);
        EXPECT_EQ(*reply_of(outcome), c.reply);
        EXPECT_TRUE(wait_for_activity(S::Idle));
        EXPECT_TRUE(log_.wait_for(c.log_line)) << log_.joined_messages();
        // A failure after audio started is reported once the reply is already out, so its notice
        // has to be waited for. The comparison below then also catches surplus notices.
        if (!c.notices.empty()) notices_->wait_for(notices_before + c.notices.size(), 10s);
        const auto bodies = notices_->bodies();
        EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(notices_before), bodies.end()),
                  c.notices);
        if (c.audio_heard) {
            EXPECT_EQ(heard_.load() > 0, *c.audio_heard);
        }
        // Every outcome, failed or not, must leave no handle behind in the daemon's state.
        EXPECT_FALSE(current_handle());
        // The answer's stream is dropped once read.
        EXPECT_TRUE(parlox::testing::eventually([&] { return record_->streams_alive.load() == 0; }));
    }
    // The default text "hello" gives the 5.
    EXPECT_TRUE(log_.contains("INFO parloxd::speak: speak (Text): synthesizing 5 chars"));
}

TEST_F(ReadAloudTest, ACancelDuringSynthesisEndsItWithinAPoll) {
    // The scenario runs as one coroutine on the runtime, so that the speak task and the cancel
    // overlap. It returns the reply together with the time from the cancel's answer to the end of
    // the task.
    const auto outcome = run([&]() -> runtime::Task<std::pair<SpeakOutcome, std::chrono::milliseconds>> {
        // The back end would take an hour to answer, so the task can end in time only through the
        // cancel. The loop below waits for Synthesizing, since a cancel sent earlier would find
        // nothing to stop.
        auto speaking = runtime::spawn_task(
            rt_.executor(), "speak",
            handle_speak(state_, ctx_, std::make_unique<FakeTtsBackend>(Script{.delay = 1h}, record_), "hello",
                         ReadAloudSource::Text));
        while (current_state(ctx_->publisher) != S::Synthesizing) co_await runtime::sleep_for(1ms);
        auto cancelling = handle_command(cmd::Cancel{}, state_, ctx_);
        const auto cancelled = co_await std::move(cancelling);
        EXPECT_EQ(cancelled, ipc::ok_reply(S::Idle));
        // The clock starts after the cancel has been answered, so only the time the speak task
        // needs to notice it is measured.
        const auto at = std::chrono::steady_clock::now();
        auto joining = speaking.join();
        auto ended = co_await std::move(joining);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
        co_return std::pair{std::move(*ended), took};
    }());
    ASSERT_NE(reply_of(outcome.first), nullptr);
    EXPECT_EQ(*reply_of(outcome.first), ipc::ok_reply(S::Idle));
    EXPECT_LT(outcome.second, 1s);  // not the hour the synthesis would take
    EXPECT_TRUE(log_.contains("speak: synthesis cancelled before the response arrived"));
    // The back end's own synthesis was cancelled as well, rather than left running with nobody
    // waiting for it.
    EXPECT_EQ(record_->synthesis_cancelled.load(), 1);
    // No output was opened, as no audio had arrived.
    EXPECT_TRUE(audio_.builds().empty());
}

TEST_F(ReadAloudTest, ASynthesisThatLostItsPlaceLeavesTheNewerStateAlone) {
    // Plays the handle of a later read-aloud; its identity is what the older task is checked
    // against.
    auto newer = std::make_shared<ReadAloudHandle>();
    const auto outcome = run([&]() -> runtime::Task<SpeakOutcome> {
        // The 100 ms delay leaves time to swap the handle while the synthesis is still under way.
        // Audio does arrive afterwards, so it is the lost place and not a missing answer that ends
        // this task.
        auto speaking = runtime::spawn_task(
            rt_.executor(), "speak",
            handle_speak(state_, ctx_,
                         std::make_unique<FakeTtsBackend>(Script{.delay = 100ms, .pieces = {loud_wav(2400)}}, record_),
                         "hello", ReadAloudSource::Text));
        while (current_state(ctx_->publisher) != S::Synthesizing) co_await runtime::sleep_for(1ms);
        // Another command took over without stopping this one.
        {
            // The old handle's stop flag is left unset on purpose: the task has to find out from
            // the state that its handle is no longer the current one. The block ends the lock
            // before the join, because the speak task works on the same state.
            auto s = co_await state_->lock();
            s->read_aloud = newer;
        }
        auto joining = speaking.join();
        auto ended = co_await std::move(joining);
        co_return std::move(*ended);
    }());
    ASSERT_NE(reply_of(outcome), nullptr);
    // The reply gives the activity as it stands, still Synthesizing, because the superseded task
    // must not set it to Idle under the newer one.
    EXPECT_EQ(*reply_of(outcome), ipc::ok_reply(S::Synthesizing));
    EXPECT_TRUE(log_.contains("speak: synthesis superseded by a concurrent command"));
    EXPECT_EQ(current_handle(), newer);
    EXPECT_TRUE(audio_.builds().empty());
    // The answer that came too late is dropped unplayed.
    EXPECT_EQ(record_->streams_alive.load(), 0);
}

TEST_F(ReadAloudTest, AgentRepliesWaitForHoldsRecordingsAndProfileSwitches) {
    struct Case {
        const char* name;
        ReadAloudSource source;
        std::function<void()> arrange;
        bool busy;
    };
    // A hold stops an agent reply but not a given text, which the first and fourth cases show with
    // the same arrangement. A running dictation turns even a given text away.
    const std::vector<Case> cases = {
        {"hold on agent speech", ReadAloudSource::Agent, [this] { hold_.emplace(ctx_->speech_hold); },
         true},
        {"profile switch", ReadAloudSource::Agent, [this] { ctx_->profile.profile_switching = true; },
         true},
        {"a dictation", ReadAloudSource::Text,
         [this] { edit_state([](DaemonState& s) { s.state = S::Recording; }); }, true},
        {"a hold does not stop a given text", ReadAloudSource::Text,
         [this] { hold_.emplace(ctx_->speech_hold); }, false},
        {"nothing in the way", ReadAloudSource::Agent, [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The audio is empty, so the cases that are let through end at once and leave nothing
        // playing for the next one.
        const auto outcome = speak(Script{.pieces = {loud_wav(0)}}, c.source);
        EXPECT_EQ(std::holds_alternative<SpeakBusy>(outcome), c.busy);
        // Undoes all three kinds of obstacle whichever one the case set, so that none leaks into
        // the next case.
        hold_.reset();
        ctx_->profile.profile_switching = false;
        edit_state([](DaemonState& s) { s.state = S::Idle; });
    }
    EXPECT_EQ(ctx_->speech_hold.get(), 0u);
}

TEST_F(ReadAloudTest, OnlyAgentRepliesGiveWayToOtherWork) {
    for (const auto source : {ReadAloudSource::Selection, ReadAloudSource::Text, ReadAloudSource::Agent}) {
        SCOPED_TRACE(std::string(source_name(source)));
        auto handle = std::make_shared<ReadAloudHandle>();
        // A level of 0.6 is distinguishable from the 0 that stopping sends, so the check below can
        // tell whether the overlay was reset.
        ctx_->overlay_level.emplace(0.6f);
        const auto overlay = ctx_->overlay_level->subscribe();  // the level is sent only while watched
        bool stopped = false;
        edit_state([&](DaemonState& s) {
            s.state = S::Speaking;
            s.read_aloud = handle;
            s.read_aloud_kind = static_cast<std::uint8_t>(source);
            // Called with the state already in hand, as a command that wants to go ahead would do.
            // For an agent reply it returns true, sets the stop flag, drops the handle, and brings
            // activity and overlay level back to rest; for the other sources it leaves all of that
            // alone.
            stopped = stop_read_aloud(s, *ctx_, "toggle");
        });
        const bool agent = source == ReadAloudSource::Agent;
        EXPECT_EQ(stopped, agent);
        EXPECT_EQ(handle->stop.load(), agent);
        edit_state([&](DaemonState& s) {
            EXPECT_EQ(s.state, agent ? S::Idle : S::Speaking);
            EXPECT_EQ(s.read_aloud != nullptr, !agent);
            EXPECT_EQ(ctx_->overlay_level->get(), agent ? 0.0f : 0.6f);
            // Selection and Text keep their made-up handle, so it is cleared by hand; no real
            // playback stands behind it to do so.
            s.state = S::Idle;
            s.read_aloud = nullptr;
        });
    }
    // One line for three sources: only the agent reply was stopped.
    EXPECT_EQ(log_.count("toggle: stopped an agent reply to go ahead"), 1u);
}

TEST_F(ReadAloudTest, TheSelectionNoticeShowsOnlyWithNoticesOnAndNoOverlay) {
    struct Case {
        bool notify;
        bool overlay;
        bool shown;
    };
    // The first case is the one that shows the notice; each of the others changes a single
    // setting, so either one alone is enough to suppress it.
    for (const auto& c : std::vector<Case>{{true, false, true}, {false, false, false}, {true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "notify " << c.notify << ", overlay " << c.overlay);
        ctx_->notify = c.notify;
        ctx_->overlay_enabled = c.overlay;
        const std::size_t before = notices_->bodies().size();
        // An answer without audio adds no notice of its own, so a difference of 1 can only be the
        // selection notice.
        speak(Script{.pieces = {loud_wav(0)}}, ReadAloudSource::Selection);
        const auto bodies = notices_->bodies();
        EXPECT_EQ(bodies.size() - before, c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(bodies.back(), "Reading selection aloud...");
        }
    }
}

TEST_F(ReadAloudTest, SpeakReadsTheSelectionAndASecondSpeakStopsIt) {
    configure_speech_server();
    FakeHttpServer::Reply answer;
    answer.content_type = "audio/wav";
    // The second chunk has its 44-byte WAV header cut off, so the two chunks together form one
    // stream with a single header.
    answer.chunks = {loud_wav(24000), loud_wav(0).substr(44)};
    // With one chunk sent and the rest held back, the read-aloud cannot finish by itself, which
    // gives the second command something to stop.
    answer.hold_after = 1;  // the answer goes on until released
    server_.reply_with(answer);

    EXPECT_EQ(dispatch(cmd::Speak{}), ipc::ok_reply(S::Speaking));
    EXPECT_EQ(selections_, 1);
    // One hold was in place while the selection was read, and the next line shows it was given up
    // by the time the command returned.
    EXPECT_EQ(holds_seen_, 1u);
    EXPECT_EQ(ctx_->speech_hold.get(), 0u);
    ASSERT_TRUE(server_.wait_for_requests(1));
    // The text sent to the server is the scripted selection, which ties the capture to the
    // request.
    EXPECT_NE(server_.requests()[0].body.find(R"("input":"the selected words")"), std::string::npos);
    const auto first = current_handle();
    ASSERT_TRUE(first);
    // Kind 0 is the selection source; the handle and its kind are stored together in the state.
    edit_state([](DaemonState& s) { EXPECT_EQ(s.read_aloud_kind, 0u); });

    // A second speak works as a toggle: it stops the running read-aloud and answers Idle. The
    // selection count stays at 1, so it does not capture anything anew.
    EXPECT_EQ(dispatch(cmd::Speak{}), ipc::ok_reply(S::Idle));
    EXPECT_TRUE(first->stop.load());
    EXPECT_EQ(selections_, 1);
    EXPECT_TRUE(log_.contains("INFO parloxd::dispatch: speak: stopped in-progress read-aloud"));
    // Lets the server finish the answer it is still holding before the fixture is torn down.
    server_.release();
}

TEST_F(ReadAloudTest, SpeakTextReplacesARunningReadAloud) {
    configure_speech_server();
    FakeHttpServer::Reply answer;
    answer.content_type = "audio/wav";
    // As in the toggle test, the held answer keeps the first read-aloud running until the second
    // command arrives.
    answer.chunks = {loud_wav(24000), loud_wav(0).substr(44)};
    answer.hold_after = 1;
    server_.reply_with(answer);

    EXPECT_EQ(dispatch(cmd::SpeakText{"first"}), ipc::ok_reply(S::Speaking));
    const auto first = current_handle();
    ASSERT_TRUE(first);
    // Unlike a second speak, speak-text does not stop at ending the old read-aloud: it starts its
    // own in the same command and so answers Speaking again.
    EXPECT_EQ(dispatch(cmd::SpeakText{"second"}), ipc::ok_reply(S::Speaking));
    EXPECT_TRUE(first->stop.load());
    const auto second = current_handle();
    ASSERT_TRUE(second);
    // A fresh handle matters because the stop flag belongs to it: reusing the first one, already
    // stopped, would end the new read-aloud too.
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->stop.load());
    EXPECT_TRUE(log_.contains("speak-text: stopped in-progress read-aloud"));
    ASSERT_TRUE(server_.wait_for_requests(2));
    EXPECT_NE(server_.requests()[1].body.find(R"("input":"second")"), std::string::npos);
    // Kind 1 marks a given text, where the selection had 0.
    edit_state([](DaemonState& s) { EXPECT_EQ(s.read_aloud_kind, 1u); });
    // Once released, the second answer can end and its samples play out, which the wait for Idle
    // below needs.
    server_.release();
    EXPECT_TRUE(wait_for_activity(S::Idle, 5s));
}

TEST_F(ReadAloudTest, WhatStopsSpeakBeforeAnythingIsRead) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ipc::Command command;
        std::string error;
        std::vector<std::string> notices;
    };
    const std::string not_copied = "failed to copy selection: xclip timed out after 3 s";
    // The cases follow the command inwards: first the [tts] section, then its switch, then the
    // selection. A failed copy is told both in the reply and in a notice, which puts "Read-aloud:
    // " before the same text.
    const std::vector<Case> cases = {
        {"no [tts]", [this] { ctx_->config.tts.reset(); }, cmd::Speak{},
         "TTS is not configured: add a [tts] section to config.toml", {}},
        {"[tts] switched off", [this] { ctx_->config.tts->enabled = false; }, cmd::SpeakText{"hi"},
         "TTS is disabled: set [tts] enabled = true in config.toml", {}},
        {"the selection fails",
         [this] {
             // The failure stays in selection_ after the case; the case after it sets its own.
             selection_ = std::unexpected(
                 SelectionError{SelectionError::Kind::CopyFailed, "xclip timed out after 3 s"});
         },
         cmd::Speak{}, not_copied, {"Read-aloud: " + not_copied}},
        {"nothing selected, notices off",
         [this] {
             selection_ = std::unexpected(SelectionError{SelectionError::Kind::NothingCopied, ""});
             // With notices off the reason still reaches the caller in the reply, but no notice
             // appears.
             ctx_->notify = false;
         },
         cmd::Speak{}, "no text selected \u2014 select some text first", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the section back before arrange runs: the first case removes it, and the second
        // dereferences it to switch it off.
        configure_speech_server();
        ctx_->notify = true;
        c.arrange();
        const std::size_t before = notices_->bodies().size();
        EXPECT_EQ(error_text(dispatch(c.command)), c.error);
        const auto bodies = notices_->bodies();
        EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end()),
                  c.notices);
        // A failed selection must give up its hold as well, or agent replies would stay blocked.
        EXPECT_EQ(ctx_->speech_hold.get(), 0u);
        EXPECT_EQ(current_state(ctx_->publisher), S::Idle);
    }
    // None of the refusals got as far as asking the server for speech.
    EXPECT_TRUE(server_.requests().empty());
}

TEST(RequireTtsBackend, ChecksTheSectionThenBuildsWithTheKeyFound) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> arrange;
        parlox::testing::EnvMap env;
        std::string error;  // empty: built
    };
    auto tts = [](std::string backend, bool enabled = true) {
        config::TtsConfig t;
        t.backend = std::move(backend);
        t.enabled = enabled;
        return t;
    };
    // The order of the checks shows in the second case: its back end "nope" is unknown, yet the
    // error speaks of the switch, because a disabled section is refused first. Names are matched
    // by case, so "Groq" is unknown while "groq" passes and goes on to the key check.
    const std::vector<Case> cases = {
        {"no section", [](config::Config&) {}, {{"PARLOX_GROQ_API_KEY", "k"}},
         "TTS is not configured: add a [tts] section to config.toml"},
        {"only a backend", [&](config::Config& c) { c.tts = tts("nope", false); }, {},
         "TTS is disabled: set [tts] enabled = true in config.toml"},
        {"unknown backend", [&](config::Config& c) { c.tts = tts("Groq"); }, {},
         "Unknown TTS backend 'Groq'. Valid options: groq, openai, tts-sidecar, deepgram"},
        {"no key", [&](config::Config& c) { c.tts = tts("groq"); }, {},
         "TTS is enabled but no API key is configured.\nAdd an api_key to [tts], or configure the backend's key (e.g. "
         "[groq] api_key / PARLOX_GROQ_API_KEY)."},
        {"the Groq variable", [&](config::Config& c) { c.tts = tts("groq"); }, {{"PARLOX_GROQ_API_KEY", "k"}}, ""},
        {"a keyless speech server", [&](config::Config& c) { c.tts = tts("tts-sidecar"); }, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config config;
        c.arrange(config);
        tts::TtsClientOptions options;
        // The key lookup sees only the variables of the case, so the result does not depend on the
        // machine's own environment.
        options.env = parlox::testing::env_of(c.env);
        auto first = require_tts_backend(config, options);
        if (c.error.empty()) {
            ASSERT_TRUE(first) << first.error().text();
            // Asking twice with the same settings must build two separate back ends; the pointer
            // comparison would catch a shared or cached one.
            auto second = require_tts_backend(config, options);
            ASSERT_TRUE(second);
            EXPECT_NE(first->get(), second->get());
        } else {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
