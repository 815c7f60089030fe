// Voice turns in process: a press records a spoken instruction from a fake
// microphone, a second press sends what the fake back end heard to the
// agent's fake driver; the press's refusals; cancel, failure and silence;
// and the shutdown that ends a voice turn and a command-mode session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "agent_side_fixture.hpp"
#include "daemon/agent/voice.hpp"
#include "daemon/command_mode.hpp"
#include "daemon/voice_sessions.hpp"
#include "fixtures.hpp"
#include "support/fake_transcription_backend.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fx = silencegate::fixtures;
using Samples = std::vector<std::int16_t>;
using parlox::testing::FakeTranscriptionBackend;

// Runs an agent's voice turn from the press to the driver's call, with a fake microphone, back end
// and driver. The first press opens the microphone, speak() feeds it a clip, and the second press
// ends the recording, whose transcript becomes the turn's prompt. Transcribing and sending go on
// after the second press has returned, so tests wait with settles() or for a log line before they
// check the outcome. Refusals are checked in the places where they show: the reply to the press,
// the spoken notices, the popups and the log.
constexpr const char* kMic = "mic";

class AgentVoice : public AgentSide {
protected:
    // The microphone is added before the device list goes to the context, and the configured
    // device has the same name, so a press opens this fake one.
    AgentVoice() {
        parlox::testing::FakeDevice mic;
        mic.name = kMic;
        mic.description = "Fake Mic";
        audio_.add_source(mic);
        ctx_->audio_devices = audio_.devices();
        ctx_->config.audio.device = kMic;
        ctx_->backend = backend_;
    }
    // Without the recorded utterance the tests are skipped, not failed. The clip has 8000 samples
    // of silence on each side, so it is 16000 samples longer than the utterance.
    void SetUp() override {
        auto utterance = fx::load("espeak_en_us_0");
        if (!utterance) GTEST_SKIP() << fx::missing_reason();
        const Samples pad = fx::silence(8000);
        clip_ = fx::concat({&pad, &*utterance, &pad});
    }

