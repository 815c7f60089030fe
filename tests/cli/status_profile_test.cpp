// `parlox status` and `parlox profile` as printed, and as a process.
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cli/commands/profile.hpp"
#include "cli/commands/status.hpp"
#include "cli/reply_printing.hpp"
#include "command_fixture.hpp"
#include "ipc/socket_path.hpp"
#include "support/env_map.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeDaemon;

// The same information is printed with and without styling. Only the state line differs; the
// profile line stays plain.
TEST(StatusLines, TheProfileLineOnATerminalAndOnAPipe) {
    ipc::DaemonInfo info;
    info.state = ipc::ActivityState::Idle;
    info.profile = "work";
    const std::string styled_idle = format_activity_state(ipc::ActivityState::Idle, true);
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profile: work"}));
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"idle", "profile: work"}));
    // A profile error takes the place of the profile line, so the name "work" is no longer shown
    // although it is still set.
    info.profile_error = "profiles/work.toml does not load";
    EXPECT_EQ(status_lines(info, true), (std::vector<std::string>{styled_idle, "profiles/work.toml does not load"}));
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"idle", "profiles/work.toml does not load"}));
    // With nothing known the state reads "unknown" and the profile line is left out.
    info.state.reset();
    info.profile_error.reset();
    info.profile.reset();
    EXPECT_EQ(status_lines(info, false), (std::vector<std::string>{"unknown"}));
    EXPECT_EQ(status_lines(InfoReply{ipc::ActivityState::Recording}, true),
              (std::vector<std::string>{format_activity_state(ipc::ActivityState::Recording, true)}));
}

// Gives each test an empty profiles folder and the parent of the state file, but no state file: a
// test that wants a chosen profile writes one.
class ProfileListing : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(paths.profiles);
        fs::create_directories(paths.state.parent_path());
    }
    parlox::testing::TempDir dir;
    // Uses dir, so it must stay declared below it.
    config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "state/active-profile"};
};

// Without a state file base is the active profile and carries the star. The hint names the folder
// where a profile would go.
TEST_F(ProfileListing, EmptyFolderMarksBase) {
    ipc::DaemonInfo info;
    auto r = cmd_profile(paths, info);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->lines, (std::vector<std::string>{
                            "* base", "no profiles yet: add one as " + (paths.profiles / "<name>.toml").string()}));
    EXPECT_TRUE(r->warnings.empty());
}

// The star marks the profile the state file names, not the one the daemon runs. Here alpha runs
// and second is chosen, so a first line explains the difference.
TEST_F(ProfileListing, PendingProfileNotesAndMissingFiles) {
    parlox::testing::write_file(paths.profiles / "alpha.toml", "");
    parlox::testing::write_file(paths.profiles / "second.toml", "");
    parlox::testing::write_file(paths.state, "second\n");
    ipc::DaemonInfo info;
    info.profile = "alpha";
    auto r = cmd_profile(paths, info);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->lines, (std::vector<std::string>{"parloxd runs on alpha; second applies when it restarts", "  base",
                                                  "  alpha", "* second"}));
    EXPECT_TRUE(r->warnings.empty());

    parlox::testing::write_file(paths.state, "gone\n");
    // Without a daemon there is no line about what it runs. The chosen profile has no file, so no
    // entry gets the star, and the warning says that base will be used.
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
    // Stops the test before the second line is read if the listing is shorter than expected.
    ASSERT_EQ(r->lines.size(), 2u);
    // Only the start of the line is compared, which leaves the list of ignored keys open.
    EXPECT_EQ(r->lines[1].rfind("  a     (base only, ignored: ", 0), 0u) << r->lines[1];
}

TEST(ValidProfileName, LowerCaseDigitsDashUnderscore) {
    EXPECT_TRUE(valid_profile_name("work-2_x"));
    for (const char* bad : {"", "Work", "my work", "a.b", "a/b", "\xc3\xa9"}) EXPECT_FALSE(valid_profile_name(bad)) << bad;
}

// A socket nobody answers on together with the restart marker looks like a daemon on its way back,
// so the program waits for it before giving up.
TEST(ProfileProcess, ADaemonThatStaysAwayDuringARestartIsReported) {
    parlox::testing::TempDir home;
    const fs::path run = home / "run";
    fs::create_directories(run);
    const fs::path sock = run / "parlox.sock";
    ASSERT_TRUE(parlox::testing::leave_stale_socket(sock));
    parlox::testing::write_file(ipc::restart_marker_path_for(sock), "");

    ProcessOptions o;
    o.argv = {PARLOX_PATH, "profile", "work"};
    // The environment is given in full, so the program finds its socket, configuration and state
    // in the temporary home and cannot reach a daemon the user is running.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + run.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_STATE_HOME=" + (home / "state").string()};
    o.timeout = std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process(o);
    ASSERT_TRUE(r);
    // The lower bound shows that the program did wait; the limit of 20 seconds above keeps a hang
    // from blocking the tests.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, "error: parloxd is restarting; try again in a moment\n");
    // A switch that fails must not leave a choice behind for the next start.
    EXPECT_FALSE(fs::exists(home / "state" / "parlox" / "active-profile"));
}

