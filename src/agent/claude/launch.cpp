/*
 * Starts a background run of claude and turns what it prints into a LaunchOutcome.
 * spawn_claude_launch puts the launch into a task group and waits on a one-shot channel; inside
 * the task, launch_claude_session runs the command through start_run, reads the background id from
 * the output and checks for an unwanted copy. A copy made by a resume is stopped and removed
 * before the outcome is returned, and a run whose turn was stopped meanwhile is stopped again.
 * Failures reach the caller as text in the outcome.
 */
#include "agent/claude/launch.hpp"

#include "agent/claude/runner.hpp"
#include "agent/claude/sessions.hpp"
#include "agent/process/scope.hpp"
#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kClaudeLaunchLog = "parloxd::agent";
constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7

// Plain range tests keep the locale out of it, and bytes of multi-byte UTF-8 characters do not
// match.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Length in bytes of the id at the start of the text: 4 for "ab-1 x", and 0 when the text is empty
// or starts with another character.
std::size_t id_run(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_id_char(text[n])) ++n;
    return n;
}

// Each line split at "\n", a trailing "\r" dropped.
template <typename F>
bool any_line(std::string_view text, F&& take) {
    std::size_t pos = 0;
    // The comparison lets the empty piece at the end through, so "a\n" gives "a" and then "", and
    // empty text gives one empty line. Callbacks must cope with blank lines. One that returns true
    // ends the walk, and any_line then returns true.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (take(line)) return true;
        if (end == text.size()) break;
        pos = end + 1;
    }
    return false;
}

std::string first_trimmed_line(std::string_view text) {
    std::string first;
    // Blank lines are passed over; if there is nothing else, the result stays empty.
    any_line(text, [&](std::string_view line) {
        const std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty()) return false;
        first = trimmed;
        return true;
    });
    return first;
}

// The line a failed --bg run is told by: not a warning or a note.
std::optional<std::string> failure_line(std::string_view text) {
    // Stays empty when the text has only blank lines, warnings and notes, which lets
    // launch_failure go on to the other stream.
    std::optional<std::string> found;
    any_line(text, [&](std::string_view line) {
        const std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty() || trimmed.starts_with("warning:") || trimmed.starts_with("note:")) return false;
        found = std::string(trimmed);
        return true;
    });
    return found;
}

std::string launch_failure(const config::ResolvedAgent& agent, const CommandRun::Output& output) {
    const std::string prefix = "Agent '" + agent.name + "': ";
    constexpr std::string_view kUntrusted = "Workspace not trusted";
    // Looked for in both streams before a line is quoted, because here the user can be told what
    // to do instead of being shown the raw message.
    if (output.err.find(kUntrusted) != std::string::npos || output.out.find(kUntrusted) != std::string::npos) {
        return prefix + "Claude Code does not trust this folder yet. Open " + utf8::decode_lossy(agent.dir.string()) +
               " in Claude Code once and accept the trust prompt.";
    }
    // Standard error is preferred, and standard output is used when the first has no telling line.
    // With "warning: x" and then "bad flag" on standard error, the message quotes "bad flag"; with
    // nothing in either stream it says "no output".
    auto line = failure_line(output.err);
    if (!line) line = failure_line(output.out);
    return prefix + "`" + agent.command + " --bg` failed: " + cut_quoted_text(line.value_or("no output"));
}

