// Hook events of agent programs: kept while nobody claims them, routed to the
// turn that owns them, or answered as the work of an idle session.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "daemon/agent/hooks.hpp"
#include "daemon/agent/turns.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

using agent::HookReaction;
using agent::TurnEvent;
using agent::TurnOutcome;
using parlox::testing::eventually;
using parlox::testing::LogCapture;

// Sends hook events through handle_agent_event and checks where each one ends up. An event whose
// session matches no agent waits in pending_hooks, one for a running turn goes to that turn's
// driver, and one for a known session without a turn is answered by the driver's idle reaction.
// The session_id in the payload decides the route, while n merely tells events apart in the
// checks. Tests that need a running turn start it with hold set, wait until the driver has entered
// it, route their events and then release it; the clock moves by hand.
json::Value event_of(const std::string& session, int n = 0) {
    json::Value v = json::Value::object();
    v.add_member("session_id", json::Value::string(session));
    v.add_member("n", json::Value::u64(static_cast<std::uint64_t>(n)));
    return v;
}

// Dereferences the result of find unchecked, so the payload must carry n, as those from event_of
// do.
int number_of(const json::Value& v) { return static_cast<int>(v.find("n")->as_u64()); }

class AgentHooks : public AgentFixture {
protected:
    // Returns once the event has been handled, so pending_hooks and the log can be checked right
    // after it. A turn takes its events in its own time, which is why those checks go through
    // wait_for_hooks.
    void route(json::Value payload) { run(handle_agent_event(agents_, std::move(payload))); }
    // With the session id already in the store, events can be matched to coder before its turn
    // reports a session.
    static agent::AgentStore store_with(std::string session) {
        agent::AgentStore store;
        agent::AgentRecord r = agent::new_record("codex", "/work/coder");
        r.session_id = std::move(session);
        store.agents["coder"] = r;
        return store;
    }
};

TEST_F(AgentHooks, UnclaimedEventsAreKeptForAMoment) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    // The numbers run from 0 to 32, one more event than the 32 that are kept. The oldest makes
    // room, so 1 is now in front and 32 at the back.
    for (int i = 0; i < 33; ++i) route(event_of("unknown", i));
    auto pending = state().pending_hooks;
    ASSERT_EQ(pending.size(), 32u);
    EXPECT_EQ(number_of(pending.front().payload), 1);
    EXPECT_EQ(number_of(pending.back().payload), 32);
    EXPECT_TRUE(log.contains("agent-event: no running turn matches yet; kept for a moment"));

    // Kept 120 s: gone once the next one comes.
    clock_.advance(119s);
    route(event_of("unknown", 100));
    // The first batch is now exactly 120 s old and event 100 is 1 s old. The arrival of 101 sweeps
    // out the batch, so an age equal to the limit already counts as expired.
    clock_.advance(1s);
    route(event_of("unknown", 101));
    // The earlier copy does not follow the store, so the list has to be read again.
    pending = state().pending_hooks;
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(number_of(pending[0].payload), 100);
    EXPECT_EQ(number_of(pending[1].payload), 101);
}

TEST_F(AgentHooks, AnOwnedEventReachesItsTurn) {
    LogCapture log;
    // Two agents are configured and coder is the second, so the event has to find its turn by
    // session id, not by position.
    make_agents({resolved_agent("notes"), resolved_agent("coder")}, store_with("s-1"));
    driver_->push_turn({.hold = true});
    ASSERT_EQ(run(start_turn(agents_, agents_->find_agent("coder"), "go")), TurnStart::Started);
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    route(event_of("s-1", 7));
    ASSERT_TRUE(driver_->wait_for_hooks(1));
    EXPECT_EQ(number_of(driver_->hooks()[0].event), 7);
    EXPECT_TRUE(log.contains("agent 'coder': hook event routed"));
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
}

