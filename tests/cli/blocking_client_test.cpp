// The blocking client against stand-in daemons, and the restart wait.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli/blocking_client.hpp"
#include "fake_daemon.hpp"
#include "ipc/socket_path.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDaemon;

// Each test gets a fresh fixture, so the socket path starts without a file behind it. A test then
// leaves it missing, makes it stale or puts a FakeDaemon on it.
class BlockingClient : public ::testing::Test {
protected:
    parlox::testing::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order.
    fs::path sock = dir / "parlox.sock";

    // A socket file nobody listens on, as a daemon leaves it while it restarts.
    void leave_stale_socket() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        // bind creates the socket file and closing the descriptor does not remove it. As listen
        // was never called, a later connect gets ECONNREFUSED instead of ENOENT. A new bind on the
        // path fails until the file is removed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // The age is taken off the present time, so a negative age gives a time in the future.
    static void set_age(const fs::path& p, std::chrono::milliseconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        // utimensat wants whole seconds and the rest in nanoseconds: 1'500'000'000 ns becomes 1
        // and 500'000'000. Access and modification time are set alike.
        times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
};

TEST_F(BlockingClient, NoSocketOrNobodyListeningIsNotRunning) {
    auto r = send_command_blocking(sock, ipc::cmd::Status{}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parloxd is not running (No such file or directory)");
    // The same call now meets a file without a listener, so only the system's reason in the text
    // changes.
    leave_stale_socket();
    r = send_command_blocking(sock, ipc::cmd::Status{}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "parloxd is not running (Connection refused)");
}

TEST_F(BlockingClient, HowAReplyGoesWrongDecidesTheError) {
    struct Case {
        const char* name;
        std::string bytes;
        IpcError::Kind kind;
        std::string text;
    };
    // A frame starts with a four-byte big-endian length. Two bytes are not even a prefix and count
    // as no answer. 0x64 announces 100 bytes but 10 follow, so the body ends early. 0x00100001 is
    // 1048577, one more than 1 MiB, and is refused from the prefix alone. The explicit lengths
    // keep std::string from stopping at the first zero byte.
    const std::vector<Case> cases = {
        {"nothing", "", IpcError::Kind::Closed, "parloxd closed the connection without answering"},
        {"part of the prefix", std::string("\0\0", 2), IpcError::Kind::Closed,
         "parloxd closed the connection without answering"},
        {"short body", std::string("\0\0\0\x64", 4) + "0123456789", IpcError::Kind::Io, "IPC error: early eof"},
        {"over the limit", std::string("\0\x10\0\x01", 4), IpcError::Kind::Io,
         "IPC error: message too large: 1048577 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is read before the bytes go out, so the client fails on the reply and not
        // while sending. Each case has its own daemon, whose destructor frees the path for the
        // next bind.
        FakeDaemon daemon(sock, [&](int fd, FakeDaemon& d) {
            if (d.read_request(fd)) FakeDaemon::write_bytes(fd, c.bytes);
        });
        auto r = send_command_blocking(sock, ipc::cmd::Status{}, 2s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(BlockingClient, SlowDaemonTimesOutAndAnErrorReplyIsTheDaemonsText) {
    {
        // This callback neither reads nor answers; it returns once the daemon's destructor sets
        // the stop flag. The inner scope ends that daemon before the second one binds the same
        // path.
        FakeDaemon daemon(sock, [](int, FakeDaemon& d) { d.hold_until_stopped(); });
        const auto started = std::chrono::steady_clock::now();
        auto r = query_status(sock, 300ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "parloxd did not answer in time");
        // Far above the 300 ms limit to allow for a slow machine, yet low enough to catch a client
        // that ignores its limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) {
        if (d.read_request(fd)) FakeDaemon::write_bytes(fd, FakeDaemon::frame(R"({"status":"error","message":"no"})"));
    });
    auto r = query_status(sock, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IpcError::Kind::Daemon);
    EXPECT_EQ(r.error().text(), "no");
}

TEST_F(BlockingClient, InfoFromAnOlderDaemonFallsBackToStatus) {
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) {
        auto body = d.read_request(fd);
        // For info the callback returns without writing and the connection is closed, which is
        // what makes the client ask for status. The quotes are part of the search, so only the
        // whole JSON string matches.
        if (body && body->find("\"status\"") != std::string::npos) {
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(R"({"status":"ok","state":"idle"})"));
        }
    });
    auto r = query_info(sock, 1s);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<ipc::ActivityState>(*r));
    EXPECT_EQ(std::get<ipc::ActivityState>(*r), ipc::ActivityState::Idle);
    // The order matters: info is tried first, and status follows as a second request.
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"info"})", R"({"cmd":"status"})"}));
}

TEST_F(BlockingClient, RestartWaitDependsOnTheMarkerAndTheStateFilesAge) {
    const fs::path state = dir / "active-profile";
    leave_stale_socket();
    // Short polling, so that the cases ending in StillRestarting take a fraction of a second and
    // not the default three seconds.
    const RestartPolling quick{.deadline = 300ms, .interval = 100ms, .attempt_limit = 1s};

    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);  // no file at all

    parlox::testing::write_file(state, "work\n");
    // Without a marker only a state file younger than five seconds hints at a restart. The age can
    // only grow before it is looked at, so 5000 ms is reliably too old, while 4900 ms below leaves
    // 100 ms to spare.
    set_age(state, 5000ms);
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);
    set_age(state, -10000ms);  // in the future
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::NotRestarting);
    set_age(state, 4900ms);
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::StillRestarting);

    // At 60 s the state file alone would mean NotRestarting, so the result below comes from the
    // marker.
    set_age(state, 60000ms);
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    EXPECT_EQ(wait_for_restart(sock, state, quick), RestartWait::StillRestarting);
}

