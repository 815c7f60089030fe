// The watcher of sessions that work or wait on their own, on a clock of the
// test's: its growing intervals, the reset when the watched set changes,
// and no timer while nothing needs watching.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent_fixture.hpp"
#include "daemon/agent/background_watcher.hpp"
#include "daemon/agent/turns.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"

namespace parlox::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using parlox::testing::eventually;
using Delays = std::vector<Clock::duration>;

// Time moves only when the watcher sleeps: each of the first `free` sleeps
// jumps to its deadline at once; later ones wait until the test ends.
struct VirtualTime {
    const Clock::time_point base = Clock::now();
    std::atomic<std::int64_t> offset{0};
    std::size_t free = 0;
    std::mutex mutex;
    std::vector<Clock::duration> deadlines;  // from `base`, in order
    // Runs before the sleep of this index returns.
    std::function<runtime::Task<void>(std::size_t)> before_wake;

    Clock::time_point now() const { return base + std::chrono::nanoseconds(offset.load()); }
    std::size_t sleeps() {
        std::lock_guard lk(mutex);
        return deadlines.size();
    }
    Delays recorded() {
        std::lock_guard lk(mutex);
        return deadlines;
    }
};

runtime::Task<void> virtual_sleep(std::shared_ptr<VirtualTime> time, Clock::time_point until) {
    std::size_t index = 0;
    {
        std::lock_guard lk(time->mutex);
        index = time->deadlines.size();
        time->deadlines.push_back(until - time->base);
    }
    if (index >= time->free) {
        co_await runtime::sleep_for(std::chrono::hours(1));
        co_return;
    }
    if (time->before_wake) {
        auto step = time->before_wake(index);
        co_await std::move(step);
    }
    time->offset = std::chrono::duration_cast<std::chrono::nanoseconds>(until - time->base).count();
}

WatcherClock clock_of(const std::shared_ptr<VirtualTime>& time) {
    return WatcherClock{.now = [time] { return time->now(); },
                        .sleep_until = [time](Clock::time_point until) { return virtual_sleep(time, until); }};
}

class AgentBackgroundWatcher : public AgentFixture {
protected:
    void SetUp() override {
        agent::AgentStore store;
        for (const std::string name : {"a", "b"}) {
            agent::AgentRecord r = agent::new_record("claude", "/work/" + name);
            r.session_id = "s-" + name;
            r.bg_id = "bg-" + name;
            store.agents.emplace(name, std::move(r));
        }
        make_agents({resolved_agent("a", config::Harness::Claude), resolved_agent("b", config::Harness::Claude)},
                    std::move(store));
        wake_ = agents_->take_background_wake();
        ASSERT_TRUE(wake_);
    }
    void mark(const std::string& name) {
        run([](SharedAgents a, std::string n) -> runtime::Task<void> {
            auto locked = co_await a->state().lock();
            mark_background_work(*a, *locked, n);
        }(agents_, name));
    }
    // The watcher from here on, with the wake-ups raised so far dropped.
    void start(agent::AgentTimings timings = {}) {
        while (wake_->try_recv()) {
        }
        agents_->tasks().spawn("watcher", background_watcher(agents_, std::move(*wake_), timings, clock_of(time_)));
    }
    std::size_t polls() {
        std::size_t n = 0;
        for (const auto& c : driver_->calls()) n += c.op == "session_activities";
        return n;
    }

    std::optional<runtime::Receiver<std::monostate>> wake_;
    std::shared_ptr<VirtualTime> time_ = std::make_shared<VirtualTime>();
};

TEST_F(AgentBackgroundWatcher, ASessionWorkingOnItsOwnIsPolledAtGrowingIntervals) {
    driver_->set_activity(agent::Activity::Working);
    mark("a");
    time_->free = 7;
    start();
    ASSERT_TRUE(eventually([&] { return time_->sleeps() == 8; }));
    EXPECT_EQ(time_->recorded(), (Delays{10s, 30s, 70s, 150s, 270s, 390s, 510s, 630s}));
    EXPECT_EQ(polls(), 7u);
    for (const auto& c : driver_->calls()) EXPECT_EQ(c.agent, "a");
}

