// The switch-profile request on a daemon context without sockets: refusals,
// the state file, and the rollback when the restart cannot happen.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context_fixture.hpp"
#include "daemon/profile_switch.hpp"
#include "support/eventually.hpp"
#include "support/fake_restarter.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::read_file;
using parlox::testing::write_file;

// Fixture that gives the test context a ProfileSwitcher working on a temporary directory and a
// fake restarter. Tests dispatch SwitchProfile and check four things: the reply, the state file,
// the profile_switching flag and the number of restarts. The reply and the state file are there
// when the request returns, while the restart or its rollback comes later and has to be waited
// for.
class ProfileSwitch : public ContextFixture {
protected:
    void SetUp() override {
        paths_ = {dir_ / "config.toml", dir_ / "profiles", dir_ / "state/active-profile"};
        fs::create_directories(paths_.profiles);
        // Only the folder is made. With no state file the running profile is base, which is where
        // each test starts unless it writes the file itself.
        fs::create_directories(paths_.state.parent_path());
        write_file(paths_.profiles / "work.toml", "");
        write_file(paths_.profiles / "home.toml", "");
        ctx_->notify = false;
        auto restarter = std::make_unique<parlox::testing::FakeRestarter>();
        // The raw pointer has to be taken before the move below, which leaves `restarter` empty.
        restarter_ = restarter.get();
        ctx_->profile_switch = std::make_unique<ProfileSwitcher>(
            rt_.executor(), ProfileSwitchSetup{.paths = paths_,
                                               .restarter = std::move(restarter),
                                               .settle = std::chrono::milliseconds(50),
                                               .recheck = std::chrono::milliseconds(10)});
    }
    // Runs before the members are destroyed, so a switch still under way ends while the state
    // file's folder and the fake restarter exist.
    void TearDown() override { run(ctx_->profile_switch->stop(std::chrono::steady_clock::now() + 1s)); }

    ipc::Response switch_to(std::optional<std::string> name) { return dispatch(ipc::cmd::SwitchProfile{std::move(name)}); }

    parlox::testing::TempDir dir_;
    config::ProfilePaths paths_;
    parlox::testing::FakeRestarter* restarter_ = nullptr;  // owned by the switcher
};

TEST_F(ProfileSwitch, AValidatedSwitchWritesTheFileRepliesAndRestarts) {
    EXPECT_EQ(switch_to("  work "), ipc::Response(ipc::reply::Profile{"work", true, {}}));
    // Read without waiting: the name, trimmed and ended by a newline, must be on disk before the
    // reply is given.
    EXPECT_EQ(read_file(paths_.state), "work\n");
    EXPECT_TRUE(ctx_->profile.profile_switching.load());
    EXPECT_TRUE(eventually([&] { return restarter_->restarts() == 1; }));
    // Checked once the restart has been counted: a restart that succeeds leaves the flag up, so
    // further switches and other commands stay refused.
    EXPECT_EQ(error_text(switch_to("home")), "a profile switch is already under way");
    EXPECT_EQ(error_text(dispatch(ipc::cmd::Toggle{})), "switching profile: try again in a moment");
}

TEST_F(ProfileSwitch, NextSkipsProfilesThatDoNotLoad) {
    // The table header is never closed, so the file does not parse as TOML.
    write_file(paths_.profiles / "broken.toml", "[general\n");
    // Sorted: broken, home, work; from the base the cycle starts at broken.
    const auto reply = switch_to(" next ");
    const auto* profile = std::get_if<ipc::reply::Profile>(&reply);
    ASSERT_TRUE(profile) << error_text(reply);
    EXPECT_EQ(profile->active, "home");
    EXPECT_TRUE(profile->switching);
    // The cycle stops at the first profile that loads: broken is passed over and named here, home
    // is taken, and work is never reached.
    EXPECT_EQ(profile->skipped, (std::vector<std::string>{"broken"}));
    EXPECT_EQ(read_file(paths_.state), "home\n");
}

TEST_F(ProfileSwitch, TheRunningProfileNeedsNoRestart) {
    EXPECT_EQ(switch_to("base"), ipc::Response(ipc::reply::Profile{"base", false, {}}));
    EXPECT_FALSE(fs::exists(paths_.state));  // names none already: left alone
    // Now the file names a profile other than the running one. Asking for base corrects the file,
    // still without a restart.
    write_file(paths_.state, "work\n");
    EXPECT_EQ(switch_to("base"), ipc::Response(ipc::reply::Profile{"base", false, {}}));
    EXPECT_EQ(read_file(paths_.state), "base\n");
    EXPECT_EQ(restarter_->restarts(), 0);
    EXPECT_FALSE(ctx_->profile.profile_switching.load());
}