TEST_F(BlockingClient, RestartWaitPollsForThreeSecondsThenGivesUp) {
    leave_stale_socket();
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    const auto started = std::chrono::steady_clock::now();
    // No polling argument, so the defaults apply. The state file does not exist; the marker alone
    // keeps the wait going.
    EXPECT_EQ(wait_for_restart(sock, dir / "active-profile"), RestartWait::StillRestarting);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 3s);
    // The slack above three seconds covers the last interval and a busy machine.
    EXPECT_LT(took, 4500ms);
}

TEST_F(BlockingClient, RestartWaitEndsWhenTheDaemonIsBack) {
    leave_stale_socket();
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    // Filled by the thread but owned here, so the daemon outlives the thread and is still there
    // while the wait runs.
    std::unique_ptr<FakeDaemon> daemon;
    std::thread back([&] {
        std::this_thread::sleep_for(400ms);
        // bind fails on an existing file, so the stale socket goes first. For a moment there is no
        // file at all, and the wait has to go on through that too.
        fs::remove(sock);
        daemon = std::make_unique<FakeDaemon>(sock, [](int fd, FakeDaemon& d) {
            if (d.read_request(fd)) FakeDaemon::write_bytes(fd, FakeDaemon::frame(R"({"status":"ok","state":"idle"})"));
        });
    });
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = wait_for_restart(sock, dir / "active-profile");
    // Joined before anything is checked: destroying a joinable thread would end the process.
    back.join();
    EXPECT_EQ(outcome, RestartWait::Back);
    // Below the three-second deadline, so the wait ended because the daemon answered and not
    // because time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(BlockingClient, ProfileSwitchRepliesBecomeTexts) {
    struct Case {
        std::string reply;
        std::expected<std::string, std::string> result;
    };
    // The switching flag picks the wording: false means the profile was already active, true that
    // the change is under way. An error reply passes its message on unchanged as the failure.
    const std::vector<Case> cases = {
        {R"({"status":"profile","active":"work","switching":false})", "already on work"},
        {R"({"status":"profile","active":"work","switching":true})", "switching to work"},
        {R"({"status":"error","message":"cannot switch profile while dictating"})",
         std::unexpected("cannot switch profile while dictating")},
    };
    // None of these files is created: with a daemon answering, the switch does not depend on a
    // work.toml being there.
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeDaemon daemon(sock, [&](int fd, FakeDaemon& d) {
            if (d.read_request(fd)) FakeDaemon::write_bytes(fd, FakeDaemon::frame(c.reply));
        });
        EXPECT_EQ(request_profile_switch(paths, sock, "work"), c.result);
        EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"switch-profile","name":"work"})"}));
    }
}

TEST_F(BlockingClient, ProfileSwitchIsSentAgainToTheRestartedDaemon) {
    leave_stale_socket();
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");
    std::unique_ptr<FakeDaemon> daemon;
    std::thread back([&] {
        std::this_thread::sleep_for(300ms);
        fs::remove(sock);
        daemon = std::make_unique<FakeDaemon>(sock, [](int fd, FakeDaemon& d) {
            auto body = d.read_request(fd);
            if (!body) return;
            // Both kinds of request need an answer here, since the restart wait may probe with
            // status before the switch is sent again.
            const bool status = body->find("\"status\"") != std::string::npos;
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(status ? R"({"status":"ok","state":"idle"})"
                                                                 : R"({"status":"profile","active":"home","switching":false})"));
        });
    });
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
    // Without a name the request carries no name key, as the last recorded body shows.
    const auto result = request_profile_switch(paths, sock, std::nullopt);
    back.join();
    EXPECT_EQ(result, (std::expected<std::string, std::string>("already on home")));
    const auto requests = daemon->requests();
    ASSERT_FALSE(requests.empty());
    // Only the last request is compared, because the number of status probes before it depends on
    // timing.
    EXPECT_EQ(requests.back(), R"({"cmd":"switch-profile"})");
    EXPECT_FALSE(fs::exists(paths.state));  // the daemon decided; nothing written here
}

TEST_F(BlockingClient, ProfileSwitchWithoutADaemonWritesTheStateFile) {
    // The state folder does not exist yet, so the call has to create it before it can write the
    // file.
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "state" / "active-profile"};
    fs::create_directories(paths.profiles);
    parlox::testing::write_file(paths.profiles / "work.toml", "");
    using Text = std::expected<std::string, std::string>;
    EXPECT_EQ(request_profile_switch(paths, sock, "work"), Text("parloxd is not running; work applies when it starts"));
    EXPECT_EQ(parlox::testing::read_file(paths.state), "work\n");
    // Reads back what the call above stored: the name is already the chosen one, so the text
    // changes from a promise to a plain statement.
    EXPECT_EQ(profile_switch_offline(paths, "work"), Text("already on work (parloxd is not running)"));
}

}  // namespace
}  // namespace parlox::cli