    // The same toggle starts and ends a recording; which of the two it does depends on the
    // daemon's state. With fresh set, the turn asks for a new session.
    ipc::Response press(bool fresh = false, std::string name = "coder") {
        return agent(Action::Toggle, std::move(name), std::nullopt, fresh);
    }
    void speak() {
        // Feeds the clip in blocks of 1600 samples, and std::min shortens the last one: 4000
        // samples go in as 1600, 1600 and 800.
        for (std::size_t at = 0; at < clip_.size(); at += 1600) {
            const auto end = std::min(clip_.size(), at + 1600);
            audio_.push(kMic, Samples(clip_.begin() + static_cast<std::ptrdiff_t>(at),
                                      clip_.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    // Copies the fields the tests look at while the lock is held, so that the checks do not keep
    // the daemon waiting. Fields not copied have their default values in the result.
    DaemonState dictation() {
        return run([](SharedState st) -> runtime::Task<DaemonState> {
            auto locked = co_await st->lock();
            DaemonState copy;
            copy.state = locked->state;
            copy.recording_agent = locked->recording_agent;
            copy.transcribing_agent = locked->transcribing_agent;
            copy.pending_agent_turn = locked->pending_agent_turn;
            co_return copy;
        }(state_));
    }
    // At rest means three things at once: the state itself, the state published to listeners, and
    // no agent turn about to start. They need not change at the same moment, so they are polled
    // together.
    bool settles() {
        return eventually([&] {
            return dictation().state == S::Idle && current_state(ctx_->publisher) == S::Idle &&
                   !ctx_->agents->turn_starting();
        });
    }
    std::vector<std::string> queued() {
        // Takes the notices off the queue, so a second call returns only what has been queued
        // since.
        std::vector<std::string> out;
        while (auto n = notices().next_notice()) out.push_back(n->text);
        return out;
    }
    // A typed turn that runs until released.
    void working_turn(std::vector<agent::TurnEvent> events = {}) {
        driver_->push_turn({.events = std::move(events), .hold = true});
        // A failed ASSERT leaves only this helper, not the test that called it. One listed agent
        // in the reply means that the send was accepted.
        ASSERT_EQ(listed(agent(Action::Send, "coder", "first")).size(), 1u);
    }

    // Answers each recording with "run the tests" until a test sets another answer with
    // answer_with.
    std::shared_ptr<FakeTranscriptionBackend> backend_ =
        std::make_shared<FakeTranscriptionBackend>(std::string("run the tests"));
    Samples clip_;
};

TEST_F(AgentVoice, ASecondPressSendsWhatWasSaid) {
    struct Case {
        bool fresh;
        std::string notice;
        std::string recording_log;
        std::optional<std::string> session;  // what the turn continues
    };
    // Both cases start from a store with session "s1": a plain press continues it, a fresh one
    // must reach the driver with no session at all.
    const std::vector<Case> cases = {
        {false, "Speak to 'coder'... (press again to stop)", "agent 'coder': recording a voice turn", "s1"},
        {true, "Speak to 'coder' in a new session... (press again to stop)",
         "agent 'coder': recording a voice turn in a new session", std::nullopt},
    };
    std::size_t turns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        if (ctx_->agents) run(ctx_->agents->stop(std::chrono::steady_clock::now() + 3s));
        make_agents({named("coder")}, store_with_session("coder", "s1"));
        // The popups pile up over the rounds, so this round's are looked up from this position on.
        const std::size_t seen = notices_->bodies().size();

        // The streamed text is evaluated only when the check fails, so the press inside it does
        // not happen on success.
        ASSERT_EQ(state_of(press(c.fresh)), S::Recording) << error_text(press(c.fresh));
        EXPECT_TRUE(log_.contains(c.recording_log));
        EXPECT_EQ(ctx_->publisher.agent.get(), AgentActivity(std::pair{std::string("coder"), S::Recording}));
        // The agent counts as running from the moment the recording starts, before the driver has
        // been given anything.
        EXPECT_EQ(agent_turn_status(ctx_->agents.get()), AgentTurnStatus::Running);
        speak();
        // The second press only asks the recording to stop and returns at once, so the state it
        // reports is still Recording.
        EXPECT_EQ(state_of(press(c.fresh)), S::Recording);
        EXPECT_TRUE(log_.wait_for("agent 'coder': manual stop"));

        // The driver is shared by both rounds and its calls add up, so the first round waits for
        // one call and the second for two.
        ASSERT_TRUE(driver_->wait_for("run_turn", ++turns));
        const auto calls = driver_->calls();
        const auto& turn = calls.back();
        EXPECT_EQ(turn.prompt, "run the tests");
        EXPECT_EQ(turn.session.session_id, c.session);
        ASSERT_TRUE(settles());
        const DaemonState after = dictation();
        EXPECT_FALSE(after.recording_agent || after.transcribing_agent || after.pending_agent_turn);
        EXPECT_EQ(ctx_->publisher.agent.get(), AgentActivity());
        const auto bodies = notices_->bodies();
        // At least two new popups: the one for the recording and the one for the sending. The
        // turn's reply may add more, so the count is a lower bound.
        ASSERT_GE(bodies.size(), seen + 2);
        EXPECT_EQ(bodies[seen], c.notice);
        EXPECT_EQ(bodies[seen + 1], "Sending to 'coder'...");
        EXPECT_TRUE(turn_ended());
    }
}

TEST_F(AgentVoice, ThePressIsRefusedWhileTheAgentOrTheDaemonIsBusy) {
    make_agents({named("coder"), named("notes")});
    struct Case {
        const char* what;
        std::function<void()> setup;
        bool fresh = false;
        std::string error;
        // The defaults here and below let a case leave out what it does not need; a case without
        // queued expects that no refusal is spoken.
        std::vector<std::string> queued = {};  // spoken refusals
        std::function<void()> check = {};
    };
    auto reply_playing = [this] {
        // A playing reply is recorded in two places, the notices' current item and the daemon
        // state, so the setup has to fill in both.
        notices().set_playing(Notice{.agent = "coder", .text = "Earlier reply."});
        edit_state([](DaemonState& st) {
            st.state = S::Speaking;
            st.read_aloud = std::make_shared<ReadAloudHandle>();
            st.read_aloud_kind = kReadAloudAgentReply;
            st.speaking_agent = "coder";
        });
    };
    const std::vector<Case> cases = {
        {.what = "the agent works",
         .setup = [this] { working_turn(); },
         .error = "Still working on the last one.",
         .queued = {"coder: Still working on the last one."}},
        {.what = "the agent works and its reply plays: the press stops it and queues nothing",
         .setup =
             [this, reply_playing] {
                 working_turn();
                 reply_playing();
             },
         .error = "Still working on the last one.",
         .check =
             [this] {
                 EXPECT_TRUE(log_.contains(
                     "agent 'coder': the press stopped its playback; no notice is queued for the refusal"));
                 // The press is refused, yet it has already stopped the playback, so the daemon is
                 // Idle; the speech hold taken for the press must be given back too.
                 EXPECT_EQ(dictation().state, S::Idle);
                 EXPECT_EQ(ctx_->speech_hold.get(), 0u);
             }},
        {.what = "--new while it works",
         .setup = [this] { working_turn(); },
         .fresh = true,
         .error = "Still working on the last one. Stop it first: parlox agent coder --stop",
         .queued = {"coder: Still working on the last one."}},
        {.what = "--new while its turn waits for you",
         .setup = [this] { working_turn({agent::TurnEvent::NeedsYou{"Allow the edit?"}}); },
         .fresh = true,
         .error = "Allow the edit? A plain press answers it; to start fresh, stop it first: parlox agent coder --stop",
         // Said once: the wait's own notice and the refusal's are one.
         .queued = {"coder: Allow the edit?"}},
        {.what = "transcribing",
         .setup = [this] { edit_state([](DaemonState& st) { st.state = S::Transcribing; }); },
         .error = "busy: still transcribing, try again in a moment"},
        {.what = "a dictation records",
         .setup = [this] { edit_state([](DaemonState& st) { st.state = S::Recording; }); },
         .error = "busy: another recording is active. Finish or cancel it first (parlox cancel)"},
        {.what = "another agent's voice turn records",
         .setup =
             [this] {
                 // Recording together with a pending turn for "notes" is what another agent's
                 // voice turn looks like. The refusal is the same as for a dictation.
                 edit_state([](DaemonState& st) {
                     st.state = S::Recording;
                     st.pending_agent_turn = PendingAgentTurn{"notes"};
                 });
             },
         .error = "busy: another recording is active. Finish or cancel it first (parlox cancel)"},
        {.what = "a meeting recording runs",
         .setup = [this] { ctx_->meeting_recording = true; },
         .error = "A recording is in progress. Agent 'coder' is off until you stop it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        EXPECT_EQ(error_text(press(c.fresh)), c.error);
        // This also empties the queue, so one case's notices cannot be counted in the next.
        EXPECT_EQ(queued(), c.queued);
        if (c.check) c.check();
        // A refused press must not leave the microphone open.
        EXPECT_TRUE(eventually([&] { return audio_.live_streams(kMic) == 0; }));
        // Back to rest for the next case.
        ctx_->meeting_recording = false;
        // Clears the states that the setups wrote by hand; the stop below ends the held turn that
        // some of them started.
        edit_state([](DaemonState& st) {
            st = DaemonState{};
        });
        notices().set_playing(std::nullopt);
        (void)agent(Action::Stop, "coder");
        // The stop has to take effect before the next case, or its press would meet the previous
        // case's turn and be refused for the wrong reason.
        ASSERT_TRUE(turn_ended());
        EXPECT_FALSE(ctx_->agents->turn_starting());
    }
}

TEST_F(AgentVoice, ATranscriptForABusyAgentIsRefusedAloudAndQuoted) {
    make_agents({named("coder")});
    ASSERT_EQ(state_of(press()), S::Recording);
    working_turn();  // a typed turn starts while the instruction is spoken
    speak();
    ASSERT_EQ(state_of(press()), S::Recording);
    // The first press was accepted because the agent was idle then. The typed turn came in
    // between, so the refusal can come only when the transcript is ready to be sent.
    ASSERT_TRUE(log_.wait_for("agent 'coder': refused, a turn is running"));
    ASSERT_TRUE(settles());
    EXPECT_EQ(queued(), std::vector<std::string>{"Still working on the last one."});
    const auto shown = notices_->bodies();
    ASSERT_FALSE(shown.empty());
    // The popup repeats the transcript, so the user's words are not lost with the refused turn.
    EXPECT_NE(shown.back().find("run the tests"), std::string::npos) << shown.back();
    // The single call is the typed turn; the spoken one never reached the driver.
    EXPECT_EQ(driver_->calls().size(), 1u);
}

// A press during the user's own read-aloud, with an agent reply queued: the
// reply waits while the microphone opens, the recording starts, and the
// reply is said once the voice recording is gone. Command mode and the named
// commands open the microphone the same way, after taking the selection.
TEST_F(AgentVoice, ABargeInPressIsNotOvertakenByAQueuedReply) {
    // The selection the voice commands read before they record.
    class Selected final : public xkbtype::Clipboard {
    public:
        // Clipboard and primary selection return different texts, so the two sources can be told
        // apart.
        xkbtype::Result<std::string> get_text() override { return std::string("clipboard"); }
        xkbtype::Status set_text(const std::string&) override { return {}; }
        xkbtype::Result<std::string> get_primary_text() override { return std::string("hello there"); }
    };
    auto sources = std::make_shared<SelectionSources>();
    sources->clipboard = [c = std::make_shared<Selected>()] { return c; };
    // Supplies no uinput device; the test cancels each recording before there is a result to type.
    sources->uinput = [] { return std::unique_ptr<xkbtype::UinputSink>(); };
    ctx_->selection = sources;
    ctx_->config.llm_commands = {{.name = "formal", .hotkey = "", .instruction = "Make it formal"}};

    // The agent's press stops the user's own read-aloud; the voice commands
    // refuse that one and stop only an agent's reply.
    struct Case {
        const char* what;
        std::function<ipc::Response()> press;
        std::uint8_t playing;
        std::string stopped_log;
    };
    // The kind of a read-aloud the user started from a selection, as opposed to
    // kReadAloudAgentReply.
    const auto own = static_cast<std::uint8_t>(ReadAloudSource::Selection);
    const std::vector<Case> cases = {
        {"an agent's voice turn", [this] { return press(); }, own, "agent 'coder': barge-in, playback stopped"},
        {"command mode", [this] { return dispatch(ipc::cmd::CommandMode{}); }, kReadAloudAgentReply,
         "command mode: stopped an agent reply to go ahead"},
        {"a named command", [this] { return dispatch(ipc::cmd::LlmCommand{"formal"}); }, kReadAloudAgentReply,
         "stopped an agent reply to go ahead"},
    };
    make_agents({named("coder")});
    start_speech();
    std::size_t replies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets up the playing read-aloud by hand, naming a speaking agent only when it is an
        // agent's reply, and publishes the state under the same lock.
        run([](SharedState st, SharedContext ctx, std::uint8_t playing) -> runtime::Task<void> {
            auto locked = co_await st->lock();
            locked->state = S::Speaking;
            locked->read_aloud = std::make_shared<ReadAloudHandle>();
            locked->read_aloud_kind = playing;
            if (playing == kReadAloudAgentReply) locked->speaking_agent = "coder";
            set_state(ctx->publisher, *locked);
        }(state_, ctx_, c.playing));
        notices().push_plain_notice("coder", "Later reply.");
        // Earlier rounds opened this microphone too, so only builds from this index on count as
        // this round's.
        const std::size_t builds_before = audio_.builds().size();
        // Keeps the microphone from finishing its start until release_builds(), which opens a
        // window in which the state during the opening can be read.
        audio_.script_build(kMic, {parlox::testing::FakeBuild::Kind::NeverStart});

        // The press waits for the microphone and would block this thread before it could look at
        // that window, so it runs on a thread of its own.
        auto pressing = std::async(std::launch::async, c.press);
        const auto opening = [&] {
            const auto builds = audio_.builds();
            return std::any_of(builds.begin() + static_cast<std::ptrdiff_t>(builds_before), builds.end(),
                               [](const auto& b) { return b.device == kMic; });
        };
        // Kept in a variable and asserted only after the release: an ASSERT here would leave the
        // test, and the destructor of the std::async future would then wait for a press that
        // cannot finish.
        const bool opened = eventually(opening);
        // While the microphone opens: the read-aloud is stopped, and agent
        // speech is held.
        const std::uint32_t holds = ctx_->speech_hold.get();
        const S meanwhile = dictation().state;
        audio_.release_builds();
        const ipc::Response reply = pressing.get();
        ASSERT_TRUE(opened);
        EXPECT_GE(holds, 1u);
        EXPECT_EQ(meanwhile, S::Idle);
        EXPECT_TRUE(log_.contains(c.stopped_log));
        ASSERT_EQ(state_of(reply), S::Recording) << error_text(reply);
        // The hold covers only the opening of the microphone. From here on the running recording
        // keeps the queued reply silent, so the number of spoken texts has not changed.
        EXPECT_EQ(ctx_->speech_hold.get(), 0u);
        EXPECT_EQ(spoken().size(), replies);

        // Cancelling ends the recording, and with it the reason for the reply to wait. Each round
        // therefore adds exactly one spoken text.
        EXPECT_EQ(state_of(dispatch(ipc::cmd::Cancel{})), S::Idle);
        ++replies;
        EXPECT_TRUE(eventually([&] { return spoken().size() == replies; })) << ::testing::PrintToString(spoken());
        EXPECT_EQ(spoken().back(), "Later reply.");
        ASSERT_TRUE(settles());
    }
}

TEST_F(AgentVoice, ACancelDiscardsTheRecordingAndTheNextDictationIsNobodys) {
    make_agents({named("coder")});
    ASSERT_EQ(state_of(press()), S::Recording);
    speak();
    EXPECT_EQ(state_of(dispatch(ipc::cmd::Cancel{})), S::Idle);
    EXPECT_TRUE(log_.wait_for("agent 'coder': voice turn cancelled, recording discarded"));
    EXPECT_TRUE(log_.contains("cancel: discarded agent 'coder' voice turn"));
    ASSERT_TRUE(settles());
    EXPECT_TRUE(driver_->calls().empty());
    // The recording is thrown away before transcription, so not even the back end has heard it.
    EXPECT_EQ(backend_->calls().size(), 0u);

    // A dictation now carries no agent label, and a press meets it as busy.
    ASSERT_EQ(state_of(dispatch(ipc::cmd::Toggle{})), S::Recording);
    EXPECT_EQ(ctx_->publisher.agent.get(), AgentActivity());
    // The cancelled turn must not leave its agent behind, or this dictation's text would count as
    // an instruction for coder.
    EXPECT_EQ(dictation().recording_agent, std::nullopt);
    EXPECT_EQ(error_text(press()), "busy: another recording is active. Finish or cancel it first (parlox cancel)");
    EXPECT_EQ(state_of(dispatch(ipc::cmd::Cancel{})), S::Idle);
}

TEST_F(AgentVoice, AFailedOrEmptyTranscriptIsSaidAndNothingIsSent) {
    struct Case {
        const char* what;
        Result<std::string> heard;
        std::string log;
        std::string spoken;
        // Without a value the popups are not checked for that case.
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"the back end fails", fail("HTTP 500: the model is down"),
         "ERROR parloxd::agent: agent 'coder': transcription failed: HTTP 500: the model is down",
         "Transcription failed: HTTP 500: the model is down.",
         "Agent 'coder': transcription failed: HTTP 500: the model is down"},
        {"nothing but white space", std::string("  "), "agent 'coder': nothing to send", "I didn't catch that.",
         std::nullopt},
    };
    make_agents({named("coder")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the press, so that the answer is in place when the recording is handed over
        // for transcription.
        backend_->answer_with(c.heard);
        ASSERT_EQ(state_of(press()), S::Recording);
        speak();
        ASSERT_EQ(state_of(press()), S::Recording);
        // The log line shows that this case's transcript has been handled; the checks that follow
        // depend on it.
        ASSERT_TRUE(log_.wait_for(c.log)) << log_.joined_messages();
        ASSERT_TRUE(settles());
        // Speech ends in a full stop where the popup does not: "the model is down" is spoken as
        // "the model is down.".
        EXPECT_EQ(queued(), std::vector<std::string>{c.spoken});
        const auto bodies = notices_->bodies();
        if (c.shown) {
            ASSERT_FALSE(bodies.empty());
            EXPECT_EQ(bodies.back(), *c.shown);
        }
        EXPECT_TRUE(driver_->calls().empty());
    }
}

TEST_F(AgentVoice, TheShutdownEndsAVoiceTurnAndACommandModeSession) {
    make_agents({named("coder")});
    ASSERT_EQ(state_of(press()), S::Recording);
    // A voice turn that is still recording is already a task of the agents' group, so stopping the
    // group reaches it.
    ASSERT_EQ(ctx_->agents->tasks().size(), 1u);
    // A command-mode session's task stands for one that waits on its model.
    auto hanging = []() -> runtime::Task<void> { co_await runtime::sleep_for(std::chrono::hours(1)); };
    (void)launch_voice_session(*ctx_, ctx_->voice_sessions->tasks(), std::nullopt, "command mode session", hanging());
    ASSERT_EQ(ctx_->voice_sessions->tasks().size(), 1u);

    // Both stops share one point in time, so together they have 3 s, not 3 s each.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    run(ctx_->voice_sessions->stop(deadline));
    run(ctx_->agents->stop(deadline));
    // The session's task would sleep for an hour, so finishing before the deadline shows that the
    // stop cancelled it instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(ctx_->voice_sessions->tasks().size(), 0u);
    EXPECT_EQ(ctx_->agents->tasks().size(), 0u);
    // Nothing more starts in a stopped group.
    EXPECT_EQ(state_of(launch_voice_session(*ctx_, ctx_->voice_sessions->tasks(), std::nullopt, "late", hanging())),
              S::Recording);
    // The late launch still answers with Recording, so the reply does not show that nothing
    // started; only the empty task group does.
    EXPECT_EQ(ctx_->voice_sessions->tasks().size(), 0u);
}

}  // namespace
}  // namespace parlox::daemon::testing
