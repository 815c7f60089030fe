/*
 * Checks how a turn reports to the task that runs it. A sink puts events into a queue, and all
 * copies of the sink share one slot with the latest session and the stop. A reported session goes
 * to both, so a stop can still return it when the receiving end is gone. The sessions are made up
 * here and no agent is started.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/driver.hpp"
#include "agent_printers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace std::chrono_literals;

namespace {

AgentSession session(std::string id, bool pending = false) {
    return AgentSession{.session_id = std::move(id), .pending = pending};
}

TEST(AgentTurnSink, RemembersTheLatestSessionAndTheStop) {
    auto [sink, events] = new_turn_sink();
    EXPECT_FALSE(sink.is_stopped());
    EXPECT_EQ(sink.latest_session(), std::nullopt);

    sink.report(TurnEvent::Progress{"Reading files"});
    EXPECT_EQ(sink.latest_session(), std::nullopt) << "only a Session changes latest";
    sink.report(TurnEvent::Session{session("a", true)});
    // The result says whether the turn was already stopped, which tells a caller to end the child
    // it just started.
    EXPECT_FALSE(sink.report_session(session("b"))) << "not stopped yet";

    ASSERT_EQ(events.try_recv(), TurnEvent(TurnEvent::Progress{"Reading files"}));
    ASSERT_EQ(events.try_recv(), TurnEvent(TurnEvent::Session{session("a", true)}));
    ASSERT_EQ(events.try_recv(), TurnEvent(TurnEvent::Session{session("b")}));
    EXPECT_EQ(sink.latest_session(), session("b"));
}

TEST(AgentTurnSink, StopWithNothingReportedReturnsNothingAndStops) {
    auto [sink, events] = new_turn_sink();
    const TurnSink copy = sink;
    EXPECT_EQ(sink.stop(), std::nullopt);
    EXPECT_TRUE(copy.is_stopped()) << "every holder shares the slot";
    EXPECT_TRUE(copy.report_session(session("late"))) << "a child that starts after the stop is stopped at once";
    // The session was recorded although the turn had been stopped, so a second stop returns it.
    EXPECT_EQ(copy.stop(), session("late"));
}

TEST(AgentTurnSink, ASessionSentAfterTheTurnTaskWentStillCounts) {
    auto made = new_turn_sink();
    TurnSink sink = made.sink;
    { auto gone = std::move(made.events); }
    sink.report(TurnEvent::Session{session("after")});
    EXPECT_FALSE(sink.report_session(session("later")));
    EXPECT_EQ(sink.stop(), session("later"));
}

TEST(AgentTurnSink, SessionsFromAPlainThreadArriveInOrder) {
    runtime::Runtime rt;
    auto [sink, events] = new_turn_sink();
    constexpr int kCount = 2000;
    std::thread spawner([sink = sink] {
        for (int i = 0; i < kCount; ++i) sink.report(TurnEvent::Session{session("s" + std::to_string(i))});
    });
    auto receive = [&]() -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> ids;
        while (ids.size() < kCount) {
            auto next = events.recv();
            auto event = co_await std::move(next);
            // A closed queue ends the loop early, and the count below then fails.
            if (!event) break;
            ids.push_back(*std::get<TurnEvent::Session>(event->value).session.session_id);
        }
        co_return ids;
    };
    // Receives while the thread may still be sending; the limit turns a lost event into a failure
    // instead of a hang.
    auto got = rt.block_on(runtime::with_timeout(30s, receive()));
    // Joined before the first ASSERT, because returning with a joinable thread would terminate the
    // program.
    spawner.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ((*got)[i], "s" + std::to_string(i));
    EXPECT_EQ(sink.latest_session(), session("s" + std::to_string(kCount - 1)));
}

}  // namespace
