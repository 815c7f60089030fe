// The user service from the command line: unit rewriting, quoting, command
// reports, and `parlox restart` against fake service managers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/commands/restart.hpp"
#include "cli/service_control.hpp"
#include "support/env_map.hpp"
#include "util/process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using service::InitSystem;

// Writes an executable shell script that stands in for a system tool. The script lives in the
// given folder, so the TempDir must outlive each use of the path. Calling it again with the same
// name puts a new body at the same path, which lets a test change how a tool behaves.
fs::path fake_program(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Only the program word changes: prefix characters such as - or @! before it and the arguments
// after it stay. The key must start the line and match in case. Line ends come out as a plain
// newline, even where the input had a carriage return or no final newline.
TEST(RepointUnit, ExecStartLinesGetTheNewProgram) {
    struct Case {
        std::string unit, expected;
    };
    // The new program is passed in already quoted, and repoint_unit_text inserts it as it is.
    const std::string d = "\"/opt/parloxd\"";
    const std::vector<Case> cases = {
        {"ExecStart=/usr/bin/parloxd\n", "ExecStart=" + d + "\n"},
        {"ExecStart=-/old/parloxd --a --b\n", "ExecStart=-" + d + " --a --b\n"},
        {"ExecStart=@!/old/parloxd parloxd\n", "ExecStart=@!" + d + " parloxd\n"},
        {"[Service]\r\nExecStart=/old\r\n", "[Service]\nExecStart=" + d + "\n"},
        {"ExecStart=/old", "ExecStart=" + d + "\n"},
        {"  ExecStart=/old\nexecstart=/old\n", "  ExecStart=/old\nexecstart=/old\n"},
        {"ExecStart=/a\nExecStart=/b x\n", "ExecStart=" + d + "\nExecStart=" + d + " x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(repoint_unit_text(c.unit, d), c.expected) << c.unit;
}

TEST(RepointUnit, PathsAreQuotedOrRefused) {
    EXPECT_EQ(quote_for_unit("/home/a b/parloxd"), "\"/home/a b/parloxd\"");
    // In a unit, % starts a specifier and $ a variable, so both are doubled, while the quote and
    // the backslash each get a backslash: 100%$HOME becomes 100%%$$HOME.
    EXPECT_EQ(quote_for_unit("/x/100%$HOME\"\\"), "\"/x/100%%$$HOME\\\"\\\\\"");
    // Nothing can be escaped within single quotes in a shell, so the quote closes, an escaped one
    // follows and a new quoted part opens.
    EXPECT_EQ(quote_for_shell("/it's/parloxd"), "'/it'\\''s/parloxd'");
    EXPECT_EQ(quote_for_shell("/$(reboot)/parloxd"), "'/$(reboot)/parloxd'");
    // A newline would end the line in the unit and start another directive. Control characters,
    // bytes that are not UTF-8 and the empty path are refused as well, by both functions.
    for (const std::string& bad : {std::string("/a\nExecStartPre=/bin/evil"), std::string("/a\x01"),
                                  std::string("/\xff"), std::string()}) {
        EXPECT_FALSE(quote_for_unit(bad)) << bad;
        EXPECT_FALSE(quote_for_shell(bad)) << bad;
    }
}

// Comparing inode numbers before and after shows whether the unit was replaced by a new file. The
// command runner is passed in, so no real systemctl is called.
TEST(RepointUnit, RewritesThroughARenameThenReloads) {
    TempDir dir;
    const fs::path unit = dir / "parlox.service";
    write_file(unit, "[Service]\nExecStart=/old/parloxd\n");
    struct stat before {};
    ASSERT_EQ(::stat(unit.c_str(), &before), 0);
    std::vector<std::string> ran;
    // Records the program and its arguments in one flat list. Returning no text means the command
    // succeeded; a text is the error to report.
    auto run = [&](const std::string& p, const std::vector<std::string>& a) -> std::optional<std::string> {
        ran.push_back(p);
        for (const auto& x : a) ran.push_back(x);
        return std::nullopt;
    };
    ASSERT_TRUE(repoint_service(unit, "/new/parloxd", run));
    EXPECT_EQ(read_file(unit), "[Service]\nExecStart=\"/new/parloxd\"\n");
    struct stat after {};
    ASSERT_EQ(::stat(unit.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not truncated in place
    EXPECT_EQ(ran, (std::vector<std::string>{"systemctl", "--user", "daemon-reload"}));

    auto failing = [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
        return "systemctl --user daemon-reload: no bus";
    };
    // The reload comes after the write, so a failed reload reports its error while the unit
    // already names the new program.
    EXPECT_EQ(repoint_service(unit, "/newer/parloxd", failing).error(), "systemctl --user daemon-reload: no bus");
    EXPECT_EQ(read_file(unit), "[Service]\nExecStart=\"/newer/parloxd\"\n");
    // A path that cannot be quoted makes the whole call fail.
    EXPECT_FALSE(repoint_service(unit, "/bad\npath", run));
    // Finding the text at position 0 means the message starts with it; the rest, which may vary,
    // is left open.
    EXPECT_EQ(repoint_service(dir / "missing", "/x", run).error().rfind("failed to read ", 0), 0u);
}

// A failure is reported with the command line and the last line of standard error that is not
// blank, trimmed: here "second", although an empty line follows it. With nothing on standard error
// the exit status is given instead, and success gives no text.
TEST(RunCommandOutput, ReportsTheLastLineOfStandardError) {
    TempDir dir;
    const auto two_lines = fake_program(dir, "two", "echo first >&2; echo ' second ' >&2; echo >&2; exit 3");
    const auto silent = fake_program(dir, "silent", "exit 3");
    EXPECT_EQ(run_command_output(two_lines.string(), {"a", "b"}), two_lines.string() + " a b: second");
    EXPECT_EQ(run_command_output(silent.string(), {"x"}), silent.string() + " x exited 3");
    // With no arguments the blank between program and arguments is still there, hence two blanks
    // before "exited".
    EXPECT_EQ(run_command_output(silent.string(), {}), silent.string() + "  exited 3");
    EXPECT_EQ(run_command_output((dir / "none").string(), {}).value().rfind("cannot run ", 0), 0u);
    EXPECT_EQ(run_command_output("/bin/true", {}), std::nullopt);
}

// Runs cmd_restart against a ServiceHost whose tools are scripts and whose run folder is a
// temporary one, so the machine's own services are left alone. Output gathers in out and err
// across calls, so a test that restarts more than once clears them or uses streams of its own.
class Restart : public ::testing::Test {
protected:
    TempDir dir;
    service::ServiceHost host;
    std::ostringstream out, err;

    void SetUp() override {
        host.run_root = dir / "run";
        // Both limits are set here so that a tool that hangs cannot hold up a test for long;
        // single tests shorten the restart limit further.
        host.query_timeout = host.restart_timeout = std::chrono::seconds(5);
    }
    int restart(InitSystem init, bool styled = false) { return cmd_restart(init, host, styled, out, err); }
};

TEST_F(Restart, SystemdRestartsTheInstalledUnit) {
    const fs::path log = dir / "calls";
    // The fake appends its arguments to a log and exits with 0, so the log shows which calls were
    // made and in what order: first the question whether the unit is enabled, then the restart.
    host.systemctl = fake_program(dir, "systemctl", "echo \"$@\" >> " + log.string()).string();
    EXPECT_EQ(restart(InitSystem::Systemd), 0);
    EXPECT_EQ(out.str(), "Restarting parlox daemon (systemd)\u2026\nDaemon restarted.\n");
    EXPECT_EQ(err.str(), "");
    // The restart itself is waited for, not handed to the manager's queue.
    EXPECT_EQ(read_file(log), "--user is-enabled parlox.service\n--user restart parlox.service\n");

    // Fresh streams, because out still holds the text of the unstyled run.
    std::ostringstream styled_out, styled_err;
    EXPECT_EQ(cmd_restart(InitSystem::Systemd, host, true, styled_out, styled_err), 0);
    EXPECT_EQ(styled_out.str(),
              "\x1b[1mRestarting parlox daemon (systemd)\u2026\x1b[0m\n\x1b[32mDaemon restarted.\x1b[0m\n");
}

TEST_F(Restart, FailuresAndMissingServicesExitWithStatusOne) {
    // A failing restart, one the manager's SIGTERM ends, and one past the limit.
    for (const std::string& restart_body : {std::string("exit 1"), std::string("exit 143"), std::string("exec sleep 30")}) {
        SCOPED_TRACE(restart_body);
        host.restart_timeout = std::chrono::seconds(1);
        // Only the restart fails. For "--user restart parlox.service" the second argument is
        // restart, while the is-enabled question falls through to exit 0, so the service counts as
        // installed.
        host.systemctl =
            fake_program(dir, "systemctl", "[ \"$2\" = restart ] && " + restart_body + "; exit 0").string();
        // The words come in another order here, "--user parlox restart", so the fake looks at the
        // third argument.
        host.rc_service =
            fake_program(dir, "rc-service", "[ \"$3\" = restart ] && " + restart_body + "; exit 0").string();
        err.str("");
        EXPECT_EQ(restart(InitSystem::Systemd), 1);
        EXPECT_EQ(err.str(), "systemctl --user restart parlox.service failed.\n");
        err.str("");
        EXPECT_EQ(restart(InitSystem::OpenRc), 1);
        EXPECT_EQ(err.str(), "rc-service --user parlox restart failed.\n");
    }
    // The fake from the last round is still in place, so this run also ends at the limit of one
    // second, now with the message in red.
    std::ostringstream styled_out, styled_err;
    EXPECT_EQ(cmd_restart(InitSystem::Systemd, host, true, styled_out, styled_err), 1);
    EXPECT_EQ(styled_err.str(), "\x1b[31msystemctl --user restart parlox.service failed.\x1b[0m\n");
    host.restart_timeout = std::chrono::seconds(5);

    err.str("");
    out.str("");
    // Without a service manager there is nothing to call: the heading is still printed, and the
    // advice for a restart by hand goes to standard error.
    EXPECT_EQ(restart(InitSystem::None), 1);
    EXPECT_EQ(out.str(), "Restarting parlox daemon (no service manager)\u2026\n");
    EXPECT_EQ(err.str(),
              "No service manager detected (neither systemd nor OpenRC).\n\nRestart the daemon manually:\n\n"
              "  pkill parloxd; sleep 0.2; parloxd &\n");

    err.str("");
    // Now every call fails, the is-enabled question included, so the report is a service that is
    // not installed rather than a restart that failed.
    host.systemctl = fake_program(dir, "systemctl", "exit 1").string();
    EXPECT_EQ(restart(InitSystem::Systemd), 1);
    EXPECT_EQ(err.str(),
              "No parlox service installed for systemd.\n\nInstall it (run `parlox setup` and accept the service "
              "step), then:\n\n  systemctl --user enable --now parlox.service\n\nOr restart the daemon manually:\n\n"
              "  pkill parloxd; sleep 0.2; parloxd &\n");
}

// The folders are added step by step to the same root. When both managers have left their mark,
// systemd wins, so the last check depends on the openrc folder still being there.
TEST_F(Restart, DetectionReadsTheGivenRunRoot) {
    EXPECT_EQ(service::detect_init_system(host.run_root), InitSystem::None);
    fs::create_directories(host.run_root / "openrc");
    EXPECT_EQ(service::detect_init_system(host.run_root), InitSystem::OpenRc);
    fs::create_directories(host.run_root / "systemd/system");
    EXPECT_EQ(service::detect_init_system(host.run_root), InitSystem::Systemd);
}

// Each manager has its own place below XDG_CONFIG_HOME, and without a manager there is no path.
TEST(ServiceFile, LivesInTheConfigurationFolder) {
    const auto env = parlox::testing::env_of({{"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(service_file_path(InitSystem::Systemd, env), fs::path("/cfg/systemd/user/parlox.service"));
    EXPECT_EQ(service_file_path(InitSystem::OpenRc, env), fs::path("/cfg/rc/init.d/parlox"));
    EXPECT_EQ(service_file_path(InitSystem::None, env), std::nullopt);
}

}  // namespace
}  // namespace parlox::cli

namespace parlox::cli {
namespace {

// Points the configuration folder into a temporary one, so that installing writes no file into the
// user's own configuration.
class Install : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in the order of
    // their declaration.
    EnvLookup env = parlox::testing::env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}});
};

TEST_F(Install, TheUnitNamesTheQuotedDaemonAndIsReplacedWhole) {
    auto path = install_service_file(InitSystem::Systemd, "/opt/my apps/parloxd", env);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / "config/systemd/user/parlox.service");
    const std::string text = read_file(*path);
    // The blank in the path stays within the quotes, so systemd takes it as one program and not as
    // a program with an argument.
    EXPECT_NE(text.find("\nExecStart=\"/opt/my apps/parloxd\"\nRestart=on-failure\n"), std::string::npos);
    EXPECT_EQ(text.rfind("[Unit]\nDescription=parlox dictation daemon\n", 0), 0u);
    struct stat first {};
    ASSERT_EQ(::stat(path->c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0644u);
    ASSERT_TRUE(install_service_file(InitSystem::Systemd, "/usr/bin/parloxd", env));
    struct stat second {};
    ASSERT_EQ(::stat(path->c_str(), &second), 0);
    // A second install puts a new file in place of the old one, which the changed inode number
    // shows.
    EXPECT_NE(first.st_ino, second.st_ino);

    // With a newline in the path the install fails before the unit is touched: the file from the
    // second install is still there and holds nothing of the refused path.
    const auto refused = install_service_file(InitSystem::Systemd, "/opt/a\nExecStartPre=/bin/evil", env);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("cannot write the daemon's path"), std::string::npos);
    EXPECT_EQ(read_file(*path).find("evil"), std::string::npos);
}

TEST_F(Install, TheOpenRcScriptKeepsAHostilePathInert) {
    // The path holds a single quote and both forms of command substitution, all of which a shell
    // would act on if the script did not quote them.
    const std::string daemon = (dir / "it's $(touch pwned) `touch pwned`/parloxd").string();
    auto path = install_service_file(InitSystem::OpenRc, daemon, env);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / "config/rc/init.d/parlox");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The script is executed through its first line, so unlike the unit it needs the execute bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string text = read_file(*path);
    EXPECT_EQ(text.rfind("#!/sbin/openrc-run\n# parlox dictation daemon: OpenRC user service\n", 0), 0u);

    // The script parses, and its command line yields the path unchanged.
    ProcessOptions check{.argv = {"sh", "-n", path->string()}};
    auto parsed = run_process(check);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->success()) << parsed->err;
    // The search includes the newline before the word so that only a line starting with command=
    // matches; adding one then skips that newline.
    const auto start = text.find("\ncommand=") + 1;
    const std::string line = text.substr(start, text.find('\n', start) - start);
    // The shell runs the assignment from the script and prints the value without a newline, so the
    // output can be compared with the path exactly. It works in the temporary folder, where a
    // touch that did run would leave the file pwned checked for below.
    ProcessOptions eval{.argv = {"sh", "-c", line + "\nprintf %s \"$command\""}, .cwd = dir.path()};
    auto shown = run_process(eval);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->out, daemon);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
}  // namespace parlox::cli

