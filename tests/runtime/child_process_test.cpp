/*
 * Runs real programs through AsyncChild and checks their output, how they ended and that the child
 * is reaped. start spawns a program with both output streams piped, read_all drains a pipe to its
 * end, and wait or wait_for gives the status, which exit_status then keeps. Pipes and waits are
 * independent: a stream ends when its last writer closes it, a wait when the child itself exits. A
 * wait that runs out of time or is aborted, and a child object dropped while its process runs, end
 * in a kill.
 */
#include "runtime/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "runtime_test_support.hpp"
#include "support/child_process.hpp"

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

// Everything up to the end of the stream.
Task<Result<std::string>> read_all(ChildPipe& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        // read_some gives the number of bytes it put in buf, and 0 stands for the end of the
        // stream, so only the first *n bytes are appended.
        auto n = co_await pipe.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.append(buf, *n);
    }
}

using parlox::testing::process_alive;

// Both outputs are piped so that a test can read them. Input is piped only on request and is
// otherwise /dev/null, where a program that reads it finds the end at once.
Result<AsyncChild> start(Runtime& rt, std::vector<std::string> argv, bool pipe_stdin = false) {
    return AsyncChild::spawn(rt.executor(), ChildOptions{.argv = std::move(argv),
                                                         .pipe_stdin = pipe_stdin,
                                                         .pipe_stdout = true,
                                                         .pipe_stderr = true});
}

TEST(AsyncChild, OutputAndHowItEnded) {
    struct Case {
        std::string script;
        std::string out, err;
        // One of the two is set: the code for a normal exit, the signal when one ended the
        // process. The shell that sends TERM to itself therefore has no code.
        std::optional<int> code, signal;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, std::nullopt},
        {"printf 'no newline'", "no newline", "", 0, std::nullopt},
        {"kill -TERM $$", "", "", std::nullopt, SIGTERM},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = start(rt, {"sh", "-c", c.script});
        ASSERT_TRUE(child) << child.error().full_text();
        run_limited(rt, [&]() -> Task<void> {
            // One stream is read after the other, which works while the scripts write a few bytes:
            // a child that filled the stderr pipe here would block and never end its stdout.
            auto out = co_await read_all(child->stdout_pipe());
            auto err = co_await read_all(child->stderr_pipe());
            auto status = co_await child->wait();
            CO_ASSERT_TRUE(out && err && status);
            EXPECT_EQ(*out, c.out);
            EXPECT_EQ(*err, c.err);
            EXPECT_EQ(status->code, c.code);
            EXPECT_EQ(status->signal, c.signal);
        }());
        EXPECT_TRUE(child->exit_status().has_value());
    }
}

TEST(AsyncChild, StdinReachesCatAndItsEndClosesTheOutput) {
    Runtime rt;
    auto child = start(rt, {"cat"}, true);
    ASSERT_TRUE(child) << child.error().full_text();
    std::string big(300000, 'x');  // more than a pipe holds: the write waits for cat
    big.back() = 'y';
    run_limited(rt, [&]() -> Task<void> {
        // The reader has to run alongside the write. Without it cat would block on its full output
        // and stop reading its input, and write_all would never finish.
        auto reader = spawn_task(rt.executor(), "reader", read_all(child->stdout_pipe()));
        auto written = co_await child->stdin_pipe().write_all(big);
        EXPECT_TRUE(written.has_value());
        // cat ends only when it reads the end of its input; its exit then ends the output and lets
        // the reader finish.
        child->stdin_pipe().close();
        auto out = co_await reader.join();
        CO_ASSERT_TRUE(out && *out);
        EXPECT_EQ(**out, big);
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->success());
    }());
}

TEST(AsyncChild, WritingToAChildThatClosedItsInputIsAnError) {
    Runtime rt;
    auto child = start(rt, {"true"}, true);
    ASSERT_TRUE(child);
    run_limited(rt, [&]() -> Task<void> {
        // Waiting first makes sure the read end of the pipe is closed before the write starts, so
        // the outcome does not depend on timing.
        co_await child->wait();
        // Without SIGPIPE held back this would end the test process.
        auto written = co_await child->stdin_pipe().write_all(std::string(1 << 20, 'z'));
        CO_ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().os_error(), EPIPE);
        EXPECT_NE(written.error().full_text().find("the input of true"), std::string::npos);
    }());
}

