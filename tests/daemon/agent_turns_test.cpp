// Turns of agents with a scripted driver: started or refused, their events
// applied, and their ends saved and said.
#include <gtest/gtest.h>

#include "agent/spoken.hpp"
#include "agent_fixture.hpp"
#include "daemon/agent/turns.hpp"
#include "daemon/commands/status.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/profile_switch.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

using agent::TurnEvent;
using agent::TurnOutcome;
using parlox::testing::eventually;
using parlox::testing::FakeHarnessDriver;
using parlox::testing::LogCapture;

// Drives start_turn against a scripted driver and checks what each turn leaves behind: the phase
// in memory, the store on disk, the queued notices, the popups and the log. A test pushes a script
// with push_turn before it starts the turn, because the driver takes the script when the turn
// runs. With hold set, the turn stays open until release(), so the test can look at its middle.
// Starting returns before the turn is over, so checks of the end come after turn_ended, and checks
// of the driver's calls after wait_for.
class AgentTurns : public AgentFixture {
protected:
    // Waits only for the start to be decided, not for the turn: with a held script this returns
    // Started while the turn still runs.
    TurnStart start(const std::string& agent, std::string prompt) {
        return run(start_turn(agents_, agents_->find_agent(agent), std::move(prompt)));
    }
    // Without a bg id the record has just a session to continue; with one, it also names work the
    // session may be doing on its own.
    static agent::AgentRecord record_with_session(std::string id, std::optional<std::string> bg = std::nullopt) {
        agent::AgentRecord r = agent::new_record("codex", "/work/coder");
        r.session_id = std::move(id);
        r.bg_id = std::move(bg);
        return r;
    }
};

TEST_F(AgentTurns, ASecondSendWhileTheFirstWorksIsBusy) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    driver_->push_turn({.hold = true});
    EXPECT_EQ(start("coder", "fix the build"), TurnStart::Started);
    // start() can return before the turn's task has reached the driver, so calls()[0] is read only
    // after this wait.
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    EXPECT_EQ(driver_->calls()[0].prompt, "fix the build");
    // The log gives the prompt's length, not its text: "fix the build" is 3 + 1 + 3 + 1 + 5 = 13
    // characters.
    EXPECT_TRUE(log.contains("agent 'coder': starting a turn (13 chars) in /work/coder"));
    const auto saved = saved_store();
    ASSERT_TRUE(saved);
    const agent::AgentRecord& r = saved->agents.at("coder");
    EXPECT_TRUE(r.turn_running);
    ASSERT_TRUE(r.turn_started_at);
    // The start is written to disk while the turn is still held, and the start time and the
    // record's update time are the same instant.
    EXPECT_EQ(*r.turn_started_at, r.updated_at);
    EXPECT_EQ(state().find("coder")->phase, ipc::AgentPhase::Working);

    // The second prompt is refused, not kept for later: after the release only one reply is
    // queued.
    EXPECT_EQ(start("coder", "and again"), TurnStart::Busy);
    EXPECT_EQ(agent_turn_status(agents_.get()), AgentTurnStatus::Running);

    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_EQ(agent_turn_status(agents_.get()), AgentTurnStatus::None);
    // Reads the store again, since the first copy shows the time before the end. The end clears
    // both the running flag and the start time.
    const auto after = saved_store();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->agents.at("coder").turn_running);
    EXPECT_FALSE(after->agents.at("coder").turn_started_at);
    EXPECT_EQ(texts(take_notices()), std::vector<std::string>{"Done."});
    EXPECT_EQ(shown().back().body, "coder: Done.");
    EXPECT_EQ(shown().back().timeout, 10000ms);
    EXPECT_TRUE(log.contains("agent 'coder': turn done"));
    // "Done." has 5 characters and all of them are spoken, so both counts are 5.
    EXPECT_TRUE(log.contains("agent 'coder': reply (5 chars, 5 spoken)"));
}

