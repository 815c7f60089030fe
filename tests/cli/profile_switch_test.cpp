// The profile switch as the command line performs it, and its wait for a
// daemon that restarts.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/commands/profile.hpp"
#include "config/profile_files.hpp"
#include "ipc/socket_path.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox::testing::FakeDaemon;

// Drives request_profile_switch and wait_for_restart against a socket path in a temporary folder.
// Each test first arranges what the client will find there: a socket nobody serves, a restart
// marker, a state file of a chosen age, or a FakeDaemon. The client's outcome follows from those
// files and from who answers on the socket. Where the daemon returns midway, a second thread fills
// the `daemon` member while the test body waits in the client, so that thread has to be joined
// before the member is read.
class ProfileSwitchRequest : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    fs::path sock = dir / "parlox.sock";

    // ASSERT_TRUE returns only from this helper, so a failure here is recorded but the calling
    // test carries on.
    void leave_stale_socket() { ASSERT_TRUE(parlox::testing::leave_stale_socket(sock)); }
    // A daemon in the middle of its restart: its stale socket and its marker.
    void restarting() {
        leave_stale_socket();
        parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    }
    // The daemon back after `delay`, serving the socket again; join before
    // looking at `daemon`.
    std::thread back_after(std::chrono::milliseconds delay, FakeDaemon::OnClient serve) {
        // The thread uses the fixture through `this`, and destroying a std::thread that is still
        // joinable ends the process, so a test must not return between this call and its join.
        return std::thread([this, delay, serve = std::move(serve)] {
            std::this_thread::sleep_for(delay);
            // A Unix socket cannot be bound to a path that already exists, so the stale file goes
            // before the new daemon takes its place.
            fs::remove(sock);
            daemon = std::make_unique<FakeDaemon>(sock, serve);
        });
    }
    std::unique_ptr<FakeDaemon> daemon;
    // A negative age puts the file's time in the future.
    static void set_age(const fs::path& p, std::chrono::milliseconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        // Splits the nanoseconds into whole seconds and the rest: 12'250'000'000 becomes 12 s and
        // 250'000'000 ns.
        times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
};

TEST_F(ProfileSwitchRequest, RestartWaitDependsOnTheMarkerAndTheStateFilesAge) {
    const fs::path state = dir / "active-profile";
    // Nobody answers in any of the cases below; only the state file and the marker change between
    // them.
    leave_stale_socket();
    const RestartPolling quick{.deadline = 300ms, .interval = 100ms, .attempt_limit = 1s};

    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);  // no file at all

    parlox::testing::write_file(state, "work\n");
    // Five seconds is already too old: the age has only grown by the time the wait looks at it.
    set_age(state, 5000ms);
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);
    set_age(state, -10000ms);  // in the future
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);
    // Just under the five-second limit, with 100 ms to spare for the call to read the file's time.
    set_age(state, 4900ms);
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::StillRestarting);

    // The state file is far too old to count now, so only the marker can explain the wait.
    set_age(state, 60000ms);
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::StillRestarting);
}

TEST_F(ProfileSwitchRequest, RestartWaitPollsForThreeSecondsThenGivesUp) {
    restarting();
    const auto started = std::chrono::steady_clock::now();
    // No polling argument, so this measures the defaults. The state file does not exist; the
    // marker alone starts the wait.
    EXPECT_EQ(wait_for_restart(sock, dir / "active-profile"), RestartWait::StillRestarting);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4500ms);
}