// The program itself on a pipe, as a script reads it.
TEST(StatusProcess, APipeGetsTheProfileLineToo) {
    parlox::testing::TempDir home;
    const fs::path run = home / "run";
    fs::create_directories(run);
    // The daemon must be listening before the program starts, so it is created ahead of
    // run_process and lives until the end of the test.
    FakeDaemon daemon(run / "parlox.sock",
                      FakeDaemon::answering(R"({"status":"info","info":{"state":"idle","profile":"work"}})"));
    ProcessOptions o;
    o.argv = {PARLOX_PATH, "status"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "XDG_RUNTIME_DIR=" + run.string()};
    o.timeout = std::chrono::seconds(20);
    auto r = run_process(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "idle\nprofile: work\n");
}

class StatusCommand : public testing::CommandTest {};

// State lines go to standard output with status 0, and every failure goes to standard error with
// status 1. An answer that holds only a state, as in the case of the older daemon, gives one line
// without a profile.
TEST_F(StatusCommand, StateLinesOrWhyNot) {
    struct Case {
        const char* name;
        std::optional<FakeDaemon::OnClient> daemon;
        bool styled;
        int status;
        std::string out, err;
    };
    const std::string info = R"({"status":"info","info":{"state":"recording","profile":"work"}})";
    const std::vector<Case> cases = {
        {"info", FakeDaemon::answering(info), false, 0, "recording\nprofile: work\n", ""},
        {"info on a terminal", FakeDaemon::answering(info), true, 0,
         format_activity_state(ipc::ActivityState::Recording, true) + "\nprofile: work\n", ""},
        {"an older daemon", FakeDaemon::answering(R"({"status":"ok","state":"idle"})"), false, 0, "idle\n", ""},
        {"refused", FakeDaemon::answering(R"({"status":"error","message":"no"})"), false, 1, "", "error: no\n"},
        {"closed on both", FakeDaemon::replying(""), false, 1, "",
         "Error: parloxd closed the connection without answering\n"},
        {"no daemon", std::nullopt, true, 1, "",
         "\x1b[31m" + daemon_not_running_message(service::detect_init_system()) + "\x1b[0m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared within the loop so that each fake is gone before the next one takes the same
        // socket path. For the last case it stays empty and nothing listens.
        std::optional<FakeDaemon> daemon;
        if (c.daemon) daemon.emplace(sock, *c.daemon);
        styled = c.styled;
        out.str("");
        err.str("");
        EXPECT_EQ(run(cmd::Status{}), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}

// Runs the command with configuration and state inside the temporary folder.
class ProfileCommand : public testing::CommandTest {
protected:
    void SetUp() override {
        // The variables must be set first, because the paths on the next line are worked out from
        // them.
        vars = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_STATE_HOME", (dir / "state").string()}};
        paths = config::profile_paths(parlox::testing::env_of(vars));
        fs::create_directories(paths.profiles);
        fs::create_directories(paths.state.parent_path());
    }
    config::ProfilePaths paths;
};

// The daemon runs alpha while the state file names a profile without a file. The listing stays
// plain even with styling on, so only the word "warning:" is coloured.
TEST_F(ProfileCommand, ListingOnStandardOutputWarningsOnStandardError) {
    parlox::testing::write_file(paths.profiles / "alpha.toml", "");
    parlox::testing::write_file(paths.state, "gone\n");
    FakeDaemon daemon(sock, FakeDaemon::answering(R"({"status":"info","info":{"state":"idle","profile":"alpha"}})"));
    styled = true;
    EXPECT_EQ(run(cmd::Profile{}), 0);
    EXPECT_EQ(out.str(), "parloxd runs on alpha; gone applies when it restarts\n  base\n  alpha\n");
    EXPECT_EQ(err.str(),
              "\x1b[33mwarning:\x1b[0m the active profile gone has no file (profiles/gone.toml): parloxd starts on "
              "base\n");
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"info"})"}));
}

TEST_F(ProfileCommand, SwitchPrintsTheDaemonsAnswer) {
    FakeDaemon daemon(sock, FakeDaemon::answering(R"({"status":"profile","active":"work","switching":true})"));
    // "next" is not sent as a name: the request has no name, and the daemon picks the profile. The
    // text printed is the name from its answer, here work.
    EXPECT_EQ(run(cmd::Profile{"next"}), 0);
    EXPECT_EQ(out.str(), "switching to work\n");
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"switch-profile"})"}));
    out.str("");
    EXPECT_EQ(run(cmd::Profile{"Work"}), 0);  // the daemon judges the name
    // The name goes out unchanged, although valid_profile_name would refuse its capital letter.
    EXPECT_EQ(daemon.requests().back(), R"({"cmd":"switch-profile","name":"Work"})");
}

}  // namespace
}  // namespace parlox::cli
