// `parlox status` and `parlox profile` as printed, and as a process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "cli/daemon_arms.hpp"
#include "cli/reply_printing.hpp"
#include "ipc/socket_path.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;

TEST(StatusLines, TheProfileLineOnlyOnATerminal) {
    ipc::DaemonInfo info;
    info.state = ipc::ActivityState::Idle;
    info.profile = "work";
    const std::string styled_idle = format_activity_state(ipc::ActivityState::Idle, true);
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profile: work"}));
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"idle"}));
    info.profile_error = "profiles/work.toml does not load";
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profiles/work.toml does not load"}));
    info.state.reset();
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"unknown"}));
    EXPECT_EQ(status_lines(InfoReply{ipc::ActivityState::Recording}, true),
              (std::vector<std::string>{format_activity_state(ipc::ActivityState::Recording, true)}));
}

TEST(ProfileProcess, ADaemonThatStaysAwayDuringARestartIsReported) {
    parlox::testing::TempDir home;
    const fs::path run = home / "run";
    fs::create_directories(run);
    const fs::path sock = run / "parlox.sock";
    // The socket a daemon left while it restarts: nobody listens on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");

    ProcessOptions o;
    o.argv = {PARLOX_PATH, "profile", "work"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + run.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_STATE_HOME=" + (home / "state").string()};
    o.timeout = std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process(o);
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, "error: parloxd is restarting; try again in a moment\n");
    EXPECT_FALSE(fs::exists(home / "state" / "parlox" / "active-profile"));
}

}  // namespace
}  // namespace parlox::cli
