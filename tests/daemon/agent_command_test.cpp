// The `agent` command through the dispatcher and the speech task that says
// the agents' notices, on a daemon context with a fake driver behind every
// harness, a scripted speech back end and the fake host's default output.
#include <gtest/gtest.h>

#include "agent_side_fixture.hpp"

namespace parlox::daemon::testing {
namespace {

// Each refusal is compared whole, as users read it. A name of blanks counts as no name, names are
// matched by exact case, and a text of blanks counts as empty. The stored session "s1" is there so
// that the fresh send with an empty text has something it could wrongly forget.
TEST_F(AgentSide, RefusalsNameTheNextStep) {
    make_agents({named("coder")}, store_with_session("coder", "s1"));
    struct Case {
        const char* what;
        Action action;
        std::optional<std::string> name;
        std::optional<std::string> text;
        bool fresh;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no name", Action::Send, std::nullopt, "hi", false, "which agent? Pass its name: parlox agent <name>"},
        {"a name of spaces", Action::Reset, "   ", {}, false, "which agent? Pass its name: parlox agent <name>"},
        {"another case", Action::Send, "Coder", "hi", false,
         "no agent named 'Coder' (configured: coder). An entry the config warned about is skipped; see the daemon "
         "log."},
        {"an empty text, even fresh", Action::Send, "coder", "  \t ", true, "nothing to send: the text is empty"},
        {"no turn to stop", Action::Stop, "coder", {}, false, "no turn is running for 'coder'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(agent(c.action, c.name, c.text, c.fresh)), c.error);
    }
    // The empty text with --new left the session alone.
    EXPECT_EQ(agent_state().store.agents.at("coder").session_id, "s1");
}

// Listing is no error without agents: it answers with an empty list, while send and stop are
// refused with the hint on how to configure one.
TEST_F(AgentSide, WithoutAgentsTheListIsEmptyAndEveryActionRefused) {
    const std::string none = "no agents are configured: add an [[agents]] entry to config.toml (see docs/agents.md)";
    // Neither with no agent state at all nor with one that resolved no agent.
    for (bool with_context : {false, true}) {
        SCOPED_TRACE(with_context);
        if (with_context) make_agents({});
        EXPECT_EQ(agent(Action::List, std::nullopt), ipc::Response(ipc::reply::Agents{}));
        EXPECT_EQ(error_text(agent(Action::Send, "coder", "hi")), none);
        EXPECT_EQ(error_text(agent(Action::Stop, "coder")), none);
    }
}

// Follows one session from its first turn to the reset: a busy agent refuses both a new text and a
// reset, a stop ends the turn but keeps the session id, and only the reset then drops it.
TEST_F(AgentSide, ATypedTurnRunsIsRefusedWhileBusyAndStopsKeepingItsSession) {
    make_agents({named("coder")});
    agent::AgentSession session;
    session.session_id = "t-1";
    // The scripted turn reports its session and then stays open, which keeps the agent busy for
    // the refusals below.
    driver_->push_turn({.events = {agent::TurnEvent::Session{session}}, .hold = true});

    auto started = listed(agent(Action::Send, "coder", "  hi  "));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].phase, ipc::AgentPhase::Working);
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    // The prompt reaches the driver trimmed: "  hi  " arrives as "hi".
    EXPECT_EQ(driver_->calls().front().prompt, "hi");

    EXPECT_EQ(error_text(agent(Action::Send, "coder", "more")), "Still working on the last one.");
    EXPECT_EQ(error_text(agent(Action::Reset)), "Still working on the last one. Stop it first: parlox agent coder --stop");