// Steps 1 and 1b: the run's output, or the failure text.
runtime::Task<std::expected<CommandRun::Output, std::string>> start_run(const ClaudeLaunch& launch) {
    const config::ResolvedAgent& agent = *launch.agent;
    const ClaudeSetup& setup = *launch.tracker.setup;
    const auto limit = setup.timings.claude_launch_limit;
    if (launch.scoped) {
        // At most two tries in a scope: first with the expand option, then without it for a
        // systemd-run that does not know it. A break leaves for the direct start below, continue
        // goes to the second try, and other results return from inside the loop.
        for (const bool expand : {true, false}) {
            auto running = run_claude_command(setup, setup.tools.systemd_run,
                                              scope_command(std::nullopt, expand, agent.command, launch.args), agent,
                                              limit);
            CommandRun run = co_await std::move(running);
            // systemd-run itself could not be started, so claude has not run yet and starting it
            // directly cannot make a second session.
            if (const auto* spawn = std::get_if<CommandRun::SpawnFailed>(&run.value)) {
                log::debug(kClaudeLaunchLog, "agent '{}': systemd-run unavailable ({}); starting claude directly", agent.name,
                           spawn->error.full_text());
                break;
            }
            auto* output = std::get_if<CommandRun::Output>(&run.value);
            // Neither a spawn failure nor an output: systemd-run was started, so claude may have
            // been reached. The failure is returned, since a direct start could launch the same
            // turn twice.
            if (!output) co_return std::unexpected(command_failure_text(agent, launch.args, limit, run));
            // The test of expand limits this to the first try; on the second, the output is judged
            // by the checks below.
            if (expand && is_expand_environment_error(output->success, output->out, output->err)) {
                log::debug(kClaudeLaunchLog,
                           "agent '{}': systemd-run has no --expand-environment (older than 254, which expands "
                           "nothing); launching without it",
                           agent.name);
                continue;
            }
            if (is_scope_start_failure(output->success, output->out, output->err)) {
                log::warn(kClaudeLaunchLog,
                          "agent '{}': cannot start claude in a scope of its own ({}); starting it directly, so "
                          "Claude Code's background service may run inside the parlox unit",
                          agent.name, cut_quoted_text(first_trimmed_line(output->err)));
                break;
            }
            log::debug(kClaudeLaunchLog, "agent '{}': launched in a scope of its own", agent.name);
            // An unsuccessful output is returned here too when the scope was not at fault;
            // launch_claude_session turns it into the failure text.
            co_return std::move(*output);
        }
    }
    auto running = run_claude(setup, agent, launch.args, limit);
    ClaudeOutput direct = co_await std::move(running);
    co_return direct;
}

// Stops the copy, waits for its run to end and then removes it, in that order. No step's failure
// ends the work: it is logged and the next step is still tried, and nothing is returned, so the
// caller reports the copy as removed either way. The launch is held by reference and must outlive
// this task, which holds because the caller awaits it at once.
runtime::Task<void> remove_copy(const ClaudeLaunch& launch, std::string copy) {
    const config::ResolvedAgent& agent = *launch.agent;
    const ClaudeSessionTracker& tracker = launch.tracker;
    const ClaudeSetup& setup = *tracker.setup;
    auto listed = wait_until_listed(agent, tracker, copy, false);
    const bool found = co_await std::move(listed);
    if (!found) {
        log::debug(kClaudeLaunchLog, "agent '{}': the copy {} is not listed; stopping it anyway", agent.name, copy);
    }
    auto stopping = stop_claude_session(setup, agent, copy);
    const DriverStatus stopped = co_await std::move(stopping);
    if (!stopped) log::debug(kClaudeLaunchLog, "agent '{}': {}", agent.name, stopped.error());
    auto waiting = ensure_last_run_stopped(agent, tracker, copy);
    const StoppedResult gone = co_await std::move(waiting);
    if (!gone) {
        log::warn(kClaudeLaunchLog, "agent '{}': the copy {} still runs after `claude stop`; removing it anyway", agent.name,
                  copy);
    }
    auto removing = run_claude(setup, agent, {"rm", copy}, setup.timings.claude_command_limit);
    const ClaudeOutput removed = co_await std::move(removing);
    if (removed && removed->success) {
        log::info(kClaudeLaunchLog, "agent '{}': removed the copy {}", agent.name, copy);
        co_return;
    }
    // Two kinds of failure are told apart: the command ran and reported failure, so its standard
    // error is quoted, or it gave no output at all and the error text says why.
    const std::string text = removed ? "cannot remove the copy " + copy + ": `claude rm " + copy +
                                           "` failed: " + cut_quoted_text(std::string(utf8::trim(removed->err)))
                                     : "cannot remove the copy " + copy + ": " + removed.error();
    log::warn(kClaudeLaunchLog, "agent '{}': {}", agent.name, text);
}

// Takes the launch by value, so the task in the group owns everything it needs and does not lean
// on the frame of the coroutine that spawned it.
runtime::Task<void> launch_into(ClaudeLaunch launch, runtime::OneShotSender<LaunchOutcome> outcome) {
    auto launching = launch_claude_session(std::move(launch));
    LaunchOutcome result = co_await std::move(launching);
    outcome.send(std::move(result));
}

}  // namespace

