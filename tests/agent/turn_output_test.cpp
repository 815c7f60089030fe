// The waiter against real sh children: lines within their limits, the
// stderr tail, and how long it waits around the child's exit.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/process/output.hpp"
#include "agent_printers.hpp"
#include "runtime/child_process.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps every line the waiter hands over; says nothing about them.
class RecordingHarness final : public ProcessHarness {
public:
    // This name appears in the log lines the tests expect.
    std::string_view harness_display_name() const override { return "Codex"; }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent&, const AgentSession&,
                                                               std::string_view) const override {
        // The tests start sh themselves, so an empty command is enough to satisfy the interface.
        return TurnCommand{};
    }
    bool is_inherited_env_var(std::string_view) const override { return false; }
    // Returns no events, so the tally never gets a message and the tests see the raw lines alone.
    std::vector<ProcessEvent> parse_output_line(std::string_view line) const override {
        std::lock_guard lk(mutex_);
        lines_.emplace_back(line);
        return {};
    }
    std::optional<std::string> diagnose_stderr(std::string_view, const std::vector<std::string>&) const override {
        return std::nullopt;
    }
    // Copies under the lock, so a test can poll it while the waiter is still adding lines.
    std::vector<std::string> lines() const {
        std::lock_guard lk(mutex_);
        return lines_;
    }

private:
    // Mutable, because parse_output_line is const in the interface and still has to record.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> lines_;
};

TEST(AgentTurnOutput, OverLongStdoutLinesAreSkippedAndToldOnce) {
    LogCapture log("info");
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();
    auto run = run_fixture(rt, harness, "long_stdout.sh", {}, sink);

    // A line keeps its line feed, so the missing one on the last line shows that the output ended
    // without it.
    EXPECT_EQ(harness.lines(), (std::vector<std::string>{"{\"n\":1}\n", "{\"n\":2}"}))
        << "long lines are never parsed; the one after is read; the last one has no line feed";
    // Two lines parsed and two skipped make four.
    EXPECT_EQ(run.exit.stdout_lines, 4u) << "skipped lines count";
    EXPECT_TRUE(run.exit.tally.line_skipped);
    // Two lines were skipped but the warning appears once.
    EXPECT_EQ(log.count("agent 'coder': Codex printed a line longer than 1024 KiB; skipped (said once per turn)"),
              1u)
        << log.joined_messages();
    EXPECT_EQ(log.count(" WARN "), 1u) << log.joined_messages();
    EXPECT_TRUE(exit_succeeded(run.exit.exit));
}

TEST(AgentTurnOutput, TheStderrTailKeepsTheLastFortyLinesAndTheStartOfLongOnes) {
    LogCapture log("info");
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();

    auto one = run_fixture(rt, harness, "stderr_lines.sh", {"0"}, sink);
    ASSERT_EQ(one.exit.stderr_tail.size(), 1u);
    // 8 KiB is 8192 bytes; the rest of the line is dropped, but the line itself stays in the tail.
    EXPECT_EQ(one.exit.stderr_tail[0], std::string(8192, 'e'));
    EXPECT_EQ(log.count("agent 'coder': Codex printed a stderr line longer than 8 KiB; only its start is kept (said "
                        "once per turn)"),
              1u)
        << log.joined_messages();

    auto many = run_fixture(rt, harness, "stderr_lines.sh", {"100"}, sink);
    std::vector<std::string> expected;
    for (int i = 61; i <= 100; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(many.exit.stderr_tail, expected);
    // The log covers both runs. The second also printed an over-long line, which was pushed out of
    // its tail by the later ones.
    EXPECT_EQ(log.count("longer than 8 KiB"), 2u) << "said once per run: the second run says it again";
}

TEST(AgentTurnOutput, LinesAtTheLimit) {
    runtime::Runtime rt;
    struct Case {
        std::string script;
        std::vector<BoundedLine> lines;
    };
    // The limit is 16 bytes and the line feed counts: 15 letters and "\n" just fit, while 16
    // letters and "\n" are cut and lose the line feed. The rest of a cut line is thrown away, so
    // "ok\n" follows intact and 40 letters give one cut line, not three.
    const std::vector<Case> cases = {
        {"head -c 16 /dev/zero | tr '\\0' a; echo; echo ok",
         {{std::string(16, 'a'), true}, {"ok\n", false}}},
        {"head -c 15 /dev/zero | tr '\\0' a; echo; printf 'tail'",
         {{std::string(15, 'a') + "\n", false}, {"tail", false}}},
        {"head -c 40 /dev/zero | tr '\\0' a", {{std::string(16, 'a'), true}}},
        {"printf '\\n\\n'", {{"\n", false}, {"\n", false}}},
        {"true", {}},
    };
    for (const auto& c : cases) {
        // The closure has a name because the coroutine reaches its captures through it; it has to
        // live until block_on returns.
        auto body = [&]() -> runtime::Task<std::vector<BoundedLine>> {
            auto child = start_sh(rt.executor(), {"-c", c.script});
            BoundedLineReader reader(std::move(child.stdout_pipe()), 16);
            std::vector<BoundedLine> lines;
            for (;;) {
                auto next = reader.read_bounded_line();
                auto line = co_await std::move(next);
                if (!line) break;
                lines.push_back(std::move(*line));
            }
            auto again = reader.read_bounded_line();
            auto after_end = co_await std::move(again);
            EXPECT_FALSE(after_end.has_value()) << "the end stays the end";
            auto waited = child.wait();
            (void)co_await std::move(waited);
            co_return lines;
        };
        auto got = rt.block_on(runtime::with_timeout(30s, body()));
        ASSERT_TRUE(got.has_value()) << c.script;
        // Stops here when the counts differ, as the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(got->size(), c.lines.size()) << c.script;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ((*got)[i].bytes, c.lines[i].bytes) << c.script << " line " << i;
            EXPECT_EQ((*got)[i].cut, c.lines[i].cut) << c.script << " line " << i;
        }
    }
}

