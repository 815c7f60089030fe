/*
 * Turns parsed output events into the outcome of a turn. TurnTally::apply takes the events in
 * arrival order, reports sessions, progress and interim text to the sink at once, and stores
 * messages and failures. Once the child has ended, finish_turn reads that tally together with the
 * exit and the stderr tail and picks a reply or a failure text by a fixed precedence. The order of
 * events matters, because a message clears an earlier recoverable error or skipped line but not an
 * earlier Failed.
 */
#include "agent/process/outcome.hpp"

#include <string.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/codex.hpp"
#include "agent/progress.hpp"
#include "agent/spoken.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr const char* kProcessOutcomeLog = "parloxd::agent";

std::string failed_text(const config::ResolvedAgent& agent, std::string_view display, std::string_view reason) {
    return "Agent '" + agent.name + "': " + std::string(display) + " failed: " + tidy_failure_text(reason);
}

}  // namespace

std::string exit_text(const ExitResult& exit) {
    if (!exit) return "exit unknown: " + exit.error().full_text();
    if (exit->code) return "exit status: " + std::to_string(*exit->code);
    if (exit->signal) {
        std::string text = "signal: " + std::to_string(*exit->signal);
        // sigabbrev_np gives the name without "SIG", and null for a number it does not know: 15
        // becomes "signal: 15 (SIGTERM)", an unknown number stays bare.
        if (const char* name = ::sigabbrev_np(*exit->signal)) text += std::string(" (SIG") + name + ")";
        return text;
    }
    return "exit unknown: no status";
}

// A wait that itself failed counts as no success, so finish_turn then treats the child like one
// that exited badly.
bool exit_succeeded(const ExitResult& exit) { return exit && exit->success(); }

// Only an id that is also marked pending needs confirming; a pending mark without an id leaves
// nothing to report.
TurnTally::TurnTally(const AgentSession& effective)
    : session_id(effective.session_id), confirm_pending(effective.session_id.has_value() && effective.pending) {}

// Announces the id known before the turn at the first message or tool event. The flag is cleared
// before the report and not set again here, so this happens at most once.
void TurnTally::confirm_session(const TurnSink& sink) {
    if (!confirm_pending) return;
    confirm_pending = false;
    sink.report(TurnEvent::Session{AgentSession{.session_id = session_id}});
}

void TurnTally::apply(const ProcessEvent& event, const TurnSink& sink) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ProcessEvent::SessionId>) {
                // Returns before confirm_pending is touched: a known id that the program merely
                // repeats still waits for the first message or tool to be confirmed.
                if (session_id == e.id) return;
                session_id = e.id;
                confirm_pending = false;
                sink.report(TurnEvent::Session{AgentSession{.session_id = e.id}});
            } else if constexpr (std::is_same_v<E, ProcessEvent::Message>) {
                confirm_session(sink);
                remember_if_spoken(interim, e.text);
                parts.push_back(TextPart{e.id, e.text});
                // A newer message outweighs what went before it, so neither a dropped line nor a
                // recoverable error counts any longer. `failure` is left alone: after a Failed
                // event the turn fails even if messages follow.
                line_skipped = false;
                soft_failure.reset();
            } else if constexpr (std::is_same_v<E, ProcessEvent::ToolStarted>) {
                confirm_session(sink);
                std::string phrase = progress_phrase(e.tool);
                // Several tools in a row with the same phrase give a single Progress event.
                if (activity != phrase) {
                    activity = phrase;
                    sink.report(TurnEvent::Progress{std::move(phrase)});
                }
                // Held-back text goes out only when a tool follows it, since only then is it
                // certain not to be the end of the turn. The reset keeps a second tool from
                // reporting it again.
                if (interim) {
                    std::string text = std::move(*interim);
                    interim.reset();
                    sink.report(TurnEvent::Interim{std::move(text)});
                }
            } else if constexpr (std::is_same_v<E, ProcessEvent::Failed>) {
                failure = e.reason;
            } else if constexpr (std::is_same_v<E, ProcessEvent::RecoverableError>) {
                soft_failure = e.text;
            }
        },
        event.value);
}

