#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

using namespace parlox;
using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndTellsExitFromSignal) {
    auto r = run_process({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->signal);
    EXPECT_EQ(r->describe(), "exit status 3");

    auto s = run_process({.argv = {"sh", "-c", "kill -TERM $$"}});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->exit_code);
    EXPECT_EQ(s->signal, SIGTERM);
    EXPECT_FALSE(s->success());
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
    auto r = run_process({.argv = {"echo", "$(id) `id` ; rm -rf x | y"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "$(id) `id` ; rm -rf x | y\n");
}

TEST(RunProcess, StdinIsDevNullOrTheGivenBytes) {
    auto none = run_process({.argv = {"cat"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->out, "");
    EXPECT_TRUE(none->success());

    const std::string big(300000, 'x');  // larger than a pipe buffer
    auto fed = run_process({.argv = {"cat"}, .stdin_data = big});
    ASSERT_TRUE(fed);
    EXPECT_EQ(fed->out.size(), big.size());

    // A child that ignores its input must not hang or kill us with SIGPIPE.
    auto ignored = run_process({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'y')});
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->success());
}

TEST(RunProcess, TimeLimitKillsAndReapsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sleep", "30"}, .timeout = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->describe(), "timed out");
    EXPECT_LT(took, 3s);
    // Reaped: no child of ours is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunProcess, GrandchildHoldingThePipeIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo started"}, .timeout = 500ms});
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, OutputIsCapped) {
    auto r = run_process({.argv = {"head", "-c", "100000", "/dev/zero"}, .output_cap = 1000});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->out_truncated);
    EXPECT_TRUE(r->success());
}

TEST(RunProcess, MissingProgramIsAnErrorNamingIt) {
    auto r = run_process({.argv = {"parlox-no-such-program"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find("parlox-no-such-program"), std::string::npos);

    auto cwd = run_process({.argv = {"true"}, .cwd = std::filesystem::path("/no/such/dir")});
    ASSERT_FALSE(cwd);
}

TEST(RunProcess, ChildInheritsNoStrayDescriptors) {
    auto r = run_process({.argv = {"ls", "/proc/self/fd"}});
    ASSERT_TRUE(r);
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(RunProcess, EnvironmentAndWorkingDirectory) {
    auto r = run_process({.argv = {"sh", "-c", "echo \"$PARLOX_X\"; pwd"}, .env = std::vector<std::string>{"PARLOX_X=1"},
                          .cwd = std::filesystem::path("/")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "1\n/\n");
}

namespace {

using parlox::testing::process_alive;

pid_t pid_in(const std::filesystem::path& file) {
    pid_t pid = -1;
    parlox::testing::eventually([&] {
        if (!std::filesystem::exists(file)) return false;
        const std::string text = parlox::testing::read_file(file);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stoi(text);
        return true;
    });
    return pid;
}

}  // namespace

// Like wl-copy: the program takes its input, leaves a server behind that keeps
// the group's stderr open, and exits. Capturing would wait out the limit and
// kill that server with the group.
TEST(RunProcess, DiscardModeEndsWithTheChildAndLeavesItsBackgroundAlone) {
    parlox::testing::TempDir dir;
    const std::string script =
        "cat > \"$1/input\"; sleep 30 <&- >&- & echo $! > \"$1/server\"; exit 4";
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sh", "-c", script, "sh", dir.path().string()},
                          .stdin_data = std::string("text\n"),
                          .timeout = 10s,
                          .output = OutputMode::Discard});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_FALSE(r->stdin_incomplete);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(parlox::testing::read_file(dir / "input"), "text\n");
    const pid_t server = pid_in(dir / "server");
    ASSERT_GT(server, 0);
    EXPECT_TRUE(process_alive(server));
    ::kill(server, SIGKILL);
}

// wl-copy again, keeping what it said: the child's own standard error comes
// back once it exits, and the server it left writes on without a reader and
// lives.
TEST(RunProcess, KeepingErrorsEndsWithTheChildAndGivesItsWords) {
    parlox::testing::TempDir dir;
    const std::string script =
        "echo 'cannot hold the selection' >&2; "
        "(while [ ! -e \"$1/go\" ]; do sleep 0.02; done; echo late >&2; : > \"$1/wrote\"; exec sleep 30) <&- >&- & "
        "echo $! > \"$1/server\"; exit 1";
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sh", "-c", script, "sh", dir.path().string()},
                          .timeout = 10s,
                          .output = OutputMode::DiscardKeepingErrors});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, "cannot hold the selection\n");
    EXPECT_EQ(r->out, "");
    const pid_t server = pid_in(dir / "server");
    ASSERT_GT(server, 0);
    parlox::testing::write_file(dir / "go", "");
    EXPECT_TRUE(parlox::testing::eventually([&] { return std::filesystem::exists(dir / "wrote"); }));
    EXPECT_TRUE(process_alive(server));
    ::kill(server, SIGKILL);

    // Past the cap only the start is kept.
    auto loud = run_process({.argv = {"sh", "-c", "printf '%s' 0123456789 >&2"},
                             .output_cap = 4,
                             .output = OutputMode::DiscardKeepingErrors});
    ASSERT_TRUE(loud);
    EXPECT_EQ(loud->err, "0123");
    EXPECT_TRUE(loud->err_truncated);
}