namespace parlox::cli {
namespace {

// For systemd the printed word decides, trimmed; for OpenRC the exit status does, and the fake
// returns 0 only when its third argument is status.
TEST(ServiceQueries, ActiveOnlyWhenTheManagerSaysSo) {
    TempDir dir;
    service::ServiceHost host;
    host.systemctl = fake_program(dir, "systemctl", "echo ' active '; exit 3").string();
    host.rc_service = fake_program(dir, "rc-service", "[ \"$3\" = status ]").string();
    EXPECT_TRUE(service_is_active(InitSystem::Systemd, host));  // the status is not consulted
    EXPECT_TRUE(service_is_active(InitSystem::OpenRc, host));
    EXPECT_FALSE(service_is_active(InitSystem::None, host));
    // The word must match as a whole: "inactive" contains "active" but does not count. A tool that
    // cannot be started counts as not active as well.
    host.systemctl = fake_program(dir, "systemctl2", "echo inactive").string();
    host.rc_service = (dir / "missing").string();
    EXPECT_FALSE(service_is_active(InitSystem::Systemd, host));
    EXPECT_FALSE(service_is_active(InitSystem::OpenRc, host));
}

// which_path gives no path when nothing usable comes back. which_program then falls back to
// .local/bin in the home folder, except when the tool succeeds with an empty answer: that gives an
// empty program.
TEST(ServiceQueries, WhichPathAndItsFallBack) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string which;  // the fake's script; empty: no `which` at all
        std::optional<fs::path> path;
        std::string program;
    };
    const std::string fallback = "/home/u/.local/bin/parloxd";
    // The fake insists on the name as its one argument.
    const std::string args_checked = "[ \"$#\" = 1 ] && [ \"$1\" = parloxd ] || exit 9\n";
    const std::vector<Case> cases = {
        {"found", args_checked + "printf '  /opt/bin/parloxd \\n'", fs::path("/opt/bin/parloxd"), "/opt/bin/parloxd"},
        {"missing", args_checked + "echo 'parloxd not found' >&2; exit 1", std::nullopt, fallback},
        {"empty answer with status 0", args_checked + "exit 0", std::nullopt, ""},
        {"no which", "", std::nullopt, fallback},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service::ServiceHost host;
        host.env = parlox::testing::env_of({{"HOME", "/home/u"}});
        const std::string name = "which" + std::to_string(n++);
        // Each case gets a file name of its own. The one without a script names a file that was
        // never written, so starting it fails.
        host.which = c.which.empty() ? (dir / name).string() : fake_program(dir, name, c.which).string();
        EXPECT_EQ(which_path("parloxd", host), c.path);
        EXPECT_EQ(which_program("parloxd", host), c.program);
    }
    // The real `which` finds the shell.
    const auto sh = which_path("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute()) << *sh;
}

// The fake prints a usable path at once and then hangs, so the result shows that output from a run
// cut off at the limit is dropped. The lower bound is a little under two seconds to leave room for
// timer differences.
TEST(ServiceQueries, AWhichThatHangsAnswersNoneAfterTwoSeconds) {
    TempDir dir;
    service::ServiceHost host;
    host.which = fake_program(dir, "which", "echo /opt/bin/parloxd; exec sleep 60").string();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(which_path("parloxd", host), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));  // not the minute it would sleep
}

}  // namespace
}  // namespace parlox::cli