TEST_F(ProfileSwitchRequest, RestartWaitEndsWhenTheDaemonIsBack) {
    restarting();
    std::thread back = back_after(400ms, FakeDaemon::answering(R"({"status":"ok","state":"idle"})"));
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = wait_for_restart(sock, dir / "active-profile");
    back.join();
    EXPECT_EQ(outcome, RestartWait::Back);
    // Well under the three seconds of a full wait, which shows that polling stops once the daemon
    // answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(ProfileSwitchRequest, ProfileSwitchRepliesBecomeTexts) {
    struct Case {
        std::string reply;
        std::expected<std::string, std::string> result;
    };
    const std::vector<Case> cases = {
        {R"({"status":"profile","active":"work","switching":false})", "already on work"},
        {R"({"status":"profile","active":"work","switching":true})", "switching to work"},
        {R"({"status":"error","message":"cannot switch profile while dictating"})",
         std::unexpected("cannot switch profile while dictating")},
        {"", std::unexpected("parloxd closed the connection without answering. It may be older than this parlox "
                             "and not know this command: restart it (parlox restart).")},
    };
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeDaemon daemon(sock, FakeDaemon::replying(c.reply.empty() ? "" : FakeDaemon::frame(c.reply)));
        EXPECT_EQ(request_profile_switch(paths, sock, "work"), c.result);
        // Exactly one request: a daemon that answers is not asked for its status first.
        EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"switch-profile","name":"work"})"}));
    }
}

TEST_F(ProfileSwitchRequest, ProfileSwitchIsSentAgainToTheRestartedDaemon) {
    restarting();
    // Serves both kinds of request that may arrive: the status probes of the wait and then the
    // switch itself.
    std::thread back = back_after(300ms, [](int fd, FakeDaemon& d) {
        auto body = d.read_request(fd);
        if (!body) return;
        // The quotes belong to the search, so it matches the command's value as a whole word of
        // the JSON.
        const bool status = body->find("\"status\"") != std::string::npos;
        FakeDaemon::write_bytes(fd, FakeDaemon::frame(status ? R"({"status":"ok","state":"idle"})"
                                                             : R"({"status":"profile","active":"home","switching":false})"));
    });
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
    const auto result = request_profile_switch(paths, sock, std::nullopt);
    back.join();
    EXPECT_EQ(result, (std::expected<std::string, std::string>("already on home")));
    // Status probes may come before the switch, and their number depends on timing, so only the
    // last request is compared.
    const auto requests = daemon->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), R"({"cmd":"switch-profile"})");
    EXPECT_FALSE(fs::exists(paths.state));  // the daemon decided; nothing written here
}

TEST_F(ProfileSwitchRequest, ProfileSwitchWithoutADaemonWritesTheStateFile) {
    // The `state` folder is not created here, so the offline switch has to make it before it can
    // write the file.
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "state" / "active-profile"};
    fs::create_directories(paths.profiles);
    parlox::testing::write_file(paths.profiles / "work.toml", "");
    using Text = std::expected<std::string, std::string>;
    EXPECT_EQ(request_profile_switch(paths, sock, "work"), Text("parloxd is not running; work applies when it starts"));
    EXPECT_EQ(parlox::testing::read_file(paths.state), "work\n");
    EXPECT_EQ(config::profile_switch(paths, "work"), Text("already on work (parloxd is not running)"));
    // The offline write is no restart under way: the next switch, at once,
    // neither waits nor fails.
    EXPECT_EQ(wait_for_restart(sock, paths.state), RestartWait::NotRestarting);
    // `base` is accepted although only work.toml exists among the profiles.
    EXPECT_EQ(request_profile_switch(paths, sock, "base"), Text("parloxd is not running; base applies when it starts"));
    EXPECT_EQ(parlox::testing::read_file(paths.state), "base\n");
    // A daemon's own write still means one: with its socket left behind, the
    // switch waits and then says so.
    leave_stale_socket();
    // Gives the state file a fresh time, which together with the stale socket reads as a restart.
    ASSERT_TRUE(config::write_active_profile(paths.state, std::string("work")));
    const RestartPolling quick{.deadline = 300ms, .interval = 100ms, .attempt_limit = 1s};
    EXPECT_EQ(request_profile_switch(paths, sock, "base", quick), Text(std::unexpect, kStillRestarting));
}

}  // namespace
}  // namespace parlox::cli