std::optional<std::string> TurnTally::reply_text() const {
    // After a dropped line the last stored message may not be the program's last word, so no older
    // text is passed off as the reply.
    if (line_skipped || parts.empty()) return std::nullopt;
    const std::string& last_id = parts.back().id;
    std::string reply;
    for (const auto& part : parts) {
        // Goes by id over the whole list, not just its tail. Parts a:"Looking", b:"Done.", b:" Bye
        // " give "Done.\nBye"; a part that is blank once trimmed adds no empty line.
        if (part.id != last_id) continue;
        const std::string_view text = utf8::trim(part.text);
        if (text.empty()) continue;
        if (!reply.empty()) reply += '\n';
        reply += text;
    }
    if (reply.empty()) return std::nullopt;
    return reply;
}

TurnOutcome finish_turn(const config::ResolvedAgent& agent, const ProcessHarness& harness, const TurnExit& exit) {
    const std::string_view display = harness.harness_display_name();
    const TurnTally& tally = exit.tally;
    // Precedence starts here: a reported failure beats a recoverable error, and both beat any
    // reply text. The exit status is consulted only after these.
    if (tally.failure) return TurnOutcome::Failure{failed_text(agent, display, *tally.failure)};
    if (tally.soft_failure) return TurnOutcome::Failure{failed_text(agent, display, *tally.soft_failure)};
    if (auto reply = tally.reply_text()) {
        // A reply stands even when the child then exits badly; the status only reaches the log.
        if (!exit_succeeded(exit.exit)) {
            log::warn(kProcessOutcomeLog, "agent '{}': {} replied, then exited with {}", agent.name, display, exit_text(exit.exit));
        }
        return TurnOutcome::Replied{std::move(*reply)};
    }
    // With a clean exit, standard error is not searched for a reason.
    if (exit_succeeded(exit.exit)) {
        return TurnOutcome::Failure{"Agent '" + agent.name + "': " + std::string(display) +
                                    " ended the turn without a reply."};
    }
    // The harness is asked before the generic search, because its answer is already a whole
    // message and takes no "failed:" prefix.
    if (auto diagnosis = harness.diagnose_stderr(agent.name, exit.stderr_tail)) {
        return TurnOutcome::Failure{std::move(*diagnosis)};
    }
    if (auto line = stderr_reason(exit.stderr_tail)) return TurnOutcome::Failure{failed_text(agent, display, *line)};
    return TurnOutcome::Failure{"Agent '" + agent.name + "': " + std::string(display) +
                                " failed: it exited with " + exit_text(exit.exit) + "."};
}

std::optional<std::string> stderr_reason(const std::vector<std::string>& lines) {
    std::vector<std::string> cleaned = clean_stderr_lines(lines);
    for (auto& line : cleaned) {
        // Only a lowered copy is searched, so the returned line keeps its own case. Of the cleaned
        // lines "starting", "Error: no key", "bye" the second one wins.
        if (utf8::ascii_lower(line).find("error") != std::string::npos) return std::move(line);
    }
    // The last line that says anything: a blank one would make the message
    // "… failed: ." and hide the exit status.
    for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
        if (!it->empty()) return std::move(*it);
    }
    return std::nullopt;
}

std::string launch_failure_text(const config::ResolvedAgent& agent, std::string_view display, const Error& start_error) {
    const std::string prefix = "Agent '" + agent.name + "': ";
    std::error_code ec;
    // Ruled out first, because a missing working directory can fail a start with the same ENOENT
    // as a missing program. With the error_code overload a failing check does not throw and counts
    // as no directory.
    if (!std::filesystem::is_directory(agent.dir, ec)) {
        return prefix + "its dir " + utf8::decode_lossy(agent.dir.string()) + " does not exist.";
    }
    if (start_error.kind() == ErrorKind::NotFound || start_error.os_error() == ENOENT) {
        return prefix + "`" + agent.command + "` was not found. Install " + std::string(display) +
               ", or set command in [[agents]] to its full path (a systemd user service may not have "
               "~/.local/bin on PATH).";
    }
    // The operating system's words, not our "failed to run …" around them.
    return prefix + "cannot run `" + agent.command + "`: " + start_error.innermost().message();
}

std::string restart_interrupted_message(const config::ResolvedAgent& agent, std::string_view display,
                                        const AgentSession& session) {
    std::string text = "Agent '" + agent.name + "': parlox restarted during that turn, which stopped it before " +
                       std::string(display) + " replied. ";
    // Only an id that is no longer pending shows that the program took up the session; otherwise
    // the user is told to repeat the message.
    if (session.session_id && !session.pending) {
        text += "The session keeps what it did so far.";
    } else {
        text += "It may not have reached " + std::string(display) + " at all, so say it again.";
    }
    return text;
}

}  // namespace parlox::agent