TEST(AgentTurnOutput, AGrandchildHoldingThePipesEndsTheWaitTwoSecondsAfterTheExit) {
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();
    auto run = run_fixture(rt, harness, "grandchild.sh", {}, sink);
    EXPECT_TRUE(exit_succeeded(run.exit.exit));
    EXPECT_EQ(harness.lines(), std::vector<std::string>{"{\"n\":1}\n"}) << "what came before the exit is read";
    // A process started by the script still holds the pipes, so they do not end with the child.
    // The waiter has to allow the full grace period for late output, and then stop without waiting
    // for the pipes to close.
    EXPECT_GE(run.took, kOutputAfterExit);
    EXPECT_LT(run.took, 20s);
}

TEST(AgentTurnOutput, PipesClosedEarlyLeaveOnlyTheExitToWaitFor) {
    runtime::Runtime rt;
    parlox::testing::TempDir tmp;
    const auto marker = tmp / "pipes-closed";
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();

    auto body = [&]() -> runtime::Task<void> {
        const auto ex = rt.executor();
        // The script gets the marker's path and a piped stdin; closing that pipe later is what
        // lets it exit.
        auto child = start_sh(ex, {fixture_path("close_early.sh").string(), marker.string()}, true);
        auto waiter = runtime::spawn_task(ex, "waiter", wait_turn_process(wait_for_child(ex, child, harness, sink)));
        // The limit turns a marker that never appears into a failed check instead of an endless
        // loop.
        const auto deadline = Clock::now() + 20s;
        while (!std::filesystem::exists(marker) && Clock::now() < deadline) {
            auto pause = runtime::sleep_for(10ms);
            co_await std::move(pause);
        }
        EXPECT_TRUE(std::filesystem::exists(marker));
        // Gives the waiter time to notice that both pipes have closed; checked at once, it might
        // be unfinished only because it had not yet run.
        auto settle = runtime::sleep_for(300ms);
        co_await std::move(settle);
        EXPECT_FALSE(waiter.is_finished()) << "closed pipes alone do not end the wait";

        const auto exit_asked = Clock::now();
        child.stdin_pipe().close();
        auto joined = waiter.join();
        auto result = co_await std::move(joined);
        // The script has closed its pipes, so nothing is left to read and the exit alone must end
        // the wait.
        EXPECT_LT(Clock::now() - exit_asked, kOutputAfterExit) << "no grace period once the pipes are closed";
        EXPECT_TRUE(result.has_value());
        // An ASSERT would expand to a plain return, which a coroutine cannot contain, so the value
        // is guarded by hand.
        if (result) {
            EXPECT_TRUE(exit_succeeded(result->exit)) << exit_text(result->exit);
        }
    };
    auto done = rt.block_on(runtime::with_timeout(60s, body()));
    EXPECT_TRUE(done.has_value());
}