    // The session id arrives as an event of the running turn, so the stop has to wait until it is
    // stored. Stopping earlier could leave no id to keep.
    ASSERT_TRUE(eventually([&] { return agent_state().store.agents.at("coder").session_id == "t-1"; }));
    auto stopped = listed(agent(Action::Stop));
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].phase, ipc::AgentPhase::Idle);
    EXPECT_EQ(stopped[0].session, "t-1");
    EXPECT_TRUE(log_.contains("INFO parloxd::agent: agent 'coder': turn stopped"));
    EXPECT_TRUE(driver_->wait_for("stop_turn", 1));
    const AgentState after = agent_state();
    EXPECT_FALSE(after.store.agents.at("coder").turn_running);
    // Both records of the turn must be gone: the flag in the store and the running turn in the
    // runtime entry.
    EXPECT_FALSE(after.find("coder")->turn);

    auto reset = listed(agent(Action::Reset));
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].session, std::nullopt);
    EXPECT_TRUE(log_.contains("agent 'coder': forgot session t-1; the next turn starts a new one (the old session "
                              "stays in Codex)"));
    EXPECT_TRUE(driver_->wait_for("forget_session", 1));
    driver_->release();
}

// Five agents on four harnesses must lead to four driver calls, since the two Claude agents share
// one. The calls follow a fixed harness order, while the reply keeps the order of the
// configuration.
TEST_F(AgentSide, TheListingAsksEachHarnessOnceInItsOrder) {
    // Configured in the reverse of the order the drivers are asked in.
    agent::AgentStore store;
    std::vector<config::ResolvedAgent> list;
    const std::vector<std::pair<std::string, config::Harness>> agents = {
        {"pilot", config::Harness::Copilot}, {"dex", config::Harness::Codex},
        {"open", config::Harness::OpenCode}, {"claude", config::Harness::Claude}, {"claude2", config::Harness::Claude}};
    for (const auto& [name, harness] : agents) {
        list.push_back(named(name, harness));
        agent::AgentRecord record = agent::new_record(config::harness_name(harness), "/work/" + name);
        // Every record gets a session and a background id, so that each agent has something to ask
        // its driver about.
        record.session_id = name + "-s";
        record.bg_id = name + "-bg";
        store.agents.emplace(name, std::move(record));
    }
    make_agents(std::move(list), std::move(store));
    driver_->set_activity(agent::Activity::Blocked);

    const auto infos = listed(agent(Action::List, std::nullopt));
    ASSERT_EQ(infos.size(), 5u);
    EXPECT_EQ(infos[0].name, "pilot") << "the listing keeps the configuration's order";
    for (const auto& info : infos) EXPECT_EQ(info.phase, ipc::AgentPhase::NeedsYou) << info.name;
    std::vector<std::string> asked;
    for (const auto& call : driver_->calls())
        if (call.op == "session_activities") asked.push_back(call.agent);
    // The fake driver joins the names of one call with commas, so "claude,claude2" shows a single
    // question for both agents.
    EXPECT_EQ(asked, (std::vector<std::string>{"claude,claude2", "open", "dex", "pilot"}));

    // An error gives no answer: the phase stays what the table holds.
    driver_->set_activity(std::unexpected(std::string("no session list")));
    // Idle here also shows that the NeedsYou of the first listing was not kept in the table for
    // these unmarked agents.
    for (const auto& info : listed(agent(Action::List, std::nullopt))) EXPECT_EQ(info.phase, ipc::AgentPhase::Idle);
    EXPECT_TRUE(log_.contains("DEBUG parloxd::agent: agent 'dex': cannot tell what its session does: no session list"));
}