namespace parlox::cli {
namespace {

// The prefix characters are dropped, the first word is the program and the rest its arguments.
// Another key that merely begins the same, or a blank before the key, gives no result.
TEST(UnitExecCheck, ParsesTheExecStartLine) {
    EXPECT_EQ(parse_exec_start("ExecStart=-/usr/bin/parloxd --verbose"), (ExecStart{"/usr/bin/parloxd", "--verbose"}));
    EXPECT_EQ(parse_exec_start("ExecStart=@!:+/p"), (ExecStart{"/p", ""}));
    EXPECT_EQ(parse_exec_start("ExecStartPre=/p"), std::nullopt);
    EXPECT_EQ(parse_exec_start(" ExecStart=/p"), std::nullopt);
}

// Sets up the program the unit ought to start, a different file and a link to the right one. Each
// test then writes a unit and asks how its program compares with the expected daemon.
class UnitCheck : public ::testing::Test {
protected:
    TempDir dir;
    fs::path unit = dir / "parlox.service";
    fs::path daemon = dir / "bin/parloxd";
    void SetUp() override {
        fs::create_directories(dir / "bin");
        write_file(daemon, "#!/bin/sh\n");
        write_file(dir / "other", "#!/bin/sh\n");
        fs::create_symlink(daemon, dir / "link");
    }
    // Writes the line into a fresh unit and judges it with dir/bin as the only search folder,
    // where a program given without a path is looked up.
    UnitExecCheck check(const std::string& exec, std::optional<fs::path> home = std::nullopt,
                        InitSystem init = InitSystem::Systemd) {
        write_file(unit, "[Service]\nType=simple\n" + exec + "\n");
        return unit_exec_check(init, unit, daemon, home, {dir / "bin"});
    }
};

TEST_F(UnitCheck, JudgesWhatTheUnitStarts) {
    using K = UnitExecCheck::Kind;
    const std::string d = daemon.string();
    const std::string root = dir.path().string();
    // The file's existence comes first. An OpenRC script that exists is accepted unread, while a
    // systemd unit must be readable, so a folder in its place gives no verdict.
    EXPECT_EQ(unit_exec_check(InitSystem::Systemd, dir / "none", daemon, {}, {}).kind, K::NotInstalled);
    EXPECT_EQ(unit_exec_check(InitSystem::OpenRc, dir / "bin", daemon, {}, {}).kind, K::Fine);  // not read
    EXPECT_EQ(unit_exec_check(InitSystem::Systemd, dir / "bin", daemon, {}, {}).kind, K::CannotTell);  // a folder
    struct Case {
        const char* name;
        std::string exec;
        std::optional<fs::path> home;
        UnitExecCheck want;
    };
    // Programs are compared as files, so a link to the daemon is fine. Quoting in double quotes is
    // undone first: oth\\er in the unit is read as oth\er. %h is replaced when a home is known, so
    // %h/bin/parloxd becomes the daemon's path. Single quotes, a bare backslash and other
    // specifiers give no verdict instead of a guess.
    const std::vector<Case> cases = {
        {"the same program", "ExecStart=" + d + " --x", {}, {K::Fine, {}, {}}},
        {"a link to it", "ExecStart=-" + root + "/link", {}, {K::Fine, {}, {}}},
        {"another file", "ExecStart=" + root + "/other", {}, {K::RunsOther, root + "/other", d}},
        {"a missing program", "ExecStart=/nowhere/parloxd", {}, {K::RunsOther, "/nowhere/parloxd", d}},
        {"our quoting", "ExecStart=\"" + d + "\" --x", {}, {K::Fine, {}, {}}},
        {"our quoting of another", "ExecStart=\"" + root + "/oth\\\\er\"", {}, {K::RunsOther, root + "/oth\\er", d}},
        {"single quotes", "ExecStart='" + d + "'", {}, {K::CannotTell, {}, {}}},
        {"a backslash unquoted", "ExecStart=" + root + "/a\\x", {}, {K::CannotTell, {}, {}}},
        {"%h with a home", "ExecStart=%h/bin/parloxd", dir.path(), {K::Fine, {}, {}}},
        {"%h without a home", "ExecStart=%h/bin/parloxd", {}, {K::CannotTell, {}, {}}},
        {"%u", "ExecStart=/home/%u/parloxd", dir.path(), {K::CannotTell, {}, {}}},
        {"a relative program", "ExecStart=parloxd", {}, {K::Fine, {}, {}}},
        {"no ExecStart", "Restart=on-failure", {}, {K::CannotTell, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.exec, c.home), c.want);
    }
}

TEST_F(UnitCheck, TheUnitSetupWritesIsFineForAPathWithABlankAndAPercent) {
    const fs::path odd = dir / "my apps/100%/parloxd";
    fs::create_directories(odd.parent_path());
    write_file(odd, "#!/bin/sh\n");
    const EnvLookup env = parlox::testing::env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}});
    auto path = install_service_file(InitSystem::Systemd, odd, env);
    ASSERT_TRUE(path) << path.error();
    // The installer writes 100%% for the folder 100%, so the check has to undo the doubling to
    // find the same file.
    EXPECT_EQ(unit_exec_check(InitSystem::Systemd, *path, odd, {}, {}).kind, UnitExecCheck::Kind::Fine);
    // The unit's program is named as written, its "%" doubled.
    EXPECT_EQ(unit_exec_check(InitSystem::Systemd, *path, daemon, {}, {}),
              (UnitExecCheck{UnitExecCheck::Kind::RunsOther, (dir / "my apps/100%%/parloxd").string(), daemon.string()}));
}