TEST(AsyncChild, TheLimitKillsTheGroupWithItsGrandchild) {
    Runtime rt;
    // The grandchild holds stdout open and the child waits for it.
    auto child = start(rt, {"sh", "-c", "sleep 30 & echo $!; wait"});
    ASSERT_TRUE(child);
    run_limited(rt, [&]() -> Task<void> {
        char buf[64];
        auto n = co_await child->stdout_pipe().read_some(buf);
        CO_ASSERT_TRUE(n && *n > 0);
        // stoi reads the digits and stops at the newline that echo adds.
        const pid_t grandchild = std::stoi(std::string(buf, *n));
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await child->wait_for(200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(r.error().message(), "sh timed out after 200 ms and was killed");
        EXPECT_EQ(child->exit_status()->signal, SIGKILL);
        // The grandchild died too: its copy of stdout is closed.
        auto rest = co_await with_timeout(2s, read_all(child->stdout_pipe()));
        EXPECT_TRUE(rest.has_value());
        // Its descriptors close a moment before it is a zombie.
        EXPECT_TRUE(testing::eventually([&] { return !process_alive(grandchild); }));
    }());
}

TEST(AsyncChild, AGrandchildHoldingThePipesDoesNotDelayTheWait) {
    Runtime rt;
    auto child = start(rt, {"sh", "-c", "sleep 30 & echo $!"});
    ASSERT_TRUE(child);
    pid_t grandchild = -1;
    run_limited(rt, [&]() -> Task<void> {
        char buf[64];
        auto n = co_await child->stdout_pipe().read_some(buf);
        CO_ASSERT_TRUE(n && *n > 0);
        grandchild = std::stoi(std::string(buf, *n));
        // The shell exits right after echo while the sleep keeps both pipes open. A wait that also
        // needed the end of the streams would run into the 2 s limit.
        auto status = co_await child->wait_for(2s);
        EXPECT_TRUE(status && status->success());
    }());
    // The sleep outlives its parent, so the test ends it. The check matters: kill with -1 would
    // signal every process this user may signal, and with 0 the test's own process group.
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(AsyncChild, AbortingTheWaitOrDroppingTheChildKillsAndReapsIt) {
    Runtime rt;
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "drop");
        auto child = start(rt, {"sleep", "30"});
        ASSERT_TRUE(child);
        const pid_t pid = child->pid();
        if (abort) {
            run_limited(rt, [&]() -> Task<void> {
                auto waiter = spawn_task(rt.executor(), "waiter", child->wait());
                co_await sleep_for(20ms);
                waiter.abort();
                auto r = co_await waiter.join();
                EXPECT_FALSE(r.has_value());
            }());
            ASSERT_TRUE(child->exit_status());
            EXPECT_EQ(child->exit_status()->signal, SIGKILL);
        }
        // Assigning an error destroys the AsyncChild held in the result. In the drop case no wait
        // was ever started, so this alone has to kill and reap the process.
        child = fail("gone");
        // Reaped by us: nothing is left to wait for.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        // ECHILD means that no such child remains; waitpid would give 0 for one still running and
        // its pid for one left as a zombie.
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(AsyncChild, AMissingProgramFailsAtSpawnNamingIt) {
    Runtime rt;
    auto child = start(rt, {"parlox-no-such-program", "--flag"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), ErrorKind::NotFound);
    EXPECT_NE(child.error().full_text().find("parlox-no-such-program"), std::string::npos);
    auto bad_dir = AsyncChild::spawn(rt.executor(), ChildOptions{.argv = {"true"}, .cwd = "/no/such/dir"});
    ASSERT_FALSE(bad_dir);
    EXPECT_NE(bad_dir.error().full_text().find("true"), std::string::npos);
}

TEST(AsyncChild, StreamsNotPipedAreDevNull) {
    Runtime rt;
    auto child = AsyncChild::spawn(rt.executor(), ChildOptions{.argv = {"sh", "-c", "cat; echo done"}});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->stdout_pipe().is_open());
    run_limited(rt, [&]() -> Task<void> {
        char buf[8];
        // Reading a stream that was not piped is an error, not a count of 0, which would look like
        // a normal end.
        auto r = co_await child->stdout_pipe().read_some(buf);
        EXPECT_FALSE(r.has_value());
        auto status = co_await child->wait_for(2s);  // cat read /dev/null's end at once
        EXPECT_TRUE(status && status->success());
    }());
}

}  // namespace
}  // namespace parlox::runtime
