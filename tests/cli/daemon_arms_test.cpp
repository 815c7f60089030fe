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
    // The second argument says whether the output is styled; it adds the colour and the profile
    // line together, so piped output stays a single bare word.
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profile: work"}));
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"idle"}));
    // The profile name is still set, but the error takes the place of its line instead of adding a
    // third one.
    info.profile_error = "profiles/work.toml does not load";
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profiles/work.toml does not load"}));
    info.state.reset();
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"unknown"}));
    // A reply holding only an activity state knows no profile, so even styled output is one line.
    EXPECT_EQ(status_lines(InfoReply{ipc::ActivityState::Recording}, true),
              (std::vector<std::string>{format_activity_state(ipc::ActivityState::Recording, true)}));
}

class ProfileListing : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(paths.profiles);
        // The tests write the state file directly, so its folder has to exist before they start.
        fs::create_directories(paths.state.parent_path());
    }
    parlox::testing::TempDir dir;
    config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "state/active-profile"};
};

TEST_F(ProfileListing, EmptyFolderMarksBase) {
    ipc::DaemonInfo info;
    auto r = cmd_profile(paths, info);
    ASSERT_TRUE(r) << r.error();
    // With no state file and no profile files the star falls on base, and a hint tells where to
    // add the first profile.
    EXPECT_EQ(r->lines, (std::vector<std::string>{
                            "* base", "no profiles yet: add one as " + (paths.profiles / "<name>.toml").string()}));
    EXPECT_TRUE(r->warnings.empty());
}

TEST_F(ProfileListing, PendingProfileNotesAndMissingFiles) {
    parlox::testing::write_file(paths.profiles / "alpha.toml", "");
    parlox::testing::write_file(paths.profiles / "second.toml", "");
    parlox::testing::write_file(paths.state, "second\n");
    ipc::DaemonInfo info;
    info.profile = "alpha";
    auto r = cmd_profile(paths, info);
    ASSERT_TRUE(r) << r.error();
    // The daemon runs on alpha while the state file names second. The star follows the state file,
    // and the first line explains the difference.
    EXPECT_EQ(r->lines, (std::vector<std::string>{"parloxd runs on alpha; second applies when it restarts", "  base",
                                                  "  alpha", "* second"}));
    EXPECT_TRUE(r->warnings.empty());

    parlox::testing::write_file(paths.state, "gone\n");
    // Without a daemon's info there is no line about what it runs on. The stored name has no file,
    // so no entry gets the star and a warning says what will happen instead.
    r = cmd_profile(paths, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lines, (std::vector<std::string>{"  base", "  alpha", "  second"}));
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               "the active profile gone has no file (profiles/gone.toml): parloxd starts on base"}));
}

TEST_F(ProfileListing, BaseOnlyKeysAreNoted) {
    parlox::testing::write_file(paths.profiles / "a.toml", "[groq]\napi_key = \"k\"\n");
    auto r = cmd_profile(paths, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->lines.size(), 2u);
    // The name is padded to the four letters of base and two spaces follow, hence five spaces
    // after a. rfind from position 0 is a prefix test, which leaves the list of ignored keys open.
    EXPECT_EQ(r->lines[1].rfind("  a     (base only, ignored: ", 0), 0u) << r->lines[1];
}

TEST(ValidProfileName, LowerCaseDigitsDashUnderscore) {
    EXPECT_TRUE(valid_profile_name("work-2_x"));
    // The last entry is a two-byte UTF-8 letter: letters outside ASCII are refused as well.
    for (const char* bad : {"", "Work", "my work", "a.b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(valid_profile_name(bad)) << bad;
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
    // The marker is what tells a restart from a daemon that is simply not running; without it the
    // stale socket alone would not make the command wait.
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");

    ProcessOptions o;
    o.argv = {PARLOX_PATH, "profile", "work"};
    // Points the runtime, config and state folders into the temporary home, so the process finds
    // the stale socket above and leaves the user's own files alone.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + run.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_STATE_HOME=" + (home / "state").string()};
    // Well above the three-second wait, so the limit only ends a process that hangs.
    o.timeout = std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process(o);
    ASSERT_TRUE(r);
    // Shows that the process waited out the restart and did not give up at the first refused
    // connection.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, "error: parloxd is restarting; try again in a moment\n");
    // A restarting daemon is not treated as an absent one: the switch fails and the choice is not
    // stored for the next start.
    EXPECT_FALSE(fs::exists(home / "state" / "parlox" / "active-profile"));
}

}  // namespace
}  // namespace parlox::cli