TEST_F(AgentHooks, AFloodOfEventsForOneTurnIsBounded) {
    LogCapture log;
    make_agents({resolved_agent("coder")}, store_with("s-1"));
    driver_->push_turn({.hold = true});
    ASSERT_EQ(run(start_turn(agents_, agents_->find_agent("coder"), "go")), TurnStart::Started);
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    // All routed before the turn takes any: what does not fit is dropped.
    run([](SharedAgents agents) -> runtime::Task<void> {
        // The loop runs inside one coroutine. With a separate route call for each event, the turn
        // could take some in between and the queue might never fill.
        for (int i = 0; i < 300; ++i) co_await handle_agent_event(agents, event_of("s-1", i));
    }(agents_));
    ASSERT_TRUE(driver_->wait_for_hooks(kTurnHookLimit));
    // Numbers start at 0, so the last one that fits is the limit minus one. A full turn queue
    // turns away the newest events, unlike pending_hooks, which gives up its oldest. The whole run
    // of drops is logged once.
    EXPECT_EQ(number_of(driver_->hooks().back().event), static_cast<int>(kTurnHookLimit) - 1);
    EXPECT_EQ(log.count("more are dropped"), 1u);
    // Once taken, the next one finds room again.
    route(event_of("s-1", 1000));
    ASSERT_TRUE(driver_->wait_for_hooks(kTurnHookLimit + 1));
    EXPECT_EQ(number_of(driver_->hooks().back().event), 1000);
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
}

TEST_F(AgentHooks, EarlyEventsReachTheTurnOnceItsSessionIsKnown) {
    LogCapture log;
    make_agents({resolved_agent("coder")});
    route(event_of("s-new", 1));  // from before the turn
    // Belongs to a session that no agent reports here, so it must still be waiting at the end.
    route(event_of("other", 2));
    // Puts the start of the turn strictly after the first two events; the turn tells old events
    // from its own by their time of arrival.
    clock_.advance(1s);
    driver_->push_turn({.hold = true});
    ASSERT_EQ(run(start_turn(agents_, agents_->find_agent("coder"), "go")), TurnStart::Started);
    ASSERT_TRUE(driver_->wait_for("run_turn", 1));
    clock_.advance(1s);
    route(event_of("s-new", 3));  // after the start, before the session is known
    EXPECT_EQ(state().pending_hooks.size(), 3u);

    agent::AgentSession session;
    session.session_id = "s-new";
    // Naming the session makes the turn go through the waiting events: 3 came after the start and
    // is delivered, 1 came before it and is dropped, and 2 stays for its own session.
    driver_->report(TurnEvent::Session{session});
    ASSERT_TRUE(driver_->wait_for_hooks(1));
    EXPECT_EQ(number_of(driver_->hooks()[0].event), 3);
    EXPECT_TRUE(log.wait_for("agent 'coder': dropped 1 hook event(s) from before this turn"));
    EXPECT_TRUE(log.contains("agent 'coder': delivering an early hook event"));
    const auto pending = state().pending_hooks;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(number_of(pending[0].payload), 2);
    driver_->release();
    ASSERT_TRUE(turn_ended("coder"));
}