TEST_F(AgentBackgroundWatcher, ASecondAgentWorkingOnItsOwnStartsAgainAtTheFirstInterval) {
    driver_->set_activity(agent::Activity::Working);
    mark("a");
    time_->free = 6;
    time_->before_wake = [this](std::size_t index) -> runtime::Task<void> {
        // During the third wait "b" goes on working on its own.
        if (index == 2) {
            auto locked = co_await agents_->state().lock();
            locked->entry("b").background = true;
        }
    };
    // Scaled down: the steps keep their proportions.
    start(agent::AgentTimings{.background_first_poll = 100ms, .background_longest_poll = 1200ms});
    ASSERT_TRUE(eventually([&] { return time_->sleeps() == 7; }));
    EXPECT_EQ(time_->recorded(), (Delays{100ms, 300ms, 700ms, 800ms, 1000ms, 1400ms, 2200ms}));
    const auto calls = driver_->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].agent, "a");
    EXPECT_EQ(calls[2].agent, "a,b") << "the set is taken again after the wait";
}

TEST_F(AgentBackgroundWatcher, AWakeUpBringsThePollCloserButNeverPushesItBack) {
    driver_->set_activity(agent::Activity::Working);
    mark("a");
    time_->free = 2;
    start();
    // Two polls, then a wait of 40 s from 30 s.
    ASSERT_TRUE(eventually([&] { return time_->sleeps() == 3; }));
    EXPECT_EQ(time_->recorded().back(), 70s);
    agents_->wake_background();
    ASSERT_TRUE(eventually([&] { return time_->sleeps() == 4; }));
    EXPECT_EQ(time_->recorded().back(), 40s) << "10 s from the wake-up";
    time_->offset = std::chrono::duration_cast<std::chrono::nanoseconds>(35s).count();
    agents_->wake_background();
    ASSERT_TRUE(eventually([&] { return time_->sleeps() == 5; }));
    EXPECT_EQ(time_->recorded().back(), 40s) << "not 45 s";
    EXPECT_EQ(polls(), 2u);
}

TEST_F(AgentBackgroundWatcher, WithNothingToWatchNoTimerRunsUntilAWakeUp) {
    // Found idle at the first poll: the mark goes, and the watcher waits.
    driver_->set_activity(agent::Activity::Idle);
    time_->free = 2;
    start();
    mark("a");
    ASSERT_TRUE(eventually([&] { return polls() == 1 && !state().find("a")->background; }));
    EXPECT_EQ(time_->recorded(), Delays{10s});
    // A wake-up with nothing to watch starts no timer either.
    agents_->wake_background();
    driver_->set_activity(agent::Activity::Working);
    mark("b");
    ASSERT_TRUE(eventually([&] { return polls() == 2; }));
    EXPECT_EQ(driver_->calls().back().agent, "b");
    const Delays d = time_->recorded();
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d.at(1) - d.at(0), 10s) << "the next timer starts with b's work";
}

TEST_F(AgentBackgroundWatcher, TheItemsAreTheIdleAgentsMarkedOrWaitingWithABackgroundSession) {
    mark("b");
    AgentState s = state();
    s.entry("a").phase = ipc::AgentPhase::NeedsYou;
    std::vector<std::string> names;
    for (const auto& [agent, session] : background_check_items(s, *agents_)) {
        names.push_back(agent->name);
        EXPECT_EQ(session.bg_id, "bg-" + agent->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    s.store.agents.at("a").bg_id.reset();  // nothing of its own can run
    s.entry("b").background = false;       // neither marked nor waiting
    EXPECT_TRUE(background_check_items(s, *agents_).empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