TEST_F(AgentSide, ABackgroundSessionFollowsWhatItDoesOnItsOwn) {
    make_agents({named("coder")}, store_with_session("coder", "s1", "bg1"));
    // The context is passed as a parameter because a coroutine copies its parameters into its own
    // frame, whereas captures stay in the lambda object and are lost with it.
    run([](SharedAgents a) -> runtime::Task<void> {
        auto locked = co_await a->state().lock();
        mark_background_work(*a, *locked, "coder");
    }(ctx_->agents));
    // A session that waits shows it, and a stop asks the driver to end its work.
    driver_->set_activity(agent::Activity::Blocked);
    EXPECT_EQ(listed(agent(Action::List, std::nullopt)).at(0).phase, ipc::AgentPhase::NeedsYou);
    EXPECT_EQ(agent_state().find("coder")->waiting_text, "It's waiting for you.");
    EXPECT_EQ(listed(agent(Action::Stop)).at(0).phase, ipc::AgentPhase::Idle);
    EXPECT_TRUE(log_.contains("agent 'coder': stopping the work its session does on its own"));
    EXPECT_TRUE(driver_->wait_for("stop_turn", 1));
    // A session found idle: nothing to stop.
    driver_->set_activity(agent::Activity::Idle);
    // The stop goes by what the driver says now, so a session that has become idle is refused like
    // one without a turn.
    EXPECT_EQ(error_text(agent(Action::Stop)), "no turn is running for 'coder'");
}

// Three things can keep a notice back: the daemon's activity, a speech hold and a profile switch.
// For each, the notice must stay queued and be said once the obstacle goes, without another push.
TEST_F(AgentSide, ANoticeWaitsForTheDaemonAndEveryHold) {
    make_agents({named("coder")});
    start_speech();

    // During a dictation: said once the daemon is idle again.
    set_activity(S::Recording);
    notices().push_plain_notice("coder", "The build passes.");
    run(runtime::sleep_for(0ms));  // one round on the loop: the wake-up has been seen
    EXPECT_TRUE(spoken().empty());
    set_activity(S::Idle);
    ASSERT_TRUE(spoken_are({"The build passes."}));

    // A hold (command mode starting): the task says why it waits.
    std::optional<SpeechHold> hold(std::in_place, ctx_->speech_hold);
    notices().push_plain_notice("coder", "Second.");
    ASSERT_TRUE(log_.wait_for("DEBUG parloxd::agent: agents: a recording or a command or read-aloud press holds "
                              "replies"));
    EXPECT_EQ(spoken().size(), 1u);
    hold.reset();
    ASSERT_TRUE(spoken_are({"The build passes.", "Second."}));

    // A profile switch that fails wakes the task itself: nothing else changes.
    const std::size_t holds_logged = log_.count("holds replies");
    // Set before the push, so the task cannot see the notice while the switch still looks
    // finished.
    ctx_->profile.profile_switching.store(true);
    notices().push_plain_notice("coder", "Third.");
    ASSERT_TRUE(eventually([&] { return log_.count("holds replies") > holds_logged; }));
    config::ProfilePaths paths{dir_.path() / "config.toml", dir_.path() / "profiles", dir_.path() / "active"};
    run([](SharedContext c, config::ProfilePaths p) -> runtime::Task<void> {
        restore_after_failed_switch(*c, p, std::nullopt, "work", "boom");
        co_return;
    }(ctx_, paths));
    ASSERT_TRUE(spoken_are({"The build passes.", "Second.", "Third."}));
    // One line per notice: the waits in between must not log a notice as spoken or start it twice.
    EXPECT_EQ(log_.count("DEBUG parloxd::agent: agent 'coder': speaking "), 3u);
}

// Covers the gap between the task's check that the daemon is free and the start of the read-aloud.
// A notice taken from the queue in that gap has to go back to the front, ahead of one pushed
// later.
TEST_F(AgentSide, AHeldNoticeComesBackFirst) {
    make_agents({named("coder")});
    // A user's command takes the daemon between the task's check and its
    // read-aloud: the read-aloud path answers held.
    on_build_ = [this] {
        // The hook runs while the back end is being built and must not block there, so it tries
        // the lock. Success also shows that the state is not locked during the build.
        auto locked = state_->try_lock();
        ASSERT_TRUE(locked);
        (*locked)->state = S::Recording;
        set_state(ctx_->publisher, **locked);
    };
    notices().push_plain_notice("coder", "First.");
    start_speech();
    // One back end built and a notice queued again means that the attempt was made and handed
    // back. Before the attempt the count is still 0.
    ASSERT_TRUE(eventually([&] { return backends_built_ == 1 && notices().has_queued_notices(); }));
    EXPECT_EQ(notices().speaking_agent(), std::nullopt);
    notices().push_plain_notice("coder", "After it.");
    set_activity(S::Idle);
    ASSERT_TRUE(spoken_are({"First.", "After it."}));
}

