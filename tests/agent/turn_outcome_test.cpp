// What a turn child said, made into the turn's outcome: the tally's events
// in order, and each harness's fixture stream through the waiter to
// finish_turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/codex.hpp"
#include "agent/copilot.hpp"
#include "agent/opencode.hpp"
#include "agent/process/outcome.hpp"
#include "agent_printers.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using parlox::testing::env_of;
using parlox::testing::LogCapture;

namespace {

using PE = ProcessEvent;
using TE = TurnEvent;

// The thread id expected from the Codex fixture's stream; a turn that already starts with it gets
// no Session event.
constexpr const char* kThread = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";

// The tally after a stream of events, with what it sent to the sink on the way.
struct Applied {
    TurnTally tally;
    std::vector<TurnEvent> events;
};

// Feeds the stream to a new tally that starts from the session `effective`, then drains the sink.
// No child or waiter takes part, so the result depends on the order of the events alone.
Applied apply_all(const AgentSession& effective, const std::vector<ProcessEvent>& stream) {
    auto [sink, rx] = new_turn_sink();
    TurnTally tally(effective);
    for (const auto& e : stream) tally.apply(e, sink);
    return Applied{std::move(tally), drain(rx)};
}

TEST(AgentTurnTally, EventsAndTheReply) {
    struct Case {
        std::string name;
        AgentSession effective;
        std::vector<ProcessEvent> stream;
        std::vector<TurnEvent> events;
        std::optional<std::string> reply;
    };
    // Without `pending` the session counts as confirmed, which is the form the Session events
    // below carry.
    const AgentSession confirmed{.session_id = "t1"};
    // In the first case "bash" and "shell" both read as "Running a command", so the second tool
    // adds no Progress, and the interim is sent after the progress text. The second message has no
    // tool after it, so it is the reply and not an interim. In the case of joined parts, id "m" is
    // the last one: " One. ", "  ", "Two.\n" and "Three." give "One.\nTwo.\nThree.", where the
    // blank part leaves no empty line and the texts of "x" and "y" are dropped.
    const std::vector<Case> cases = {
        {"an acknowledgement becomes an interim only once a tool follows",
         {},
         {PE::SessionId{"t1"}, PE::Message{"a", "<spoken>On it.</spoken>"}, PE::ToolStarted{"bash"},
          PE::ToolStarted{"shell"}, PE::Message{"b", "Done. <spoken>Fixed.</spoken>"}},
         {TE::Session{confirmed}, TE::Progress{"Running a command"}, TE::Interim{"<spoken>On it.</spoken>"}},
         "Done. <spoken>Fixed.</spoken>"},
        {"the same id again changes nothing",
         confirmed,
         {PE::SessionId{"t1"}, PE::SessionId{"t2"}, PE::SessionId{"t2"}},
         {TE::Session{AgentSession{.session_id = "t2"}}},
         std::nullopt},
        {"a pending session is confirmed by the first message",
         {.session_id = "p1", .pending = true},
         {PE::Message{"m", "Hi."}, PE::Message{"m", "Again."}},
         {TE::Session{AgentSession{.session_id = "p1"}}},
         "Hi.\nAgain."},
        {"or by the first tool",
         {.session_id = "p1", .pending = true},
         {PE::ToolStarted{"read"}, PE::ToolStarted{"edit"}, PE::ToolStarted{"write"}},
         {TE::Session{AgentSession{.session_id = "p1"}}, TE::Progress{"Reading files"}, TE::Progress{"Editing files"}},
         std::nullopt},
        {"a new id before the confirmation replaces the pending one",
         {.session_id = "p1", .pending = true},
         {PE::SessionId{"real"}, PE::Message{"m", "Hi."}},
         {TE::Session{AgentSession{.session_id = "real"}}},
         "Hi."},
        {"a message without a spoken part keeps the earlier interim",
         {},
         {PE::Message{"a", "<spoken>Looking.</spoken>"}, PE::Message{"b", "plain note"}, PE::ToolStarted{"grep"}},
         {TE::Progress{"Searching the code"}, TE::Interim{"<spoken>Looking.</spoken>"}},
         "plain note"},
        {"the last message's parts, trimmed and joined; other ids left out",
         {},
         {PE::Message{"x", "Earlier."}, PE::Message{"m", " One. "}, PE::Message{"y", "Between."},
          PE::Message{"m", "  "}, PE::Message{"m", "Two.\n"}, PE::Message{"m", "Three."}},
         {},
         "One.\nTwo.\nThree."},
        {"only blank parts give no reply", {}, {PE::Message{"m", "  "}, PE::Message{"m", "\n"}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto applied = apply_all(c.effective, c.stream);
        // The order of the events is compared too, so a Session sent after the Progress would
        // fail.
        EXPECT_EQ(applied.events, c.events) << c.name;
        EXPECT_EQ(applied.tally.reply_text(), c.reply) << c.name;
    }
}

TEST(AgentTurnTally, FailuresAndSkippedLines) {
    // A recoverable error lasts only until the next message, as the harness evidently went on
    // after it.
    auto soft = apply_all({}, {PE::RecoverableError{"busy"}, PE::Message{"m", "Done."}});
    EXPECT_EQ(soft.tally.soft_failure, std::nullopt) << "a later message clears a recoverable error";
    // A hard failure is not cleared by the message that follows, and a later failure replaces the
    // earlier text.
    auto hard = apply_all({}, {PE::Failed{"first"}, PE::Message{"m", "Done."}, PE::Failed{"second"}});
    EXPECT_EQ(hard.tally.failure, "second");

    TurnTally skipped(AgentSession{});
    auto [sink, rx] = new_turn_sink();
    skipped.apply(PE::Message{"m", "Done."}, sink);
    // The flag hides the reply "Done." without deleting the message; only the next message lifts
    // it.
    skipped.line_skipped = true;  // as the waiter sets it
    EXPECT_EQ(skipped.reply_text(), std::nullopt) << "a dropped line after the last message may have been the reply";
    // This message came after the gap, so it is known to be the last one again and the reply can
    // be given.
    skipped.apply(PE::Message{"n", "Later."}, sink);
    EXPECT_FALSE(skipped.line_skipped);
    EXPECT_EQ(skipped.reply_text(), "Later.");
}

// Builds the TurnExit of a finished child from parsed events, so finish_turn can be tested without
// a process. The events sent to the sink are dropped, and the stdout line count is taken as one
// line per event.
TurnExit exit_of(std::vector<ProcessEvent> stream, ExitResult exit, std::vector<std::string> stderr_lines = {}) {
    auto applied = apply_all({}, stream);
    return TurnExit{std::move(applied.tally), std::move(stderr_lines), std::move(exit), stream.size()};
}

// The exit of a child that ended by itself with code `c`, as opposed to one ended by a signal or
// one whose wait failed.
ExitResult code(int c) { return ExitStatus{.code = c}; }

TEST(AgentTurnOutcome, FinishTurn) {
    // Captures from "info" up, so the warning checked at the end is included.
    LogCapture log("info");
    const OpenCodeHarness opencode(env_of({}));
    const CodexHarness codex(env_of({}));
    const auto agent = test_agent();
    struct Case {
        std::string name;
        const ProcessHarness* harness;
        TurnExit exit;
        TurnOutcome outcome;
    };
    // The cases follow the order in which finish_turn decides. A failure wins over a reply, and so
    // does a recoverable error that no message followed. A reply wins over a bad exit code.
    // Without a reply, a clean exit says just that, and a failed one is explained by the harness,
    // by a stderr line or, last, by the exit itself.
    std::vector<Case> cases;
    cases.push_back({"a reply", &opencode, exit_of({PE::Message{"m", "Done."}}, code(0)), TurnOutcome::Replied{"Done."}});
    cases.push_back({"a recoverable error, then a message", &opencode,
                     exit_of({PE::RecoverableError{"busy"}, PE::Message{"m", "Done."}}, code(0)),
                     TurnOutcome::Replied{"Done."}});
    // The reply "Done." is given up here because the error came after it. The run of spaces in the
    // error shrinks to one, and the sentence gets its full stop.
    cases.push_back({"a recoverable error at the end", &opencode,
                     exit_of({PE::Message{"m", "Done."}, PE::RecoverableError{"rate   limited"}}, code(0)),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: rate limited."}});
    cases.push_back({"a failure even after a reply", &opencode,
                     exit_of({PE::Failed{"out of credit"}, PE::Message{"m", "Done."}}, code(0)),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: out of credit."}});
    cases.push_back({"a clean exit without a reply", &codex, exit_of({}, code(0)),
                     TurnOutcome::Failure{"Agent 'coder': Codex ended the turn without a reply."}});
    // Codex's own diagnosis takes the last of the two error lines and drops its "Error: " prefix.
    cases.push_back({"the harness explains", &codex, exit_of({}, code(1), {"Error: first", "Error: second"}),
                     TurnOutcome::Failure{"Agent 'coder': Codex failed: second."}});
    // The harness has no explanation here, so the line containing ERROR is picked, though "bye"
    // was printed later. Unlike the Codex case above, it is quoted whole.
    cases.push_back({"the line that says error", &opencode,
                     exit_of({}, code(1), {"starting up", "fatal: disk ERROR on /dev/sda", "bye"}),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: fatal: disk ERROR on /dev/sda."}});
    // No line mentions an error, so the search runs back from the end: the empty line is passed
    // over and "  gave up  " is trimmed.
    cases.push_back({"else the last line that says something", &opencode,
                     exit_of({}, code(1), {"starting up", "  gave up  ", ""}),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: gave up."}});
    // Two lines were printed but both are blank, so the text falls back to the exit, as it does
    // with no stderr at all.
    cases.push_back({"blank lines tell nothing", &opencode, exit_of({}, code(2), {"", "  "}),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: it exited with exit status: 2."}});
    cases.push_back({"else the exit", &opencode, exit_of({}, code(1)),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: it exited with exit status: 1."}});
    cases.push_back({"a signal", &opencode, exit_of({}, ExitStatus{.signal = 15}),
                     TurnOutcome::Failure{"Agent 'coder': OpenCode failed: it exited with signal: 15 (SIGTERM)."}});
    // The wait itself failed, so neither a code nor a signal is known; the error's text is shown
    // in their place.
    cases.push_back({"a lost wait", &opencode, exit_of({}, std::unexpected(Error("cannot wait for opencode"))),
                     TurnOutcome::Failure{
                         "Agent 'coder': OpenCode failed: it exited with exit unknown: cannot wait for opencode."}});
    // The user still gets the reply; the exit code 3 shows up only in the log, which is checked
    // below.
    cases.push_back({"a reply and a failed exit", &opencode, exit_of({PE::Message{"m", "Done."}}, code(3)),
                     TurnOutcome::Replied{"Done."}});
    for (const auto& c : cases) EXPECT_EQ(finish_turn(agent, *c.harness, c.exit), c.outcome) << c.name;
    EXPECT_EQ(log.count("WARN parloxd::agent: agent 'coder': OpenCode replied, then exited with exit status: 3"), 1u)
        << log.joined_messages();
    // Counts the warnings of all cases together, so a failure that was logged here as well would
    // raise it above one.
    EXPECT_EQ(log.count(" WARN "), 1u) << "only a reply with a failed exit is logged here";
}

TEST(AgentTurnOutcome, EachHarnessStreamThroughTheWaiter) {
    LogCapture log("info");
    runtime::Runtime rt;
    parlox::testing::TempDir tmp;
    const CodexHarness codex(env_of({}));
    const CopilotHarness copilot(tmp / "copilot", env_of({}));
    const OpenCodeHarness opencode(env_of({}));
    // Given to the fixture as its argument and to the turn as its pending session, so the stream
    // can confirm the very id the turn started with.
    const std::string copilot_id = "5b1f7a2c-3d4e-4f60-8a1b-2c3d4e5f6a7b";
    const AgentSession confirmed_thread{.session_id = kThread};
    struct Case {
        std::string script;
        std::vector<std::string> args;
        const ProcessHarness* harness;
        AgentSession effective;
        std::vector<TurnEvent> events;
        TurnOutcome outcome;
    };
    // codex_turn.sh runs twice: a new session announces its thread id, while a turn that resumes
    // the same id sends no Session event and is otherwise equal. The Codex line with colour
    // escapes around ERROR must still be recognised as a lost session. In reply_then_long_line.sh
    // the over-long line after the reply is skipped, and since it may have been the real reply,
    // the turn counts as having none.
    const std::vector<Case> cases = {
        {"codex_turn.sh", {}, &codex, {},
         {TE::Session{confirmed_thread}, TE::Progress{"Running a command"}, TE::Interim{"<spoken>On it.</spoken>"}},
         TurnOutcome::Replied{"Built it. <spoken>The build passes.</spoken>"}},
        {"codex_turn.sh", {}, &codex, confirmed_thread,
         {TE::Progress{"Running a command"}, TE::Interim{"<spoken>On it.</spoken>"}},
         TurnOutcome::Replied{"Built it. <spoken>The build passes.</spoken>"}},
        {"codex_silent.sh", {}, &codex, confirmed_thread, {},
         TurnOutcome::Failure{"Agent 'coder': Codex ended the turn without a reply."}},
        {"codex_failed.sh", {}, &codex, {}, {},
         TurnOutcome::Failure{"Agent 'coder': Codex failed: it is not signed in, or its sign-in expired (401 "
                              "Unauthorized). Run `codex login` in a terminal, then try again."}},
        {"copilot_turn.sh", {copilot_id}, &copilot, {.session_id = copilot_id, .pending = true},
         {TE::Session{AgentSession{.session_id = copilot_id}}},
         TurnOutcome::Replied{"All set."}},
        {"opencode_turn.sh", {}, &opencode, {},
         {TE::Session{AgentSession{.session_id = "ses_abc"}}, TE::Progress{"Reading files"},
          TE::Interim{"<spoken>Let me look.</spoken>"}},
         TurnOutcome::Replied{"One.\nTwo.\nThree."}},
        {"fail_with_stderr.sh", {"warming up", "fatal: disk ERROR here"}, &opencode, {}, {},
         TurnOutcome::Failure{"Agent 'coder': OpenCode failed: fatal: disk ERROR here."}},
        {"fail_with_stderr.sh", {"warming up", "giving up"}, &opencode, {}, {},
         TurnOutcome::Failure{"Agent 'coder': OpenCode failed: giving up."}},
        {"fail_with_stderr.sh", {}, &opencode, {}, {},
         TurnOutcome::Failure{"Agent 'coder': OpenCode failed: it exited with exit status: 1."}},
        {"fail_with_stderr.sh", {"\x1b[31mERROR\x1b[0m: no rollout found for thread id x"}, &codex, {}, {},
         TurnOutcome::Failure{"Agent 'coder': Codex no longer has this agent's session, so it cannot continue it. "
                              "`parlox agent coder --new` starts a new one."}},
        {"fail_with_stderr.sh", {"Error: No authentication information found."}, &copilot, {}, {},
         TurnOutcome::Failure{"Agent 'coder': Copilot is not signed in to GitHub. Run `copilot login` in a terminal, "
                              "or give parloxd a token in COPILOT_GITHUB_TOKEN, then try again."}},
        {"die_by_signal.sh", {}, &opencode, {}, {},
         TurnOutcome::Failure{"Agent 'coder': OpenCode failed: it exited with signal: 15 (SIGTERM)."}},
        {"reply_then_exit.sh", {"3"}, &opencode, {}, {}, TurnOutcome::Replied{"Done."}},
        {"reply_then_long_line.sh", {}, &opencode, {}, {},
         TurnOutcome::Failure{"Agent 'coder': OpenCode ended the turn without a reply."}},
    };
    const auto agent = test_agent();
    for (const auto& c : cases) {
        // A new sink for each case, so events of one run cannot show up in the next.
        auto [sink, rx] = new_turn_sink();
        auto run = run_fixture(rt, *c.harness, c.script, c.args, sink, c.effective);
        // The run has ended by now, so what the waiter sent is already queued and draining without
        // waiting misses nothing.
        EXPECT_EQ(drain(rx), c.events) << c.script;
        EXPECT_EQ(finish_turn(agent, *c.harness, run.exit), c.outcome) << c.script;
    }
    // Only reply_then_exit.sh, told to exit with 3, both replies and fails.
    EXPECT_EQ(log.count("agent 'coder': OpenCode replied, then exited with exit status: 3"), 1u)
        << log.joined_messages();
}

TEST(AgentTurnOutcome, LaunchAndRestartTexts) {
    parlox::testing::TempDir tmp;
    auto agent = test_agent();
    // The folder exists for the next four checks, so each of them is about the program.
    agent.dir = tmp.path();
    const std::string prefix = "Agent 'coder': ";
    EXPECT_EQ(launch_failure_text(agent, "Codex", Error("failed to run codex: program not found", ErrorKind::NotFound)),
              prefix + "`codex` was not found. Install Codex, or set command in [[agents]] to its full path (a systemd "
                       "user service may not have ~/.local/bin on PATH).");
    // An ENOENT from the system must read the same as an error whose kind is NotFound, as above.
    EXPECT_EQ(launch_failure_text(agent, "Codex", Error::from_errno("failed to run codex", ENOENT)),
              prefix + "`codex` was not found. Install Codex, or set command in [[agents]] to its full path (a systemd "
                       "user service may not have ~/.local/bin on PATH).");
    // Other system errors show only the system's own text; "failed to run codex" is left out, as
    // the message already says so.
    EXPECT_EQ(launch_failure_text(agent, "Codex", Error::from_errno("failed to run codex", EACCES)),
              prefix + "cannot run `codex`: Permission denied");
    // An error without an errno is shown with its full text.
    EXPECT_EQ(launch_failure_text(agent, "Codex", Error("the thread that spawns the turn ended")),
              prefix + "cannot run `codex`: the thread that spawns the turn ended");
    // Starting a program in a missing folder also fails with ENOENT. The error passed below is the
    // same as in the second check, and only the state of the folder changes the answer.
    agent.dir = tmp.path() / "gone";
    EXPECT_EQ(launch_failure_text(agent, "Codex", Error::from_errno("failed to run codex", ENOENT)),
              prefix + "its dir " + agent.dir.string() + " does not exist.");

    const std::string restarted = prefix + "parlox restarted during that turn, which stopped it before Copilot replied. ";
    // A confirmed session shows that the harness had taken up the turn, so its work so far is
    // kept.
    EXPECT_EQ(restart_interrupted_message(agent, "Copilot", {.session_id = "s1"}),
              restarted + "The session keeps what it did so far.");
    // A pending session was never confirmed by the harness, so the user is asked to repeat the
    // request.
    EXPECT_EQ(restart_interrupted_message(agent, "Copilot", {.session_id = "s1", .pending = true}),
              restarted + "It may not have reached Copilot at all, so say it again.");
    // No session at all is treated like a pending one.
    EXPECT_EQ(restart_interrupted_message(agent, "Copilot", {}),
              restarted + "It may not have reached Copilot at all, so say it again.");
}

TEST(AgentTurnOutcome, ExitTexts) {
    EXPECT_EQ(exit_text(code(0)), "exit status: 0");
    // 127, the shell's code for a command not found, gets no special wording.
    EXPECT_EQ(exit_text(code(127)), "exit status: 127");
    EXPECT_EQ(exit_text(ExitStatus{.signal = 9}), "signal: 9 (SIGKILL)");
    // The cause follows the error after a colon, so the reason why the wait failed is not lost.
    EXPECT_EQ(exit_text(std::unexpected(Error("cannot wait").with_cause("No child processes"))),
              "exit unknown: cannot wait: No child processes");
    EXPECT_TRUE(exit_succeeded(code(0)));
    EXPECT_FALSE(exit_succeeded(code(2)));
    // An unknown exit does not count as success, so a turn without a reply is then reported as
    // failed.
    EXPECT_FALSE(exit_succeeded(std::unexpected(Error("x"))));
}

}  // namespace