// Takes the id from the first line of the form "backgrounded · <id>". From "backgrounded · 1a2b
// (name)" it gets "1a2b"; "backgrounded · 1a2b_x" is refused, because the id must be a whole word.
// A line that does not fit is skipped and the search goes on.
std::optional<std::string> parse_bg_id(std::string_view text) {
    std::optional<std::string> id;
    any_line(text, [&](std::string_view line) {
        std::string_view rest = utf8::trim(line);
        if (!rest.starts_with("backgrounded")) return false;
        // 12 is the length of "backgrounded". White space between the word, the dot and the id is
        // optional.
        rest = utf8::trim_start(rest.substr(12));
        if (!rest.starts_with(kMiddleDot)) return false;
        rest = utf8::trim_start(rest.substr(kMiddleDot.size()));
        const std::size_t n = id_run(rest);
        // The word ends at white space or the line's end, and is never an option
        // nor longer than any id an agent keeps.
        if (n == 0 || rest.front() == '-' || n > kMaxAgentIdBytes) return false;
        if (n < rest.size()) {
            std::size_t pos = n;
            // Decodes a whole code point, since the byte after the id may be the first of a longer
            // character.
            if (!utf8::is_white_space(utf8::next(rest, pos))) return false;
        }
        id = std::string(rest.substr(0, n));
        return true;
    });
    return id;
}

// Looser than parse_bg_id: the note may stand anywhere in a line, and the id may be followed by
// punctuation, so "started a copy as 9f3e." gives "9f3e". The limits on the id are the same: not
// empty, no leading dash and not too long.
std::optional<std::string> find_copy_note(std::string_view text) {
    constexpr std::string_view kNote = "started a copy as ";
    std::optional<std::string> id;
    any_line(text, [&](std::string_view line) {
        const std::size_t at = line.find(kNote);
        if (at == std::string_view::npos) return false;
        const std::string_view rest = line.substr(at + kNote.size());
        const std::size_t n = id_run(rest);
        if (n == 0 || rest.front() == '-' || n > kMaxAgentIdBytes) return false;
        id = std::string(rest.substr(0, n));
        return true;
    });
    return id;
}

// Decides which session, if any, a resume created beside the one it was meant to continue. With
// target a1 and no note, a new id a1 means it continued in place and b2 means b2 is the copy. If
// the note names b2, b2 is the copy. A known target is never returned, so the caller cannot remove
// the user's own session by this answer.
std::optional<std::string> copy_to_remove(const std::optional<std::string>& target_bg, std::string_view new_bg,
                                          const std::optional<std::string>& copy_note) {
    if (!copy_note) {
        if (!target_bg || *target_bg == new_bg) return std::nullopt;
        return std::string(new_bg);
    }
    // The note names the target itself, so it cannot point at the copy. A differing new id is then
    // the copy; if that is the target as well, there is nothing to remove, and the caller handles
    // the case through the note.
    if (target_bg && *copy_note == *target_bg) {
        if (new_bg == *target_bg) return std::nullopt;
        return std::string(new_bg);
    }
    // Either no target id is known or the note names another session; the note then counts for
    // more than the new id.
    return *copy_note;
}

std::string resume_target_label(const ResumeTarget& target) {
    if (target.session_id) return "session " + *target.session_id;
    if (target.bg_id) return "bg " + *target.bg_id;
    return "the session";
}