TEST(RunProcess, DiscardModeKillsTheGroupOnlyWhenTheChildOverran) {
    parlox::testing::TempDir dir;
    const std::string script = "sleep 30 <&- >&- & echo $! > \"$1/server\"; sleep 30";
    auto r = run_process({.argv = {"sh", "-c", script, "sh", dir.path().string()},
                          .timeout = 300ms,
                          .output = OutputMode::Discard});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    const pid_t server = pid_in(dir / "server");
    ASSERT_GT(server, 0);
    EXPECT_TRUE(parlox::testing::eventually([&] { return !process_alive(server); }));
}

TEST(RunProcess, ReportsInputTheChildDidNotTake) {
    for (const auto mode : {OutputMode::Capture, OutputMode::Discard}) {
        auto r = run_process({.argv = {"true"}, .stdin_data = std::string(1 << 20, 'y'), .output = mode});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->stdin_incomplete);
    }
}

TEST(SpawnProcess, LeadsItsOwnGroupWithOnlyTheAskedPipes) {
    auto sp = spawn_process({.argv = {"sh", "-c", "read line; echo \"got $line\"; sleep 5"}, .pipe_stdin = true,
                             .pipe_stdout = true});
    ASSERT_TRUE(sp) << sp.error().full_text();
    EXPECT_EQ(::getpgid(sp->pid), sp->pid);  // a group kill reaches it and its children only
    EXPECT_FALSE(sp->stderr_fd);             // /dev/null
    for (int fd : {sp->stdin_fd.get(), sp->stdout_fd.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(sp->stdin_fd.get(), "x\n", 2), 2);
    char buf[16] = {};
    ASSERT_GT(::read(sp->stdout_fd.get(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "got x\n");
    ::kill(-sp->pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(sp->pid, &st, 0), sp->pid);
    EXPECT_EQ(ExitStatus::from_wait_status(st).describe(), "signal 9");
}

namespace {

// Waits for a child of ours with a limit; false when it did not end in time
// (it is then killed).
bool reap_within(pid_t pid, int& status) {
    if (parlox::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

bool wait_for_file(const std::filesystem::path& path) {
    return parlox::testing::eventually([&] { return std::filesystem::exists(path); });
}

pid_t g_spawner = 0;

}  // namespace

TEST(SpawnProcess, AChildWithTheParentDeathSignalGetsItWhenItsSpawnerDies) {
    parlox::testing::TempDir dir;
    const auto got = dir / "got";
    const auto ready = dir / "ready";
    const pid_t spawner = ::fork();
    ASSERT_GE(spawner, 0);
    if (spawner == 0) {
        auto sp = spawn_process({.argv = {"sh", "-c",
                                          "trap 'echo INT > \"$1\"; exit 0' INT; : > \"$2\"; "
                                          "while :; do sleep 0.05; done",
                                          "sh", got.string(), ready.string()},
                                 .parent_death_signal = SIGINT});
        // Gone only once the child's trap is set, so the signal finds it.
        ::_exit(sp && wait_for_file(ready) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(reap_within(spawner, status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the spawner could not start its child";
    // The shell creates the file before it writes the line: wait for the line.
    EXPECT_TRUE(parlox::testing::eventually([&] { return parlox::testing::read_file(got) == "INT\n"; }))
        << "the child never got SIGINT";
}

TEST(SpawnProcess, AChildWhoseSpawnerIsGoneBeforeItArmsTheSignalNeverRunsTheProgram) {
    parlox::testing::TempDir dir;
    const auto ran = dir / "ran";
    // A keeper process adopts the orphan so that its end can be read; the
    // spawner's fork handlers end the spawner right after the fork and hold
    // the child until it has been adopted.
    const pid_t keeper = ::fork();
    ASSERT_GE(keeper, 0);
    if (keeper == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t spawner = ::fork();
        if (spawner == 0) {
            g_spawner = ::getpid();
            ::pthread_atfork(nullptr, [] { ::_exit(0); },
                             [] {
                                 for (int i = 0; i < 5000 && ::getppid() == g_spawner; ++i) ::usleep(1000);
                             });
            (void)spawn_process({.argv = {"sh", "-c", ": > \"$1\"", "sh", ran.string()}, .parent_death_signal = SIGINT});
            ::_exit(3);
        }
        int st = 0;
        if (!reap_within(spawner, st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ::_exit(10);
        const pid_t orphan = ::wait(&st);  // the adopted child
        if (orphan <= 0) ::_exit(11);
        ::_exit(WIFEXITED(st) && WEXITSTATUS(st) == 127 ? 0 : 12);
    }
    int status = 0;
    ASSERT_TRUE(reap_within(keeper, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the spawner did not end, 11: nothing adopted, 12: the child ran";
    EXPECT_FALSE(std::filesystem::exists(ran));
}