TEST_F(AgentHooks, AnIdleSessionsEvents) {
    struct Case {
        const char* name;
        HookReaction reaction;
        // Whether background work is marked before the event comes. After the event the mark must
        // be gone or still unset in each case.
        bool background_before;
        std::vector<std::string> said;
        const char* line;
        ipc::AgentPhase phase;
    };
    const std::vector<Case> cases = {
        {"finished", HookReaction::Finished{"All done."}, true, {"All done."},
         "agent 'coder': the session replied on its own", ipc::AgentPhase::Idle},
        {"silently", HookReaction::FinishedSilently{}, true, {},
         "agent 'coder': the work its session did on its own ended", ipc::AgentPhase::Idle},
        {"needs you", HookReaction::NeedsYou{"Allow the edit?"}, false, {"Allow the edit?"},
         "agent 'coder': work its session does on its own waits for you", ipc::AgentPhase::NeedsYou},
        {"ignored", HookReaction::Ignored{}, false, {}, "agent 'coder': hook event with no turn running ignored",
         ipc::AgentPhase::Idle},
    };
    for (const auto& c : cases) {
        LogCapture log;
        make_agents({resolved_agent("coder")}, store_with("s-1"));
        if (c.background_before) {
            run([](SharedAgents a) -> runtime::Task<void> {
                // mark_background_work changes the state handed to it, so the lock is taken first
                // and held until the coroutine ends.
                auto locked = co_await a->state().lock();
                mark_background_work(*a, *locked, "coder");
            }(agents_));
        }
        // Reads off what the setup sent to the overlay, so that the later check counts just the
        // events caused by the hook.
        overlay_events();
        driver_->set_idle_reaction(c.reaction);
        route(event_of("s-1"));
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(texts(take_notices()), c.said) << c.name;
        const AgentState s = state();
        EXPECT_EQ(s.find("coder")->phase, c.phase) << c.name;
        EXPECT_FALSE(s.find("coder")->background) << c.name;
        if (std::holds_alternative<HookReaction::NeedsYou>(c.reaction.value)) {
            EXPECT_TRUE(log.contains("agent 'coder': needs you: Allow the edit?"));
            ASSERT_FALSE(shown().empty());
            // The desktop text names the agent, while the spoken one does not, as a single agent
            // is configured.
            EXPECT_EQ(shown().back().body, "coder: Allow the edit?");
            EXPECT_EQ(s.find("coder")->waiting_text, "Allow the edit?");
        }
        if (std::holds_alternative<HookReaction::FinishedSilently>(c.reaction.value)) {
            const auto events = overlay_events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], AgentOverlayEvent(AgentOverlayEvent::BackgroundEnded{"coder"}));
        }
        // Ends this round's agents before the next round makes new ones. The outer limit is longer
        // than the stop's own deadline, so that deadline comes first.
        rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    }
}

TEST_F(AgentHooks, TheStopOfATurnThatEndedOnAPollIsNotSaidTwice) {
    LogCapture log;
    make_agents({resolved_agent("coder")}, store_with("s-1"));
    // The double space and the line break differ from the Stop's text below. The two still count
    // as the same reply, so the comparison does not depend on how the words are spaced.
    driver_->push_turn({.outcome = TurnOutcome::RepliedFromTranscript{"Tests  pass.\nAll of them."}});
    ASSERT_EQ(run(start_turn(agents_, agents_->find_agent("coder"), "go")), TurnStart::Started);
    ASSERT_TRUE(turn_ended("coder"));
    EXPECT_EQ(state().find("coder")->phase, ipc::AgentPhase::Idle);
    EXPECT_EQ(state().find("coder")->waiting_reply, "Tests  pass.\nAll of them.");
    // Also empties the queue, so a notice found after the Stop could only come from the Stop.
    EXPECT_EQ(take_notices().size(), 1u);

    driver_->set_idle_reaction(HookReaction::Finished{"Tests pass. All of them."});
    route(event_of("s-1"));
    EXPECT_TRUE(log.contains("agent 'coder': the Stop of a turn that already ended on a poll; not spoken twice"));
    EXPECT_FALSE(agents_->notices().has_queued_notices());
    // Only the first Stop repeats the reply the poll found.
    route(event_of("s-1"));
    EXPECT_EQ(take_notices().size(), 1u);
}

TEST_F(AgentHooks, NoAgentsConfigured) {
    LogCapture log;
    make_agents({});
    route(event_of("s-1"));
    EXPECT_TRUE(log.contains("agent-event ignored: no agents configured"));
    // Without agents an event is not even kept for later, as no turn could claim it.
    EXPECT_TRUE(state().pending_hooks.empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