TEST(UnitSearch, FoldersFallBackWhenSystemdPathFails) {
    TempDir dir;
    service::ServiceHost host;
    const std::vector<fs::path> usual = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"};
    host.systemd_path = (dir / "missing").string();
    EXPECT_EQ(service_search_folders(host), usual);
    // This fake does print a folder, but its exit status is 1, so the output is ignored and the
    // usual folders are used.
    host.systemd_path = fake_program(dir, "failing", "echo /x; exit 1").string();
    EXPECT_EQ(service_search_folders(host), usual);
    host.systemd_path = fake_program(dir, "blank", "echo '   '").string();
    EXPECT_EQ(service_search_folders(host), usual);
    // The answer is trimmed and split at the colons: " /a:/b " gives /a and /b. The fake prints it
    // only when asked for search-binaries-default.
    host.systemd_path = fake_program(dir, "good", "[ \"$1\" = search-binaries-default ] && echo ' /a:/b '").string();
    EXPECT_EQ(service_search_folders(host), (std::vector<fs::path>{"/a", "/b"}));

    // The whole judgement with a failing systemd-path: the unit names a
    // program in one of the usual folders, so it is judged, not refused.
    host.systemd_path = (dir / "missing").string();
    host.env = parlox::testing::env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}, {"HOME", dir.path().string()}});
    host.which = fake_program(dir, "which", "echo " + (dir / "parloxd").string()).string();
    write_file(dir / "parloxd", "#!/bin/sh\n");
    // The unit has not been written yet, so even with a daemon found by which the answer is that
    // nothing is installed.
    EXPECT_EQ(find_daemon_binary(InitSystem::Systemd, host).kind, UnitExecCheck::Kind::NotInstalled);
    EXPECT_EQ(find_daemon_binary(InitSystem::None, host).kind, UnitExecCheck::Kind::NotInstalled);
    fs::create_directories(dir / "config/systemd/user");
    write_file(dir / "config/systemd/user/parlox.service", "[Service]\nExecStart=sh\n");
    const UnitExecCheck judged = find_daemon_binary(InitSystem::Systemd, host);
    EXPECT_EQ(judged.kind, UnitExecCheck::Kind::RunsOther);
    // The program is reported as the unit names it, not as the path it was found at.
    EXPECT_EQ(judged.runs, "sh");
    EXPECT_EQ(judged.expected, (dir / "parloxd").string());
}

}  // namespace
}  // namespace parlox::cli