runtime::Task<LaunchOutcome> launch_claude_session(ClaudeLaunch launch) {
    const config::ResolvedAgent& agent = *launch.agent;
    const ClaudeSetup& setup = *launch.tracker.setup;
    auto starting = start_run(launch);
    std::expected<CommandRun::Output, std::string> run = co_await std::move(starting);
    if (!run) co_return LaunchOutcome::Failed{std::move(run.error())};
    const CommandRun::Output& output = *run;

    // What it said, as far as a quoted text goes: a flood stays out of the log.
    any_line(cut_quoted_text(output.err), [&](std::string_view line) {
        const std::string_view trimmed = utf8::trim(line);
        if (!trimmed.empty()) log::info(kClaudeLaunchLog, "agent '{}': claude: {}", agent.name, trimmed);
        // Returning false keeps the walk going, so each line that is not blank is logged.
        return false;
    });
    // Checked after the logging above, so what a failed run wrote to standard error is in the log
    // as well.
    if (!output.success) co_return LaunchOutcome::Failed{launch_failure(agent, output)};

    const auto bg_id = parse_bg_id(output.out);
    // Without an id the run could be neither followed nor stopped later, so a successful exit with
    // no id still counts as a failed launch.
    if (!bg_id) {
        co_return LaunchOutcome::Failed{"Agent '" + agent.name + "': `" + agent.command +
                                        " --bg` printed no session id: " +
                                        cut_quoted_text(std::string(utf8::trim(output.out)))};
    }
    auto note = find_copy_note(output.err);
    if (!note) note = find_copy_note(output.out);

    // A copy can matter only for a resume; for a new session the note is ignored.
    if (launch.resume) {
        if (auto copy = copy_to_remove(launch.resume->bg_id, *bg_id, note)) {
            log::warn(kClaudeLaunchLog,
                      "agent '{}': resuming {} started a copy (bg {}) instead of continuing in place; stopping and "
                      "removing the copy",
                      agent.name, resume_target_label(*launch.resume), *copy);
            auto removing = remove_copy(launch, *copy);
            co_await std::move(removing);
            co_return LaunchOutcome::CopyRemoved{std::move(*copy)};
        }
        // Gets here with a note only when target, new id and note are all the same, the one case
        // where copy_to_remove finds nothing despite a note. Nothing is stopped in this function;
        // the outcome hands the id back to the caller.
        if (note) {
            log::warn(kClaudeLaunchLog,
                      "agent '{}': the resume's copy note names the session itself (bg {}); stopping it to resume "
                      "once more",
                      agent.name, *bg_id);
            co_return LaunchOutcome::ResumeAgain{*bg_id};
        }
    }

    AgentSession session = launch.session;
    session.bg_id = *bg_id;
    // The sink gets the session as soon as its id is known. A true answer means the turn was
    // stopped while the launch was under way, when there was no id yet to stop, so the run has to
    // be stopped here.
    if (launch.sink.report_session(session)) {
        log::info(kClaudeLaunchLog, "agent '{}': the turn was stopped during the launch; stopping bg {}", agent.name, *bg_id);
        auto listing = list_for_wait(agent, launch.tracker);
        // Listed before the stop so that the tracker can note the run's process. Without a list or
        // an entry the stop is still sent.
        const std::optional<SessionList> list = co_await std::move(listing);
        if (list) {
            if (const auto entry = find_session_entry(*list, *bg_id)) {
                launch.tracker.remember_session_process(*bg_id, *entry);
            }
        }
        auto stopping = stop_claude_session(setup, agent, *bg_id);
        const DriverStatus stopped = co_await std::move(stopping);
        if (!stopped) log::warn(kClaudeLaunchLog, "agent '{}': {}", agent.name, stopped.error());
        co_return LaunchOutcome::Failed{"Agent '" + agent.name + "': the turn was stopped."};
    }
    co_return LaunchOutcome::Launched{*bg_id, std::move(session)};
}

runtime::Task<LaunchOutcome> spawn_claude_launch(runtime::TaskGroup& launches, ClaudeLaunch launch) {
    // Built before the launch is moved away, because the failure texts below still need the name.
    const std::string name = "agent '" + launch.agent->name + "' launch";
    auto [sender, receiver] = runtime::make_oneshot<LaunchOutcome>();
    // A group that takes no more tasks refuses the spawn. The launch has then not begun, and the
    // caller gets a failure at once instead of waiting for a result that cannot come.
    if (!launches.spawn(name, launch_into(std::move(launch), std::move(sender)))) {
        co_return LaunchOutcome::Failed{"the launch task failed: task '" + name +
                                        "' was not started (parloxd is stopping)"};
    }
    auto receiving = receiver.recv();
    auto outcome = co_await std::move(receiving);
    // The sender goes unsent only when the task was aborted or threw.
    if (!outcome) co_return LaunchOutcome::Failed{"the launch task failed: task '" + name + "' was aborted"};
    co_return std::move(*outcome);
}

}  // namespace parlox::agent