TEST(AgentTurnOutput, DebugLinesShowTheFirstThreeHundredCharacters) {
    LogCapture log("debug");
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();
    run_fixture(rt, harness, "wide_line.sh", {}, sink);
    EXPECT_EQ(log.count("DEBUG parloxd::agent: agent 'coder': " + std::string(300, 'w') + "..."), 1u)
        << log.joined_messages();
    EXPECT_EQ(harness.lines(), std::vector<std::string>{std::string(500, 'w') + "\n"}) << "the parser gets it whole";

    EXPECT_EQ(line_for_log("  short  \n"), "short");
    EXPECT_EQ(line_for_log("bad \xff byte"), "bad \xef\xbf\xbd byte");
    std::string wide;
    // Each of the 301 characters takes two bytes, 602 in all. The first 300 characters are kept,
    // which is 600 bytes, and a cut at 300 bytes would have left only 150.
    for (int i = 0; i < 301; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(line_for_log(wide), wide.substr(0, 600) + "...") << "characters, not bytes";
}

TEST(AgentTurnOutput, BadBytesReachTheParserAsReplacementCharacters) {
    LogCapture log("debug");
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();
    auto body = [&]() -> runtime::Task<TurnExit> {
        const auto ex = rt.executor();
        // Prints an invalid byte on both streams, on stderr inside colour escapes.
        auto child = start_sh(ex, {"-c", "printf 'a\\377b\\n'; printf '\\033[31mred\\377\\033[0m\\n' >&2"});
        auto waited = wait_turn_process(wait_for_child(ex, child, harness, sink));
        TurnExit exit = co_await std::move(waited);
        co_return exit;
    };
    auto exit = rt.block_on(runtime::with_timeout(30s, body()));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(harness.lines(), std::vector<std::string>{"a\xef\xbf\xbd" "b\n"});
    // Lines in the stderr tail lose their line feed, unlike the stdout lines given to the parser.
    EXPECT_EQ(exit->stderr_tail, std::vector<std::string>{"\x1b[31mred\xef\xbf\xbd\x1b[0m"})
        << "the tail keeps the escapes; the diagnosis cleans them";
    // In the log the escapes are gone, while the replacement character stays.
    EXPECT_TRUE(log.contains("agent 'coder': stderr: red\xef\xbf\xbd")) << log.joined_messages();
}

TEST(AgentTurnOutput, DroppingTheWaiterStopsTheReadersAndKillsNothingItDoesNotOwn) {
    runtime::Runtime rt;
    RecordingHarness harness;
    auto [sink, events] = new_turn_sink();
    auto body = [&]() -> runtime::Task<void> {
        const auto ex = rt.executor();
        // With exec the sleep takes the place of the shell, so killing the child later ends the
        // sleep itself and leaves no process behind.
        auto child = start_sh(ex, {"-c", "echo '{}'; exec sleep 30"});
        // The exit this waiter gets never comes: only the pipes can move it.
        auto [never_tx, never_rx] = runtime::make_oneshot<int>();
        // The receiver is a parameter and not a capture: the unnamed closure is gone after this
        // statement, while a parameter is moved into the coroutine's frame. The sending half stays
        // open in the body, so recv does not end early.
        auto exit = [](runtime::OneShotReceiver<int> rx) -> runtime::Task<ExitResult> {
            auto got = rx.recv();
            (void)co_await std::move(got);
            co_return fail("no exit");
        }(std::move(never_rx));
        auto waiter = runtime::spawn_task(
            ex, "waiter", wait_turn_process(wait_for_child(ex, child, harness, sink, {}, std::move(exit))));
        const auto deadline = Clock::now() + 20s;
        // Waits until the first line has been read, so the abort meets a waiter whose readers are
        // running.
        while (harness.lines().empty() && Clock::now() < deadline) {
            auto pause = runtime::sleep_for(10ms);
            co_await std::move(pause);
        }
        waiter.abort();
        auto joined = waiter.join();
        auto result = co_await std::move(joined);
        EXPECT_FALSE(result.has_value()) << "aborted";
        // No exit status yet means that aborting the waiter did not end the child.
        EXPECT_FALSE(child.exit_status().has_value()) << "the child is its owner's to stop";
        // The test owns the child, so it must kill and reap it here; otherwise the sleep would go
        // on for up to 30 seconds.
        child.kill();
        auto reaped = child.wait();
        (void)co_await std::move(reaped);
    };
    auto done = rt.block_on(runtime::with_timeout(30s, body()));
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(harness.lines(), std::vector<std::string>{"{}\n"});
}

}  // namespace
