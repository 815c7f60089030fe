/*
 * These tests check how the service code finds out which service manager is in charge and asks it
 * for a restart, with shell scripts standing in for systemctl and rc-service. A test puts the
 * scripts in its own temporary directory, and `host_in` builds a ServiceHost whose paths lead to
 * that same directory. Each script run adds a line to a log, which `calls` reads back, so a test
 * can compare both the outcome and the exact command lines in their order. File names tie this
 * together: the script, the path in the host and the log must all use the same program name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "service/service_manager.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::service;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using namespace std::chrono_literals;

namespace {

// A fake service-manager program: logs its arguments, then runs `body`.
std::string fake_program(const TempDir& dir, const std::string& name, const std::string& body) {
    // The name must be "systemctl" or "rc-service" for the paths set in `host_in` to find the
    // script.
    const auto path = dir / name;
    // `$*` joins the arguments with spaces, so each run gives one log line, such as "--user
    // is-enabled parlox.service". The log is opened for appending, which keeps several runs in
    // order. It is written before the body runs, so a body that exits, hangs or kills itself is
    // still logged.
    write_file(path, "#!/bin/sh\necho \"$*\" >> '" + (dir / (name + ".log")).string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

std::string calls(const TempDir& dir, const std::string& name) { return read_file(dir / (name + ".log")); }

// The paths are only set here, not created. A test writes just the files it needs, and a program
// left out stands for one that is not installed.
ServiceHost host_in(const TempDir& dir, std::map<std::string, std::string> env = {}) {
    ServiceHost h;
    h.run_root = dir / "run";
    h.cgroup_file = dir / "cgroup";
    h.systemctl = (dir / "systemctl").string();
    h.rc_service = (dir / "rc-service").string();
    h.query_timeout = 2s;
    h.restart_timeout = 2s;
    h.env = parlox::testing::env_of(std::move(env));
    return h;
}

}  // namespace

// The first row has both directories and expects systemd, so systemd takes precedence over OpenRC.
TEST(InitSystemDetection, MarkerDirectories) {
    struct Case {
        std::vector<std::string> dirs;
        InitSystem expected;
    };
    const Case cases[] = {
        {{"systemd/system", "openrc"}, InitSystem::Systemd},
        {{"openrc"}, InitSystem::OpenRc},
        {{"systemd"}, InitSystem::None},  // only systemd/system counts
        {{}, InitSystem::None},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& d : c.dirs) std::filesystem::create_directories(dir / "run" / d);
        EXPECT_EQ(detect_init_system(dir / "run"), c.expected);
    }
    // The marker must be a directory: a plain file with the name openrc does not count.
    TempDir dir;
    std::filesystem::create_directories(dir / "run");
    write_file(dir / "run" / "openrc", "a file, not a directory");
    EXPECT_EQ(detect_init_system(dir / "run"), InitSystem::None);
}

// A cgroup path ending in parlox.service means systemd. Otherwise the second value decides, and it
// must equal "parlox" exactly, so "Parlox" gives no manager. Trailing blanks and a carriage return
// are ignored, but "parlox.service.d" must not match, which rules out a plain substring search.
TEST(ServiceManagerOfProcess, CgroupThenRcSvcname) {
    struct Case {
        std::optional<std::string> cgroup, rc;
        std::optional<InitSystem> expected;
    };
    const Case cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/parlox.service\n", std::nullopt, InitSystem::Systemd},
        {"0::/user.slice/x/parlox.service  \r\n", std::nullopt, InitSystem::Systemd},
        {"0::/user.slice/x/parlox.service.d\n", std::nullopt, std::nullopt},
        {"0::/user.slice/session-2.scope\n", std::string("parlox"), InitSystem::OpenRc},
        {"0::/user.slice/session-2.scope\n", std::string("Parlox"), std::nullopt},
        {std::nullopt, std::string("parlox"), InitSystem::OpenRc},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(service_manager_of_process(c.cgroup, c.rc), c.expected);
}

TEST(ServiceIsEnabled, QueriesAndTheUnitFileListing) {
    {
        TempDir dir;
        fake_program(dir, "systemctl", "exit 0");
        EXPECT_TRUE(service_is_enabled(InitSystem::Systemd, host_in(dir)));
        // Comparing the whole log also proves that the unit file listing is not asked for once
        // is-enabled has succeeded.
        EXPECT_EQ(calls(dir, "systemctl"), "--user is-enabled parlox.service\n");
    }
    {
        // A linked unit: is-enabled fails, the listing still shows it.
        TempDir dir;
        // `$1` is --user, so the subcommand to branch on is `$2`.
        fake_program(dir, "systemctl",
                     "case \"$2\" in is-enabled) exit 1;; list-unit-files) echo 'parlox.service linked -'; exit 0;; esac");
        EXPECT_TRUE(service_is_enabled(InitSystem::Systemd, host_in(dir)));
    }
    {
        TempDir dir;
        // The listing exits with 0 even though it holds no unit, so its text has to be examined
        // and not just its status.
        fake_program(dir, "systemctl", "case \"$2\" in is-enabled) exit 1;; *) echo '0 unit files listed.'; exit 0;; esac");
        EXPECT_FALSE(service_is_enabled(InitSystem::Systemd, host_in(dir)));
    }
    {
        TempDir dir;
        fake_program(dir, "rc-service", "exit 0");
        EXPECT_TRUE(service_is_enabled(InitSystem::OpenRc, host_in(dir)));
        EXPECT_EQ(calls(dir, "rc-service"), "--user -e parlox\n");
    }
    // A program that cannot be started counts as "not enabled", and with InitSystem::None there is
    // no manager to ask.
    TempDir none;  // no programs at all
    EXPECT_FALSE(service_is_enabled(InitSystem::Systemd, host_in(none)));
    EXPECT_FALSE(service_is_enabled(InitSystem::None, host_in(none)));
}

TEST(ServiceCommand, HungManagerIsStoppedWithinTheLimit) {
    TempDir dir;
    // `exec` turns the shell itself into the sleep, so the process that is stopped at the limit is
    // the one that hangs, and no separate sleep outlives it.
    const auto prog = fake_program(dir, "systemctl", "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_service_command(prog, {"--user", "is-enabled", "parlox.service"}, 300ms);
    // The bound of 3s leaves a slow machine ample room over the 300ms limit, yet lies far below
    // the 30s of the sleep, so passing it proves that the command was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("is-enabled parlox.service` did not finish within"), std::string::npos)
        << r.error().text();
}

// The daemon's own restart hands the job to the manager (--no-block) and
// takes being stopped with its service for success; the user's restart waits
// for the whole restart, and only status 0 counts.
TEST(RestartOutcomes, TheDaemonsOwnAndTheUsers) {
    struct Case {
        InitSystem init;
        std::string restart_body;
        RestartOutcome own, user;
    };
    using O = RestartOutcome;
    // Each fake answers the enabled query with success, then runs the restart body.
    const std::string systemd = "case \"$2\" in is-enabled) exit 0;; restart) BODY;; esac";
    // For the query `--user -e parlox` the second argument is -e and the script exits with 0. For
    // `--user parlox restart` it is "parlox", which matches no branch, so control falls through to
    // the restart body.
    const std::string openrc = "case \"$2\" in -e) exit 0;; esac; BODY";
    // Termination by SIGTERM shows up in two forms: exit status 143, which is 128 + 15 as shells
    // report it, and a real death by signal from `kill -TERM $$`. Both count as success for the
    // daemon's own restart and as failure for the user's. SIGKILL gets no such allowance.
    const Case cases[] = {
        {InitSystem::Systemd, "sleep 0.2; exit 0", O::Restarted, O::Restarted},
        {InitSystem::Systemd, "exit 143", O::Restarted, O::Failed},  // stopped together with the service
        {InitSystem::Systemd, "kill -TERM $$", O::Restarted, O::Failed},
        {InitSystem::Systemd, "exit 1", O::Failed, O::Failed},
        {InitSystem::Systemd, "kill -KILL $$", O::Failed, O::Failed},
        {InitSystem::Systemd, "sleep 30", O::Failed, O::Failed},  // past the limit
        // OpenRC's restart is waited for as well: a failure is seen.
        {InitSystem::OpenRc, "sleep 0.2; exit 0", O::Restarted, O::Restarted},
        {InitSystem::OpenRc, "kill -TERM $$", O::Restarted, O::Failed},
        {InitSystem::OpenRc, "exit 1", O::Failed, O::Failed},
        {InitSystem::OpenRc, "sleep 30", O::Failed, O::Failed},
    };
    for (const auto& c : cases) {
        const bool by_systemd = c.init == InitSystem::Systemd;
        const std::string program = by_systemd ? "systemctl" : "rc-service";
        std::string body = by_systemd ? systemd : openrc;
        // Both templates contain the placeholder once. Without it `find` would return npos and
        // `replace` would throw.
        body.replace(body.find("BODY"), 4, c.restart_body);
        for (const bool own : {true, false}) {
            SCOPED_TRACE(program + (own ? " (own): " : " (user): ") + c.restart_body);
            // A new directory for each run starts with an empty log, which the exact comparison
            // below relies on.
            TempDir dir;
            fake_program(dir, program, body);
            auto host = host_in(dir);
            // One second is enough for the rows that sleep 0.2s and cuts off those that sleep 30s
            // without slowing the test much.
            host.restart_timeout = 1s;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(own ? restart_own_service(c.init, host) : restart_service(c.init, host), own ? c.own : c.user);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            const std::string query = by_systemd ? "--user is-enabled parlox.service\n" : "--user -e parlox\n";
            // Only systemd's command differs between the two callers, by --no-block. For OpenRC
            // both run the same line.
            const std::string restart = !by_systemd ? "--user parlox restart\n"
                                        : own       ? "--user restart --no-block parlox.service\n"
                                                    : "--user restart parlox.service\n";
            // One query and one restart, in that order, so a failed restart is not tried again.
            // The waitpid check below gets -1 only if the test process has no children at all: a
            // running one would give 0 and an unreaped one its pid.
            EXPECT_EQ(calls(dir, program), query + restart);
            // Waited for (or killed at the limit) and reaped: no child is left behind.
            EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        }
    }
    // Not installed: nothing but the queries runs.
    TempDir dir;
    // Failing every subcommand makes both queries say no, and the log then has to end without a
    // restart line.
    fake_program(dir, "systemctl", "exit 1");
    EXPECT_EQ(restart_service(InitSystem::Systemd, host_in(dir)), RestartOutcome::NotInstalled);
    EXPECT_EQ(calls(dir, "systemctl"), "--user is-enabled parlox.service\n--user list-unit-files parlox.service\n");
    TempDir none;
    EXPECT_EQ(restart_own_service(InitSystem::None, host_in(none)), RestartOutcome::NotInstalled);
    EXPECT_EQ(restart_service(InitSystem::None, host_in(none)), RestartOutcome::NotInstalled);
}

// The full path set in the host is shortened to the bare program name in the text. The OpenRC call
// passes no host and relies on the default.
TEST(RestartService, TheCommandAsTheUserWouldTypeIt) {
    ServiceHost host;
    host.systemctl = "/opt/fake/bin/systemctl";
    EXPECT_EQ(command_line_text(user_restart_command(InitSystem::Systemd, host)),
              "systemctl --user restart parlox.service");
    EXPECT_EQ(command_line_text(user_restart_command(InitSystem::OpenRc)), "rc-service --user parlox restart");
}

TEST(RestartViaServiceManager, Roads) {
    struct Case {
        std::string cgroup;
        std::map<std::string, std::string> env;
        // An empty body stands for "exit 1", filled in by the loop below, so that manager answers
        // every query with no.
        std::string systemctl_body, rc_body;
        bool fallback_called;
        std::vector<std::string> replies;
    };
    const std::string by_systemd = "0::/user.slice/user@0.service/app.slice/parlox.service\n";
    const std::string by_hand = "0::/user.slice/session-1.scope\n";
    // What started the process decides, not what is installed: in the third row systemctl says yes
    // to everything, but the session scope in the cgroup still leads to the fallback. Once a
    // manager is in charge and has the service, its failed restart is reported and the fallback
    // stays unused.
    const Case cases[] = {
        // Started by systemd: the restart is handed over and nothing is said.
        {by_systemd, {}, "exit 0", "exit 1", false, {}},
        {by_systemd, {}, "case \"$2\" in is-enabled) exit 0;; restart) exit 1;; esac", "", false,
         {"`SYSTEMCTL --user restart --no-block parlox.service` failed"}},
        // Started by hand on a systemd machine with the unit installed: own restart.
        {by_hand, {}, "exit 0", "", true, {"fallback text"}},
        // RC_SVCNAME set but the service is not installed: own restart.
        {by_hand, {{"RC_SVCNAME", "parlox"}}, "", "exit 1", true, {"fallback text"}},
        // Started by OpenRC: its restart is waited for, and a failing one is told.
        {by_hand, {{"RC_SVCNAME", "parlox"}}, "", "case \"$2\" in -e) exit 0;; *) exit 0;; esac", false, {}},
        {by_hand, {{"RC_SVCNAME", "parlox"}}, "", "case \"$2\" in -e) exit 0;; *) exit 1;; esac", false,
         {"`RC_SERVICE --user parlox restart` failed"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto systemctl = fake_program(dir, "systemctl", c.systemctl_body.empty() ? "exit 1" : c.systemctl_body);
        const auto rc_service = fake_program(dir, "rc-service", c.rc_body.empty() ? "exit 1" : c.rc_body);
        write_file(dir / "cgroup", c.cgroup);
        bool fallback_called = false;
        std::vector<std::string> replies;
        restart_via_service_manager(
            dir / "parlox.sock",
            [&] {
                fallback_called = true;
                return FallbackRestart{"fallback text", false};
            },
            [&](const std::string& t) {
                // The temporary directory differs from run to run, so the program paths are
                // replaced by fixed words before the replies are compared.
                std::string text = t;
                if (auto p = text.find(systemctl); p != std::string::npos) text.replace(p, systemctl.size(), "SYSTEMCTL");
                if (auto p = text.find(rc_service); p != std::string::npos) text.replace(p, rc_service.size(), "RC_SERVICE");
                replies.push_back(text);
            },
            host_in(dir, c.env), [](int) { ADD_FAILURE() << "no fallback here must stop the daemon"; });
        EXPECT_EQ(fallback_called, c.fallback_called) << c.systemctl_body;
        EXPECT_EQ(replies, c.replies) << c.systemctl_body;
    }
}

TEST(RestartViaServiceManager, FallbackThatMustStopRemovesTheSocketAndExits) {
    TempDir dir;
    write_file(dir / "cgroup", "0::/session.scope\n");
    write_file(dir / "parlox.sock", "");
    int exit_status = -1;
    std::vector<std::string> replies;
    restart_via_service_manager(
        dir / "parlox.sock", [] { return FallbackRestart{"could not restart parloxd (boom), so it stopped: start it again", true}; },
        [&](const std::string& t) { replies.push_back(t); }, host_in(dir), [&](int st) { exit_status = st; });
    EXPECT_EQ(exit_status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "parlox.sock"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "could not restart parloxd (boom), so it stopped: start it again");
}
