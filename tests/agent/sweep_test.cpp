// The sweep of leftover turn scopes against a fake systemctl and a
// temporary control-group root.

#include "agent/process/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fake_service_manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using Lines = std::vector<std::string>;

namespace {

const std::filesystem::path kSweepAgentsJson = "/home/u/.local/share/parlox/agents.json";

// A test builds a sweeper that talks to the fake systemctl, runs the sweep on the runtime, and
// compares the recorded command lines in order. The three stop waits are cut to 300 ms with a 10
// ms poll, so even a scope that ignores the signals costs about a second.
class AgentScopeSweep : public ::testing::Test {
protected:
    std::unique_ptr<ScopeSweeper> sweeper(std::optional<std::filesystem::path> agents_json = kSweepAgentsJson) {
        return std::make_unique<ScopeSweeper>(agents_json, rt_.blocking(), fake_.tools(),
                                              AgentTimings{.stop_waits = {300ms, 300ms, 300ms}, .poll = 10ms});
    }
    // A sweep that hangs ends as a failed assertion after 30 seconds. ASSERT returns from this
    // helper only, so the calling test carries on.
    void sweep(ScopeSweeper& s) {
        auto limited = runtime::with_timeout(30s, s.sweep_turn_scopes());
        ASSERT_TRUE(rt_.block_on(std::move(limited)));
    }
    std::string unit(const std::string& rest) const { return scope_unit_prefix(kSweepAgentsJson) + rest; }
    std::string listing_call() const {
        return "list-units --all --plain --no-legend --no-pager --type=scope " + scope_unit_prefix(kSweepAgentsJson) + "*";
    }

