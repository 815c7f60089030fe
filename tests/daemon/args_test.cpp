/*
 * Checks the daemon's command line at two levels. A table first drives evaluate_daemon_args in
 * process and compares action, exit status and text. The built binary at PARLOXD_PATH then runs as
 * a child process, so that its streams, exit codes and log filter are seen as a shell would see
 * them. run_daemon collects a run that ends by itself, while the log filter test has to stop a
 * daemon that goes on serving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "build_paths.hpp"
#include "daemon/args.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using parlox::testing::ChildProcess;
using Action = daemon::ArgsOutcome::Action;

TEST(DaemonArgs, Table) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        int status;
        std::string text_contains;
    };
    // The first argument that is not known decides: {"stray", "--help"} is a usage error about
    // 'stray', not a help request.
    const Case cases[] = {
        {{}, Action::Run, 0, ""},
        {{"--version"}, Action::Version, 0, "parloxd 0"},
        {{"-V"}, Action::Version, 0, "parloxd "},
        {{"--help"}, Action::Help, 0, "parlox dictation daemon"},
        {{"-h"}, Action::Help, 0, "Usage: parloxd"},
        {{"stray"}, Action::UsageError, 2, "unexpected argument 'stray'"},
        {{"--foreground"}, Action::UsageError, 2, "'--foreground'"},
        {{"stray", "--help"}, Action::UsageError, 2, "'stray'"},
    };
    for (const auto& c : cases) {
        const auto out = daemon::evaluate_daemon_args(c.args);
        EXPECT_EQ(out.action, c.action);
        EXPECT_EQ(out.exit_status, c.status);
        // An empty text_contains is found at position 0 of any text, so the Run row leaves the
        // text open.
        EXPECT_NE(out.text.find(c.text_contains), std::string::npos) << out.text;
    }
}

namespace {

struct Run {
    int status;
    std::string out, err;
};

Run run_daemon(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), PARLOXD_PATH);
    ChildProcess p({.argv = args, .extra_env = env, .capture_stdout = true, .capture_stderr = true});
    Run r;
    r.out = p.read_all_stdout(std::chrono::seconds(10));
    r.err = p.read_all_stderr(std::chrono::seconds(10));
    // No status within the time gives -1, which WIFEXITED does not take for a normal exit, so the
    // callers' checks fail.
    r.status = p.wait(std::chrono::seconds(10)).value_or(-1);
    return r;
}

}  // namespace

TEST(DaemonProcess, VersionHelpAndUsageErrors) {
    const auto v = run_daemon({"--version"});
    EXPECT_TRUE(WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0);
    // rfind with start 0 can match at the very beginning alone, which makes it a prefix test.
    EXPECT_EQ(v.out.rfind("parloxd ", 0), 0u);
    EXPECT_EQ(v.err, "");

    const auto bad = run_daemon({"stray"}, {"PARLOX_LOG=trace"});
    EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 2);
    EXPECT_EQ(bad.out, "");  // not even a log line
    EXPECT_NE(bad.err.find("stray"), std::string::npos);
}

TEST(DaemonProcess, LogFilterFromTheEnvironment) {
    struct Case {
        std::vector<std::string> env;
        bool debug_shown;
        bool colored;
    };
    // An unusable filter must not keep the daemon from starting, and an empty NO_COLOR leaves the
    // colours on.
    const Case cases[] = {
        {{"PARLOX_LOG=debug", "NO_COLOR=1"}, true, false},
        {{"PARLOX_LOG=no-such-level=loud", "NO_COLOR=1"}, false, false},
        {{"PARLOX_LOG=", "NO_COLOR="}, false, true},
    };
    for (const auto& c : cases) {
        parlox::testing::TempDir dir;
        std::vector<std::string> env = c.env;
        for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
            env.push_back(std::string(var) + "=" + dir.path().string());
        }
        ChildProcess p({.argv = {PARLOXD_PATH}, .extra_env = env, .capture_stdout = true});
        std::string seen;
        while (auto line = p.read_line(std::chrono::seconds(10))) {
            seen += *line + "\n";
            if (line->find("listening on") != std::string::npos) break;
        }
        p.signal(SIGTERM);
        // Lines logged while stopping count too.
        seen += p.read_all_stdout(std::chrono::seconds(5));
        p.stop();
        EXPECT_NE(seen.find("parloxd v0.2.3 starting"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("DEBUG") != std::string::npos, c.debug_shown) << seen;
        EXPECT_EQ(seen.find("\x1b[") != std::string::npos, c.colored) << seen;
    }
}