TEST_F(AgentTurns, ANewTurnAnswersTheOneWaitingForYou) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    agent::AgentSession pending;
    pending.session_id = "s-1";
    // The session comes before the question, so once the phase is NeedsYou the session id is
    // already known. The hold keeps this turn open behind its question.
    driver_->push_turn({.events = {TurnEvent::Session{pending}, TurnEvent::NeedsYou{"Allow the edit?"}}, .hold = true});
    EXPECT_EQ(start("coder", "edit it"), TurnStart::Started);
    ASSERT_TRUE(eventually([&] { return state().find("coder")->phase == ipc::AgentPhase::NeedsYou; }));
    EXPECT_EQ(state().find("coder")->waiting_text, "Allow the edit?");
    EXPECT_EQ(waiting_answer(state(), "coder", true),
              (WaitingAnswer{WaitingAnswer::Kind::Waiting, "Allow the edit?"}));
    EXPECT_TRUE(log.contains("agent 'coder': needs you: Allow the edit?"));

    // The agent has an open turn here too, yet the answer is Started and not Busy: a turn that
    // waits for the user gives way to a new one.
    EXPECT_EQ(start("coder", "yes, go ahead"), TurnStart::Started);
    EXPECT_TRUE(log.contains("agent 'coder': a new turn answers the one waiting for you"));
    ASSERT_TRUE(driver_->wait_for("run_turn", 2));
    // The answering turn continues the session the waiting one reported.
    EXPECT_EQ(driver_->calls()[1].session.session_id, "s-1");
    ASSERT_TRUE(turn_ended("coder"));
    // The waiting turn was aborted: it never finished.
    EXPECT_FALSE(log.contains("a replaced turn finished"));
    // Nothing took the notices in between, so the question is still queued ahead of the second
    // turn's reply; answering it did not remove it.
    EXPECT_EQ(texts(take_notices()), (std::vector<std::string>{"Allow the edit?", "Done."}));
}

TEST_F(AgentTurns, ASessionWorkingOnItsOwnRefusesTheTurn) {
    LogCapture log;
    agent::AgentStore store;
    // The stored bg id is what gives the driver a session to ask about before the turn starts.
    store.agents["coder"] = record_with_session("s-1", "bg-1");
    make_agents({resolved_agent("coder")}, store);
    driver_->set_activity(agent::Activity::Working);
    EXPECT_EQ(start("coder", "more"), TurnStart::BusyInBackground);
    EXPECT_TRUE(log.contains("agent 'coder': its session is working on its own; not stopped for a new turn"));
    EXPECT_TRUE(state().find("coder")->background);
    const auto events = overlay_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AgentOverlayEvent::BackgroundWork>(events[0].value));
    // The driver was asked for the session's activity and nothing else, so the refused prompt
    // never reached run_turn.
    EXPECT_EQ(driver_->ops(), std::vector<std::string>{"session_activity"});

    // Cannot tell: the turn starts.
    driver_->set_activity(std::unexpected(std::string("claude agents: timed out")));
    EXPECT_EQ(start("coder", "more"), TurnStart::Started);
    EXPECT_TRUE(log.contains("agent 'coder': cannot tell what its session does: claude agents: timed out"));
    ASSERT_TRUE(turn_ended("coder"));
    // The refused start above had set this mark; a turn that ran to its end has cleared it.
    EXPECT_FALSE(state().find("coder")->background);
}

TEST_F(AgentTurns, ABusyOnItsOwnOutcomeSaysSoAndShowsTheBackgroundWork) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    // Here the refusal comes from the driver as the outcome of a turn, after start() has already
    // said Started, unlike the check made before a turn starts.
    driver_->push_turn({.outcome = TurnOutcome::BusyOnItsOwn{}});
    EXPECT_EQ(start("coder", "check it"), TurnStart::Started);
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_TRUE(state().find("coder")->background);
    EXPECT_EQ(texts(take_notices()), std::vector<std::string>{"It's still running a background task."});
    ASSERT_FALSE(shown().empty());
    // The spoken notice is one short sentence, while the popup also quotes the prompt that was not
    // sent and names the command that ends the task.
    EXPECT_EQ(shown().back().body,
              "coder: It's still running a background task. Not sent: \"check it\". `parlox agent coder --stop` ends "
              "that task, then send it again.");
    // The overlay must get BackgroundWork and no TurnEnded, so the whole list is walked instead of
    // only its last event.
    bool marked = false;
    for (const auto& e : overlay_events()) {
        EXPECT_FALSE(std::holds_alternative<AgentOverlayEvent::TurnEnded>(e.value));
        marked = marked || std::holds_alternative<AgentOverlayEvent::BackgroundWork>(e.value);
    }
    EXPECT_TRUE(marked);
}

