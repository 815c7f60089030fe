/*
 * Drives the wait for held modifiers with a fake clock that records each sleep and moves its own
 * time on, so the polling can be compared exactly and takes no real time. A wait is bounded either
 * by a time limit or by a cancel flag, and it learns about the world only through WaitSources. A
 * cancellable wait also reports to a ModifierWaitState, from which next_deadline() works out where
 * a timeout starts to count. The last test repeats a limited wait on the system clock.
 */
#include "daemon/injection/modifier_wait.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::injection::testing {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using Kind = ModifierWaitOutcome::Kind;
using std::chrono::nanoseconds;

TEST(ModifierWait, WaitsPollsAndGivesUpByTheClock) {
    struct Case {
        const char* what;
        bool cancellable;
        nanoseconds limit;                       // limited waits only
        std::optional<nanoseconds> released_at;  // none: held throughout
        std::optional<nanoseconds> cancel_at;
        ModifierWaitOutcome outcome;
        std::vector<nanoseconds> sleeps;
        std::string line;
    };
    // Twenty polls of 15 ms reach exactly 300 ms, the moment of release in the Super case.
    const std::vector<nanoseconds> poll_20(20, 15ms);
    auto then = [](std::vector<nanoseconds> v, nanoseconds last) {
        v.push_back(last);
        return v;
    };
    // After a release one more sleep of 25 ms follows, which the reported time leaves out: with a
    // release at 30 ms the sleeps are 15, 15 and 25 ms, but the wait reports 30. A limit cuts the
    // last poll short: six polls make 90 ms, so 10 ms remain of 100. Giving up or being cancelled
    // adds no extra sleep.
    const Case cases[] = {
        {"nothing held", false, 10s, 0ms, {}, {Kind::NotHeld}, {}, ""},
        {"nothing held, cancellable", true, 0ms, 0ms, {}, {Kind::NotHeld}, {}, ""},
        {"Super let go after 300 ms", false, 10s, 300ms, {}, {Kind::Waited, 300ms}, then(poll_20, 25ms),
         "waited 300.00ms for held modifiers to release before injecting"},
        {"held past the limit", false, 100ms, {}, {}, {Kind::StillHeld},
         {15ms, 15ms, 15ms, 15ms, 15ms, 15ms, 10ms},
         "a modifier key is still held after 100.00ms; sending no keys"},
        {"a limit of zero", false, 0ms, {}, {}, {Kind::StillHeld}, {},
         "a modifier key is still held after 0.00ns; sending no keys"},
        {"cancelled while Shift is down", true, 0ms, {}, 45ms, {Kind::Cancelled}, {15ms, 15ms, 15ms},
         "modifier wait cancelled while a modifier key was held; sending no keys"},
        {"released, cancellable", true, 0ms, 30ms, {}, {Kind::Waited, 30ms}, {15ms, 15ms, 25ms},
         "waited 30.00ms for held modifiers to release before injecting"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeTime time;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto state = std::make_shared<ModifierWaitState>();
        std::vector<bool> waiting_seen;
        // Runs within the wait, the only time at which waiting() can be seen as true. The flag set
        // at 45 ms, after the third poll, must be noticed before a fourth sleep starts.
        time.on_sleep = [&](nanoseconds since) {
            if (c.cancel_at && since >= *c.cancel_at) cancel->store(true);
            waiting_seen.push_back(state->waiting());
        };
        // The comparison is strict, so the key counts as up at the very moment of release, and a
        // release at 0 ms means it was never down.
        const WaitSources sources{
            .modifier_held = [&] { return !c.released_at || time.clock().now() - SteadyTime{} < *c.released_at; },
            .clock = time.clock(),
        };
        const ModifierWait how = c.cancellable ? ModifierWait(CancellableWait{cancel, state})
                                               : ModifierWait(LimitedWait{c.limit});
        const auto outcome = wait_for_modifier_release(how, sources);
        EXPECT_EQ(outcome.kind, c.outcome.kind) << c.what;
        EXPECT_EQ(outcome.waited, c.outcome.waited) << c.what;
        EXPECT_EQ(time.sleeps, c.sleeps) << c.what;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(" DEBUG parloxd::injection: " + c.line)) << c.what << "\n" << log.joined_messages();
        }

        // The state: touched only by a cancellable wait that found a modifier down.
        const bool touched = c.cancellable && c.outcome.kind != Kind::NotHeld;
        EXPECT_FALSE(state->waiting()) << c.what;
        EXPECT_EQ(state->last_wait_end().has_value(), touched) << c.what;
        if (touched) {
            // The end is taken after the extra sleep: in the case released at 30 ms it lies at 55
            // ms. A cancelled wait records its end as well.
            EXPECT_EQ(*state->last_wait_end(), time.clock().now()) << c.what;
            EXPECT_TRUE(waiting_seen.front()) << c.what;
        }
    }
}

TEST(ModifierWait, TheStopCheckStopsExactlyWhenBlocked) {
    FakeTime time;
    const std::pair<std::vector<bool>, bool> cases[] = {
        {{false}, false},
        {{true, true, false}, false},
        {{true}, true},
    };
    // The lone true has to answer every poll until the 50 ms are used up, and only then does the
    // check say stop. A key released along the way, as in the second case, does not stop anything.
    for (const auto& [answers, stops] : cases) {
        FakeProbe probe(answers);
        const WaitSources sources{.modifier_held = [&] { return probe.any_modifier_held(); }, .clock = time.clock()};
        EXPECT_EQ(modifier_stop_check(LimitedWait{50ms}, sources), stops);
    }
}

TEST(ModifierWait, DeadlinesWaitForACancellableWait) {
    const SteadyTime t0{};
    ModifierWaitState state;
    // With no wait on record the deadline is simply base plus timeout, 1 s + 2 s.
    EXPECT_EQ(next_deadline(state, t0 + 1s, 2s), t0 + 3s);
    state.begin_wait();
    // No deadline exists while a wait is running, so time spent holding a modifier cannot use up
    // the timeout.
    EXPECT_EQ(next_deadline(state, t0 + 1s, 2s), std::nullopt);
    state.end_wait(t0 + 5s);
    const std::pair<SteadyTime, SteadyTime> cases[] = {
        {t0 + 1s, t0 + 7s},   // base before the wait's end: from the end
        {t0 + 6s, t0 + 8s},   // base after it: from the base
        {t0 + 5s, t0 + 7s},
    };
    // The timeout counts from the later of the base and the end of the last wait; when both are 5
    // s, the result is 7 s either way.
    for (const auto& [base, deadline] : cases) EXPECT_EQ(next_deadline(state, base, 2s), deadline);
}

TEST(ModifierWait, ReleasesInRealTime) {
    const auto start = std::chrono::steady_clock::now();
    const WaitSources sources{
        .modifier_held = [start] { return std::chrono::steady_clock::now() - start < 300ms; },
        .clock = WaitClock::system(),
    };
    const auto outcome = wait_for_modifier_release(LimitedWait{10s}, sources);
    const auto returned = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.kind, Kind::Waited);
    // Sleeps never end early, so the lower bounds hold on any machine; how
    // soon after the release the wait ends is a busy machine's to stretch
    // (injection_bench measures it), so the upper bounds only catch a wait
    // that ran to its limit or missed the release.
    EXPECT_GE(outcome.waited, 300ms);
    EXPECT_LT(outcome.waited, 5s);
    // The sleep after the release is not part of waited, so the call takes at least 25 ms longer
    // than it reports.
    EXPECT_GE(returned, outcome.waited + 25ms);
    EXPECT_LT(returned, outcome.waited + 5s);
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