// A notice that cannot be spoken is dropped, not retried, and must not hold up the ones behind it.
// Synthesis failing and no back end being available are logged with different warnings.
TEST_F(AgentSide, FailuresLoseOnlyTheirNotice) {
    make_agents({named("coder")});
    // A speech server that fails once: logged, and the next notice plays.
    scripts_ = {Script{.error = "TTS error (500): boom"}, Script{.pieces = {loud_wav(2400)}}};
    notices().push_plain_notice("coder", "Lost.");
    notices().push_plain_notice("coder", "Heard.");
    start_speech();
    // "Lost." is in the list as well, since the fake notes the text it was asked to say even when
    // the synthesis then fails.
    ASSERT_TRUE(spoken_are({"Lost.", "Heard."}));
    EXPECT_TRUE(log_.contains("WARN parloxd::agent: agent 'coder': reply not spoken: TTS synthesis failed: TTS error "
                              "(500): boom"));

    // No back end can be built: each notice is dropped with one warning.
    {
        // The speech task is already running here, so the change is made under the lock; the
        // scripts above were set before it started.
        std::lock_guard lk(scripts_mutex_);
        backend_error_ = "TTS is disabled: set [tts] enabled = true in config.toml";
    }
    notices().push_plain_notice("coder", "One.");
    notices().push_plain_notice("coder", "Two.");
    ASSERT_TRUE(eventually([&] { return log_.count("cannot speak the reply") == 2; }));
    EXPECT_TRUE(log_.contains("WARN parloxd::agent: agent 'coder': cannot speak the reply: TTS is disabled: set [tts] "
                              "enabled = true in config.toml"));
    EXPECT_FALSE(notices().has_queued_notices());
    // Still the two from before: without a back end, "One." and "Two." never got as far as a
    // synthesis.
    EXPECT_EQ(spoken().size(), 2u);
}

// A cancel during a reply must stop the audio, free the speaking slot, drop the queued notice and
// clear the published agent label.
TEST_F(AgentSide, ACancelWhileANoticePlaysClearsTheSlot) {
    make_agents({named("coder")});
    // Endless audio keeps the reply playing until the cancel, so the test does not race against
    // its natural end.
    scripts_ = {Script{.pieces = {loud_wav(2400)}, .endless = true}};
    notices().push_plain_notice("coder", "A long reply.");
    notices().push_plain_notice("coder", "Never said.");
    start_speech();
    ASSERT_TRUE(eventually([&] { return current_state(ctx_->publisher) == S::Speaking; }));
    EXPECT_EQ(notices().current_reply_text(), "A long reply.");
    // The agent label is published just after the activity.
    EXPECT_TRUE(eventually([&] {
        return ctx_->publisher.agent.get() == AgentActivity(std::pair{std::string("coder"), S::Speaking});
    }));

    dispatch(ipc::cmd::Cancel{});
    // The cancel takes effect on the speech task, so the slot and the activity are awaited
    // together before the queue is checked.
    ASSERT_TRUE(eventually([&] { return !notices().speaking_agent() && current_state(ctx_->publisher) == S::Idle; }));
    EXPECT_FALSE(notices().has_queued_notices());
    EXPECT_EQ(spoken(), std::vector<std::string>{"A long reply."});
    EXPECT_TRUE(eventually([&] { return ctx_->publisher.agent.get() == AgentActivity{}; }));
}

}  // namespace
}  // namespace parlox::daemon::testing