TEST_F(AgentTurns, AReplacedTurnsEventsAndEndAreIgnored) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    // The question is sent at the end, after the release, so it arrives when the second turn has
    // already taken this one's place.
    driver_->push_turn({.hold = true, .events_at_end = {TurnEvent::NeedsYou{"old question"}},
                        .outcome = TurnOutcome::Replied{"old reply"}});
    driver_->push_turn({.hold = true, .outcome = TurnOutcome::Replied{"new reply"}});
    const auto agent = agents_->find_agent("coder");
    // Calls spawn_turn_task directly, under the state lock, because start_turn would answer Busy
    // for the second prompt. The lambda captures nothing and takes its arguments by value, so the
    // coroutine's own frame keeps them alive across suspensions.
    run([](SharedAgents a, AgentContext::Agent coder) -> runtime::Task<void> {
        auto locked = co_await a->state().lock();
        spawn_turn_task(*locked, a, coder, {}, {.prompt = "first", .turn_started_at = {}}, false);
    }(agents_, agent));
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    // The second spawn takes over the agent without ending the first task, which is still held in
    // the driver and finishes later.
    run([](SharedAgents a, AgentContext::Agent coder) -> runtime::Task<void> {
        auto locked = co_await a->state().lock();
        spawn_turn_task(*locked, a, coder, {}, {.prompt = "second", .turn_started_at = {}}, false);
    }(agents_, agent));
    ASSERT_TRUE(driver_->wait_for("run_turn", 2));
    driver_->release();  // the first, replaced turn
    // An ignored end changes no state that could be polled, so the log line is the sign that the
    // first turn has come and gone.
    ASSERT_TRUE(log.wait_for("agent 'coder': a replaced turn finished; ignored"));
    // Still Working on behalf of the second turn: the first one's end must not set the agent to
    // Idle, nor its late question set it to NeedsYou.
    EXPECT_EQ(state().find("coder")->phase, ipc::AgentPhase::Working);
    EXPECT_FALSE(log.contains("old question"));
    EXPECT_FALSE(agents_->notices().has_queued_notices());
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
    // Only the second reply is said, and "new reply" gains a full stop for speech.
    EXPECT_EQ(texts(take_notices()), std::vector<std::string>{"new reply."});
}

TEST_F(AgentTurns, TheLastSessionIsSavedBeforeTheReply) {
    make_agents({resolved_agent("coder")});
    agent::AgentSession session;
    session.session_id = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";
    // The session is reported only at the end, right before the reply, so a save made at the start
    // of the turn cannot contain it.
    driver_->push_turn({.events_at_end = {TurnEvent::Session{session}}, .outcome = TurnOutcome::Replied{"ok"}});
    EXPECT_EQ(start("coder", "go"), TurnStart::Started);
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_EQ(state().store.agents.at("coder").session_id, session.session_id);
    const auto saved = saved_store();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->agents.at("coder").session_id, session.session_id);
    EXPECT_FALSE(saved->agents.at("coder").turn_running);
}

