/*
 * Checks how the daemon replaces itself with a fresh copy of its program: finding the path to run,
 * then shutting down and executing it under the same pid. The failure cases call restart_daemon in
 * the test process, where it returns a failure whose stopped flag tells whether the shutdown
 * callback had already run. The success case needs a forked child, because a restart that works
 * does not return. A plain file plays the socket, so its move to a ".restart" name and back can be
 * seen on disk.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/self_restart.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::daemon;
using parlox::testing::TempDir;
using parlox::testing::write_file;

TEST(SelfRestart, ProgramPathDropsTheDeletedMarker) {
    TempDir dir;
    write_file(dir / "parloxd", "");
    // Linux adds " (deleted)" to the target of /proc/self/exe once the running file is unlinked,
    // as when an upgrade replaces it. The link here dangles, but the path without the suffix
    // exists and is the one to run.
    std::filesystem::create_symlink((dir / "parloxd").string() + " (deleted)", dir / "exe");
    EXPECT_EQ(restart_program_path(dir / "exe"), dir / "parloxd");

    // The replaced file is gone too: fall back to the link itself.
    std::filesystem::create_symlink((dir / "gone").string() + " (deleted)", dir / "exe2");
    EXPECT_EQ(restart_program_path(dir / "exe2"), dir / "exe2");
    // Not a link at all.
    EXPECT_EQ(restart_program_path(dir / "nothing"), dir / "nothing");
    // Without an argument the path comes from the running process, here the test binary itself.
    EXPECT_EQ(restart_program_path(), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(SelfRestart, UnreadableProgramChangesNothing) {
    TempDir dir;
    write_file(dir / "parlox.sock", "");
    bool shut_down = false;
    // The program is checked before anything is stopped, so the callback does not run and the
    // socket keeps its name.
    const auto failure = restart_daemon(dir / "parlox.sock", [&] { shut_down = true; }, dir / "missing-exe");
    EXPECT_FALSE(failure.stopped);
    // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
    // error text follows and is left open.
    EXPECT_EQ(failure.message.rfind("could not restart parloxd: " + (dir / "missing-exe").string() + ": ", 0), 0u)
        << failure.message;
    EXPECT_FALSE(shut_down);
    EXPECT_TRUE(std::filesystem::exists(dir / "parlox.sock"));
}

TEST(SelfRestart, FailedExecPutsTheSocketBack) {
    TempDir dir;
    write_file(dir / "parlox.sock", "");
    write_file(dir / "not-a-program", "just text");  // exists but cannot be executed
    bool shut_down = false;
    // This file passes the early check, so the failure comes at the exec, after the shutdown
    // callback has run. That is why stopped is true and the message asks for a manual start.
    const auto failure = restart_daemon(dir / "parlox.sock", [&] { shut_down = true; }, dir / "not-a-program");
    EXPECT_TRUE(failure.stopped);
    EXPECT_TRUE(shut_down);
    EXPECT_EQ(failure.message.rfind("could not restart parloxd (", 0), 0u);
    EXPECT_NE(failure.message.find("), so it stopped: start it again"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "parlox.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "parlox.sock.restart"));
}

TEST(SelfRestart, ReplacesTheProcessKeepingItsPid) {
    TempDir dir;
    write_file(dir / "parlox.sock", "");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        // The "daemon" here is sh; its restart prints its pid and argv[0].
        const char* argv[] = {"sh", "-c", "echo $$ $0", nullptr};
        // The count of 3 leaves out the closing null pointer. With no argument after the script,
        // sh sets $0 to its own argv[0], so the output shows whether the remembered "sh" was
        // passed on instead of "/bin/sh".
        remember_command_line(3, const_cast<char**>(argv));
        // Returns only on failure, in which case the child exits with 9 and the status check below
        // fails.
        restart_daemon(dir / "parlox.sock", {}, "/bin/sh");
        ::_exit(9);
    }
    ::close(fds[1]);
    // The read loop ends when the child's copies of the write end close at its exit; the parent
    // has closed its own, which would otherwise keep the pipe open for good.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The shell prints its own pid, so a match with the one from fork shows the process was
    // replaced in place and no new one was started.
    EXPECT_EQ(out, std::to_string(pid) + " sh\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "parlox.sock.restart"));  // the new daemon removes it once listening
}