TEST_F(ProfileSwitch, ABusyDaemonRefusesAndChangesNothing) {
    const std::vector<std::pair<ActivityState, std::string>> cases = {
        {ActivityState::Recording, "cannot switch profile while dictating"},
        {ActivityState::Transcribing, "cannot switch profile while a dictation is being transcribed"},
        {ActivityState::Speaking, "cannot switch profile while reading aloud"},
    };
    for (const auto& [activity, text] : cases) {
        edit_state([&](DaemonState& s) { s.state = activity; });
        EXPECT_EQ(error_text(switch_to("work")), text);
    }
    // With the state locked here, a request that waited for the lock could never finish, so it has
    // to refuse at once. The state is set to Idle first, so that the refusal comes from the lock
    // and not from the last activity of the loop.
    auto held = state_->try_lock();
    ASSERT_TRUE(held);
    (**held).state = ActivityState::Idle;
    EXPECT_EQ(error_text(switch_to("work")), "cannot switch profile while parlox is busy, try again in a moment");
    held.reset();
    EXPECT_FALSE(fs::exists(paths_.state));
    EXPECT_FALSE(ctx_->profile.profile_switching.load());
    EXPECT_EQ(restarter_->restarts(), 0);
}

TEST_F(ProfileSwitch, AFailedRestartPutsThePreviousProfileBack) {
    // The file names home while base is running, which shows that the rollback restores what the
    // file said and not the running profile.
    write_file(paths_.state, "home\n");
    restarter_->fail_with({"`rc-service --user parlox restart` failed", false});
    EXPECT_EQ(switch_to("work"), ipc::Response(ipc::reply::Profile{"work", true, {}}));
    // The lowered flag is the sign that the rollback is over. The file is read right after it, so
    // it must be restored before the flag goes down.
    EXPECT_TRUE(eventually([&] { return !ctx_->profile.profile_switching.load(); }));
    EXPECT_EQ(read_file(paths_.state), "home\n");
    // The fake counts attempts, including the one that failed.
    EXPECT_EQ(restarter_->restarts(), 1);
}

// A failed re-execution that already stopped the daemon's work rolls back,
// then asks the daemon to end with status 1; one that did not, only rolls back.
TEST_F(ProfileSwitch, AFailedRestartThatStoppedTheDaemonEndsIt) {
    // Both passes share one context: the second switch is accepted only because the first rollback
    // lowered the flag.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        // A new channel for each pass, so that an exit request from one cannot be taken for the
        // other's.
        auto [exits, exit_requests] = runtime::make_unbounded_channel<DaemonExit>();
        ctx_->exit_requests = exits;
        restarter_->fail_with({"could not restart parloxd (boom), so it stopped: start it again", stopped});
        EXPECT_EQ(switch_to("work"), ipc::Response(ipc::reply::Profile{"work", true, {}}));
        EXPECT_TRUE(eventually([&] { return !ctx_->profile.profile_switching.load(); }));
        // No file existed before the first pass, and the rollback then writes base instead of
        // removing the file.
        EXPECT_EQ(read_file(paths_.state), "base\n");
        // The 5 s are only a limit for a request that must come; the 200 ms are waited out in full
        // to see that none does.
        auto exit = exit_requests.recv_for(stopped ? 5000ms : 200ms);
        if (stopped) {
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->status, 1);
            EXPECT_FALSE(exit->error);
        } else {
            EXPECT_FALSE(exit);
        }
    }
}

TEST_F(ProfileSwitch, BusyAgainBeforeTheRestartIsRolledBack) {
    EXPECT_EQ(switch_to("work"), ipc::Response(ipc::reply::Profile{"work", true, {}}));
    // This has to land after the reply and before the restart: the switcher must look at the
    // activity again, and not rely on its check at the request.
    edit_state([](DaemonState& s) { s.state = ActivityState::Recording; });
    EXPECT_TRUE(eventually([&] { return !ctx_->profile.profile_switching.load(); }));
    EXPECT_EQ(read_file(paths_.state), "base\n");
    EXPECT_EQ(restarter_->restarts(), 0);
}

TEST_F(ProfileSwitch, UnknownTargetsAndBrokenProfilesAreRefused) {
    write_file(paths_.profiles / "broken.toml", "[general\n");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // parser's own words open.
    EXPECT_EQ(error_text(switch_to("broken")).rfind("cannot switch to broken", 0), 0u) << error_text(switch_to("broken"));
    // Any error reply passes, whatever its text.
    EXPECT_NE(error_text(switch_to("nosuch")), "<not an error reply>");
    EXPECT_FALSE(fs::exists(paths_.state));
    EXPECT_FALSE(ctx_->profile.profile_switching.load());
}

}  // namespace
}  // namespace parlox::daemon::testing
