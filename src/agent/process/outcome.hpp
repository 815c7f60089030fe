#pragma once

// What a turn child said, and the turn's outcome made of it: the tally that
// every output event updates (reporting session, progress and interim
// messages as they come), and, once the child has ended, the reply or a
// failure text for the user. Also the texts of a child that could not be
// started and of a turn cut by a daemon restart.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/driver.hpp"
#include "agent/process/harness.hpp"
#include "agent/store.hpp"
#include "config/agent_config.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace parlox::agent {

// How the child ended: its status, or the error of the wait for it.
using ExitResult = Result<ExitStatus>;

// "exit status: 1", "signal: 15 (SIGTERM)", "exit unknown: <error>". (Not
// ExitStatus::describe, whose shorter wording the dictation side uses.)
std::string exit_text(const ExitResult& exit);
bool exit_succeeded(const ExitResult& exit);

struct TextPart {
    std::string id;
    std::string text;
    bool operator==(const TextPart&) const = default;
};

// What the child said during one start of it.
struct TurnTally {
    // From the turn's effective session: its id, pending when it has one
    // that the program has not confirmed yet.
    explicit TurnTally(const AgentSession& effective);

    // Updates the tally and reports Session, Progress and Interim events.
    void apply(const ProcessEvent& event, const TurnSink& sink);
    // The last message (all its parts, trimmed, joined by line feeds); none
    // when an over-long line was dropped after it or nothing is left.
    std::optional<std::string> reply_text() const;

    std::vector<TextPart> parts;  // in arrival order
    std::optional<std::string> session_id;
    bool confirm_pending = false;
    std::optional<std::string> interim;   // the last message not yet reported as Interim
    std::optional<std::string> activity;  // the last progress phrase reported
    std::optional<std::string> failure;
    std::optional<std::string> soft_failure;
    bool line_skipped = false;

private:
    void confirm_session(const TurnSink& sink);
};

// What the waiter hands back once the child has ended and its output is done.
struct TurnExit {
    TurnTally tally;
    std::vector<std::string> stderr_tail;  // the last 40 lines, oldest first
    ExitResult exit;
    std::size_t stdout_lines = 0;
};

// Replied, or Failure with a whole message for the user.
TurnOutcome finish_turn(const config::ResolvedAgent& agent, const ProcessHarness& harness, const TurnExit& exit);

// The line that best tells why the child failed: the first cleaned line that
// says "error" in any case, else the last one that is not blank.
std::optional<std::string> stderr_reason(const std::vector<std::string>& lines);

// The Failure text of a child that could not be started.
std::string launch_failure_text(const config::ResolvedAgent& agent, std::string_view display, const Error& start_error);

// The Failure text of a turn that a daemon restart cut.
std::string restart_interrupted_message(const config::ResolvedAgent& agent, std::string_view display,
                                        const AgentSession& session);

}  // namespace parlox::agent