    runtime::Runtime rt_;
    FakeServiceManager fake_;
};

TEST(AgentScopeNames, ThePrefixTagsTheDataFolder) {
    // The tag must be the same in every run, because scopes left by an earlier process are found
    // by this prefix; with a different tag they would no longer match.
    EXPECT_EQ(scope_unit_prefix(""), "parlox-agent-84222325-");
    EXPECT_EQ(scope_unit_prefix("a"), "parlox-agent-8601ec8c-");
    EXPECT_NE(scope_unit_prefix("/home/a/.local/share/parlox/agents.json"),
              scope_unit_prefix("/home/b/.local/share/parlox/agents.json"));
}

TEST(AgentScopeNames, TheListingKeepsActiveScopesOfThePrefix) {
    // The third column decides: active, activating and deactivating are kept, failed and inactive
    // are not. Number 6 has another prefix and 7 is not a scope. Number 8 lacks the state columns
    // and is still kept, as is 9, which has no line end. Runs of blanks, a tab and a carriage
    // return must not upset the split.
    const std::string listing =
        "p-coder-1.scope loaded active running parlox agent\n"
        "p-coder-2.scope loaded activating start x\n"
        "  p-coder-3.scope   loaded\tdeactivating stop-sigterm x\r\n"
        "p-coder-4.scope loaded failed failed x\n"
        "p-coder-5.scope loaded inactive dead x\n"
        "q-coder-6.scope loaded active running x\n"
        "p-coder-7.service loaded active running x\n"
        "p-coder-8.scope\n"
        "\n"
        "p-coder-9.scope loaded active";
    EXPECT_EQ(parse_scope_list(listing, "p-"),
              (Lines{"p-coder-1.scope", "p-coder-2.scope", "p-coder-3.scope", "p-coder-8.scope", "p-coder-9.scope"}));
    EXPECT_EQ(parse_scope_list("", "p-"), Lines{});
}

TEST_F(AgentScopeSweep, WithoutAPrefixNothingIsAsked) {
    auto s = sweeper(std::nullopt);
    EXPECT_FALSE(s->unit_prefix());
    sweep(*s);
    EXPECT_EQ(fake_.systemctl_calls(), Lines{});
}

TEST_F(AgentScopeSweep, AScopeThatEndsOnSigintIsStoppedWithoutAWarning) {
    LogCapture log("parloxd::agent=debug");
    const std::string u = unit("coder-0a1b2c3d.scope");
    // Of the five units only the first qualifies: two have ended, one is a service and one carries
    // another tag. The exact call list below shows that the others are left alone.
    fake_.set_units(u + " loaded active running parlox\n" + unit("old-1.scope") + " loaded failed failed x\n" +
                    unit("old-2.scope") + " loaded inactive dead x\n" + unit("x.service") + " loaded active running x\n" +
                    "parlox-agent-00000000-other-1.scope loaded active running x\n");
    fake_.add_scope(u, "4242\n4243\n");
    fake_.empty_on(u, "SIGINT");
    auto s = sweeper();
    sweep(*s);
    EXPECT_TRUE(s->swept());
    // The scope empties on SIGINT, so SIGTERM and SIGKILL are not sent.
    EXPECT_EQ(fake_.systemctl_calls(), (Lines{listing_call(), "show --property=ControlGroup --value " + u,
                                              "kill --signal=SIGINT " + u, "stop --no-block " + u}));
    EXPECT_EQ(log.count(" INFO "), 1u) << log.joined_messages();
    EXPECT_TRUE(log.contains("agents: stopping " + u +
                             ": anything an earlier turn left in its scope, a background job included"));
    EXPECT_EQ(log.count(" WARN "), 0u);

    // Once swept, later calls ask nothing, even with new leftovers.
    fake_.set_units(unit("coder-ffffffff.scope") + " loaded active running x\n");
    sweep(*s);
    EXPECT_EQ(fake_.systemctl_calls().size(), 4u);
}

TEST_F(AgentScopeSweep, AStubbornScopeGetsEverySignalThenTheWarning) {
    LogCapture log("parloxd::agent=info");
    const std::string u = unit("coder-0a1b2c3d.scope");
    fake_.set_units(u + " loaded active running parlox\n");
    fake_.add_scope(u, "4242\n");
    auto s = sweeper();
    sweep(*s);
    // No empty_on is set, so the process stays through each wait and the signals go from SIGINT to
    // SIGTERM to SIGKILL. The stop request still follows, and one warning is logged.
    EXPECT_EQ(fake_.systemctl_calls(),
              (Lines{listing_call(), "show --property=ControlGroup --value " + u, "kill --signal=SIGINT " + u,
                     "kill --signal=SIGTERM " + u, "kill --signal=SIGKILL " + u, "stop --no-block " + u}));
    EXPECT_EQ(log.count("WARN parloxd::agent: agents: something in " + u + " did not exit"), 1u)
        << log.joined_messages();
}

TEST_F(AgentScopeSweep, WithoutAControlGroupTheUnitIsInterruptedAndStopped) {
    // The fake's show answers nothing for this unit: no control group to wait on.
    const std::string u = unit("coder-0a1b2c3d.scope");
    fake_.set_units(u + " loaded active running parlox\n");
    auto s = sweeper();
    sweep(*s);
    // With no group to watch, the sweeper cannot tell whether the processes have gone, so it sends
    // one SIGINT and the stop without going on to stronger signals.
    EXPECT_EQ(fake_.systemctl_calls(), (Lines{listing_call(), "show --property=ControlGroup --value " + u,
                                              "kill --signal=SIGINT " + u, "stop --no-block " + u}));
}

TEST_F(AgentScopeSweep, AFailedListingIsToldOnceAndNotTriedAgain) {
    LogCapture log("parloxd::agent=debug");
    parlox::testing::write_file(fake_.dir() / "units", "");
    write_script(fake_.dir() / "systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
    auto s = sweeper();
    sweep(*s);
    // A failed listing still counts as swept, so the second call logs nothing more.
    sweep(*s);
    EXPECT_EQ(log.count("agents: no turn scopes to look for: Failed to connect to bus: No medium found"), 1u)
        << log.joined_messages();
    EXPECT_TRUE(s->swept());
}

TEST_F(AgentScopeSweep, ConcurrentFirstCallersShareOneSweep) {
    const std::string u = unit("coder-0a1b2c3d.scope");
    fake_.set_units(u + " loaded active running parlox\n");
    fake_.add_scope(u, "4242\n");
    fake_.empty_on(u, "SIGINT");
    // Keeps the first listing unfinished for 0.3 seconds, so the second caller arrives while the
    // sweep is in progress. Both must return, with one listing and one SIGINT between them.
    fake_.delay_listing("0.3");
    auto s = sweeper();
    // The lambda captures nothing and takes what it needs as parameters: those are kept in the
    // coroutine frame, while captures would live in the lambda object.
    auto both = [](runtime::Executor ex, ScopeSweeper& sw) -> runtime::Task<int> {
        auto first = runtime::spawn_task(ex, "first", sw.sweep_turn_scopes());
        auto second = runtime::spawn_task(ex, "second", sw.sweep_turn_scopes());
        int done = 0;
        for (auto* task : {&first, &second}) {
            auto joined = task->join();
            done += (co_await std::move(joined)).has_value() ? 1 : 0;
        }
        co_return done;
    };
    auto limited = runtime::with_timeout(30s, both(rt_.executor(), *s));
    EXPECT_EQ(rt_.block_on(std::move(limited)), 2);
    const auto calls = fake_.systemctl_calls();
    EXPECT_EQ(std::ranges::count(calls, listing_call()), 1);
    EXPECT_EQ(std::ranges::count(calls, "kill --signal=SIGINT " + u), 1);
}

}  // namespace