TEST_F(AgentTurns, InterimsFollowTheFeedbackAndAReplyDropsThem) {
    struct Case {
        config::Feedback feedback;
        std::vector<std::string> said_before_reply;
    };
    // The script sends two interims. Summary says neither; Brief says the first, "On it.", and
    // leaves out "Reading the tests.".
    const Case cases[] = {
        {config::Feedback::Summary, {}},
        {config::Feedback::Brief, {"On it."}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Each round gets its own driver, set before make_agents so that the new agents use it.
        driver_ = std::make_shared<FakeHarnessDriver>();
        make_agents({resolved_agent("coder", config::Harness::Codex, c.feedback), resolved_agent("notes")});
        driver_->push_turn({.events = {TurnEvent::Interim{"<spoken>On it.</spoken>"},
                                       TurnEvent::Interim{"<spoken>Reading the tests.</spoken>"},
                                       TurnEvent::Progress{"Running a command"}},
                            .hold = true});
        // Another agent's interim is queued first, to show that coder's feedback setting and reply
        // leave it alone.
        agents_->notices().push_interim("notes", "Looking.", InterimKind::Ack, clock_.now());
        EXPECT_EQ(start("coder", "go"), TurnStart::Started);
        // Progress is the last event before the hold, so once it is logged both interims have been
        // dealt with and the queue can be read.
        ASSERT_TRUE(log.wait_for("agent 'coder': activity: Running a command"));
        std::vector<std::string> interims;
        for (const auto& n : texts(take_notices())) interims.push_back(n);
        std::vector<std::string> expected = c.said_before_reply;
        // "Looking." was queued before the turn started, so it leads: Summary expects {"Looking."}
        // and Brief {"Looking.", "On it."}.
        expected.insert(expected.begin(), "Looking.");
        EXPECT_EQ(interims, expected) << config::feedback_name(c.feedback);
        if (c.feedback == config::Feedback::Summary)
            EXPECT_TRUE(log.contains("agent 'coder': an interim is not spoken at feedback summary"));
        else
            EXPECT_TRUE(log.contains("agent 'coder': Ack (6 chars) at feedback brief"));

        // Queued again: the reply sweeps coder's interims away, not notes'.
        agents_->notices().push_interim("coder", "Still on it.", InterimKind::Progress, clock_.now());
        agents_->notices().push_interim("notes", "Still looking.", InterimKind::Progress, clock_.now());
        driver_->release();
        ASSERT_TRUE(turn_ended("coder"));
        // Of the two interims queued during the hold, coder's is swept and notes' stays, followed
        // by the reply. The log line counts that one swept interim.
        EXPECT_EQ(texts(take_notices()), (std::vector<std::string>{"Still looking.", "Done."}));
        EXPECT_TRUE(log.contains("agent 'coder': the reply replaces 1 queued acknowledgement(s) or update(s)"));
        // Stops this round's agents before the next round replaces them. The outer 10 s limit lies
        // beyond stop()'s own 5 s deadline, so it is reached only if stop() overruns.
        rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    }
}

TEST_F(AgentTurns, AFailureIsLoggedShownAndSaid) {
    LogCapture log;
    make_agents({resolved_agent("coder"), resolved_agent("notes")});
    const std::string failure = "Agent 'coder': Codex is not signed in. Run `codex login`, then try again.";
    driver_->push_turn({.events = {TurnEvent::Interim{"<spoken>On it.</spoken>"}},
                        .hold = true,
                        .outcome = TurnOutcome::Failure{failure}});
    EXPECT_EQ(start("coder", "go"), TurnStart::Started);
    // Releases the turn only when the interim is known to be queued; otherwise there might be
    // nothing for the failure to sweep away.
    ASSERT_TRUE(log.wait_for("Ack (6 chars)"));
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_TRUE(log.contains("ERROR parloxd::agent: " + failure));
    ASSERT_FALSE(shown().empty());
    EXPECT_EQ(shown().back().body, failure);
    EXPECT_EQ(shown().back().timeout, 10000ms);
    const auto said = texts(take_notices());
    ASSERT_EQ(said.size(), 1u);  // the interim went
    // The popup shows the failure in full, while speech gets the text made by failure_spoken_text
    // behind the agent's name.
    EXPECT_EQ(said[0], "coder: " + agent::failure_spoken_text(failure));
    bool ended_without_reply = false;
    for (const auto& e : overlay_events()) {
        // A failed turn still sends TurnEnded, with replied false, so the overlay learns that the
        // turn is over.
        if (auto* t = std::get_if<AgentOverlayEvent::TurnEnded>(&e.value)) ended_without_reply = !t->replied;
    }
    EXPECT_TRUE(ended_without_reply);
}

TEST_F(AgentTurns, AProfileSwitchWaitsForTheTurn) {
    make_agents({resolved_agent("coder")});
    DaemonContext ctx(config::Config{}, std::nullopt, std::nullopt, 1, rt_.executor(), rt_.blocking());
    // Shares the fixture's agents with the context, so busy_activity and info_reply see the turns
    // started through start().
    ctx.agents = agents_;
    StateLock state_lock;
    EXPECT_EQ(busy_activity(state_lock, ctx), std::nullopt);
    driver_->push_turn({.hold = true});
    EXPECT_EQ(start("coder", "go"), TurnStart::Started);
    EXPECT_EQ(busy_activity(state_lock, ctx), "an agent turn runs");
    // A running turn blocks a profile switch but is reported apart from busy, which stays false as
    // long as the agent state can be read.
    const auto info = std::get<ipc::reply::Info>(commands::info_reply(state_lock, ctx));
    EXPECT_TRUE(info.info.agent_turn);
    EXPECT_FALSE(info.info.busy);
    {
        // A held agent state lock cannot tell.
        auto held = agents_->state().try_lock();
        // The lock is confined to this block: the turn's end changes the same state, so it has to
        // be free again before the release below.
        ASSERT_TRUE(held);
        EXPECT_EQ(busy_activity(state_lock, ctx), "agent mode is busy, try again in a moment");
        EXPECT_TRUE(std::get<ipc::reply::Info>(commands::info_reply(state_lock, ctx)).info.busy);
    }
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_EQ(busy_activity(state_lock, ctx), std::nullopt);
    ctx.agents.reset();
}

TEST_F(AgentTurns, AStopJustAfterATurnsEndLeavesItEndedOnDisk) {
    make_agents({resolved_agent("coder")});
    EXPECT_EQ(start("coder", "go"), TurnStart::Started);
    ASSERT_TRUE(turn_ended("coder"));
    rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    // Loads the file itself after the stop, so this sees what the stop left on disk. No warning
    // means that the file could be loaded as a store.
    const auto loaded = agent::load_agent_store(dir_.path() / "agents.json");
    ASSERT_FALSE(loaded.warning);
    EXPECT_FALSE(loaded.store.agents.at("coder").turn_running);
}

TEST_F(AgentTurns, AStopDuringATurnKeepsItRunningOnDisk) {
    make_agents({resolved_agent("coder")});
    driver_->push_turn({.hold = true});
    EXPECT_EQ(start("coder", "go"), TurnStart::Started);
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    const auto loaded = agent::load_agent_store(dir_.path() / "agents.json");
    ASSERT_FALSE(loaded.warning);
    // The stop does not record the cut-off turn as ended: the flag stays set on disk, so whoever
    // loads the store can tell that the turn was interrupted. No notice is queued for it either.
    EXPECT_TRUE(loaded.store.agents.at("coder").turn_running);
    EXPECT_FALSE(agents_->notices().has_queued_notices());
}

TEST_F(AgentTurns, StatusOfEveryAgent) {
    agent::AgentStore store;
    // Only notes has a stored record; coder is known from its configuration alone and must still
    // be listed, with no session and no bg id.
    store.agents["notes"] = record_with_session("s-9", "bg-9");
    make_agents({resolved_agent("coder"), resolved_agent("notes", config::Harness::Claude)}, store);
    const auto infos = agent_infos(state(), *agents_);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], (ipc::AgentInfo{"coder", "codex", ipc::AgentPhase::Idle, std::nullopt, std::nullopt}));
    // A stored bg id alone does not make an agent Working: the phase is Idle although "bg-9" is
    // reported.
    EXPECT_EQ(infos[1], (ipc::AgentInfo{"notes", "claude", ipc::AgentPhase::Idle, "s-9", "bg-9"}));
}

}  // namespace
}  // namespace parlox::daemon::testing
