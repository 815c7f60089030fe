/*
 * Runs one turn of a Claude Code agent: it settles what the previous background run is doing,
 * launches a resumed or a new session, and lets the watch produce the outcome. When the stored
 * session has a usable bg id, the session list is asked first, and that run is stopped or waited
 * out before a resume. A path that finds nothing to resume ends in start_claude_session, so both
 * kinds of launch meet at the same watch call. The driver's tracker is shared with the watch and
 * remembers the processes seen for a bg id, so a run that has left the list's pid column can still
 * be waited for.
 */
#include "agent/claude/turn.hpp"

#include <filesystem>
#include <system_error>

#include "agent/claude/args.hpp"
#include "agent/claude/launch.hpp"
#include "agent/claude/sessions.hpp"
#include "agent/claude/watch.hpp"
#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kClaudeTurnLog = "parloxd::agent";
using Clock = std::chrono::steady_clock;

// Ends the turn in two cases: a resume that came back as a copy twice, and a new launch whose
// outcome is neither Failed nor Launched.
std::string could_not_continue(const config::ResolvedAgent& agent) {
    return "Agent '" + agent.name +
           "': Claude Code could not continue the session, so this turn was not sent. `parlox agent " + agent.name +
           " --new` starts a fresh one.";
}

// What the watch needs from either kind of launch. The time is taken before the spawn, because the
// watch treats hook messages received earlier than it as belonging to the run before.
struct Launching {
    AgentSession session;
    Clock::time_point launched_at{};
};

// Resume requires a known session id; each place that picks it tests `known` first, and the resume
// loop dereferences it without another check.
enum class Next { NewSession, Resume };

}  // namespace

// Launches a run with an empty session, then polls the list until the entry for its bg id carries
// a session id. Never finding one is not a failure: the session goes back without it, and the
// watch fills it in on a later poll.
runtime::Task<std::variant<StartedSession, TurnOutcome>> start_claude_session(
    ClaudeDriver& driver, std::shared_ptr<const config::ResolvedAgent> agent, std::string prompt, TurnSink sink) {
    const ClaudeSetup& setup = *driver.tracker.setup;
    std::string settings = hook_settings_json(driver.hook_command);
    // Read before the spawn, so a hook that arrives while the launch is still being awaited counts
    // as this turn's.
    const Clock::time_point launched_at = Clock::now();
    auto launching = spawn_claude_launch(
        driver.launches, ClaudeLaunch{agent, new_session_args(*agent, std::move(settings), std::move(prompt)),
                                      AgentSession{}, std::nullopt, driver.scoped, driver.tracker, sink});
    LaunchOutcome outcome = co_await std::move(launching);
    if (auto* failed = std::get_if<LaunchOutcome::Failed>(&outcome.value)) co_return TurnOutcome::Failure{failed->text};
    auto* launched = std::get_if<LaunchOutcome::Launched>(&outcome.value);
    if (!launched) co_return TurnOutcome::Failure{could_not_continue(*agent)};

    AgentSession session = std::move(launched->session);
    const std::string bg_id = launched->bg_id;
    std::optional<std::string> last_error;
    // The pause comes between polls, not before the first: three polls mean list, pause, list,
    // pause, list. A count of zero skips the listing and goes straight to the warning.
    for (int attempt = 0; attempt < setup.timings.claude_new_session_polls; ++attempt) {
        if (attempt > 0) co_await runtime::sleep_for(setup.timings.claude_new_session_pause);
        auto listing = list_claude_sessions(setup, *agent, setup.timings.claude_watch_list_limit);
        const SessionListResult list = co_await std::move(listing);
        if (!list) {
            // A listing error uses up one attempt but does not end the turn, since the run itself
            // has already started. The last error is quoted in the warning below.
            last_error = list.error();
            continue;
        }
        const auto entry = find_session_entry(*list, bg_id);
        // An entry can be listed before it has a session id, so that case polls again as well.
        if (!entry || !entry->session_id) continue;
        driver.tracker.remember_session_process(bg_id, *entry);
        session.session_id = entry->session_id;
        log::info(kClaudeTurnLog, "agent '{}': started session {} (bg {})", agent->name, *session.session_id, bg_id);
        co_return StartedSession{std::move(session), launched_at};
    }
    log::warn(kClaudeTurnLog, "Agent '{}': Claude Code started session {} but does not list it{}; watching it by its bg id",
              agent->name, bg_id, last_error ? " (" + *last_error + ")" : std::string());
    // The bg id alone is enough to go on with: the watch looks its entry up by that id.
    co_return StartedSession{std::move(session), launched_at};
}

// The shared_ptr sits in the coroutine's frame and keeps `a` valid across every suspension. The
// driver is held by reference and must outlive the task.
runtime::Task<TurnOutcome> run_claude_turn(ClaudeDriver& driver, std::shared_ptr<const config::ResolvedAgent> agent,
                                           AgentSession session, TurnRequest turn, TurnChannels channels) {
    const config::ResolvedAgent& a = *agent;
    const ClaudeSetup& setup = *driver.tracker.setup;
    const ClaudeSessionTracker& tracker = driver.tracker;
    std::error_code ec;
    // The error_code overload does not throw; a dir that cannot be examined reads as false and
    // fails the turn like a missing one.
    if (!std::filesystem::is_directory(a.dir, ec)) {
        co_return TurnOutcome::Failure{"Agent '" + a.name + "': its dir " + utf8::decode_lossy(a.dir.native()) +
                                       " no longer exists."};
    }
    // An id from agents.json reaches the command line only when it cannot
    // pass for an option.
    std::optional<std::string> known;
    if (session.session_id && is_usable_claude_id(*session.session_id)) known = session.session_id;
    // Dropping an unusable bg id also skips the whole listing and stopping block below. With no
    // usable session id either, the turn starts a new session.
    if (session.bg_id && !is_usable_claude_id(*session.bg_id)) session.bg_id.reset();
    // Captures by reference, so it shows the ids as they are at the time of the call. Log lines
    // that name the old session must therefore come before the ids are reset.
    auto label = [&] { return known ? *known : session.bg_id.value_or(""); };

    Next next = known ? Next::Resume : Next::NewSession;
    if (session.bg_id) {
        const std::string bg = *session.bg_id;
        // Stays true when the list cannot be read: with the state of the run unknown, it is
        // stopped as if it were still running.
        bool stop_it = true;
        auto listing = list_claude_sessions(setup, a, setup.timings.claude_watch_list_limit);
        const SessionListResult list = co_await std::move(listing);
        if (!list) {
            log::debug(kClaudeTurnLog, "agent '{}': {}", a.name, list.error());
        } else if (const auto entry = find_session_entry(*list, bg); !entry) {
            tracker.forget_session_processes(bg);
            log::info(kClaudeTurnLog, "agent '{}': session {} is no longer listed; starting a new one", a.name, label());
            next = Next::NewSession;
            stop_it = false;
            // Both ids are dropped, not just the bg id, so nothing of the unlisted session reaches
            // the new launch or the resume loop.
            session = AgentSession{};
            known.reset();
        } else {
            tracker.remember_session_process(bg, *entry);
            // The stored id wins and the list only fills a gap, for example after a new session
            // that was returned with nothing but its bg id.
            if (!known && entry->session_id) known = entry->session_id;
            // This test comes before any stop or launch, so a run busy with its own work is left
            // untouched and the prompt is not sent.
            if (entry_activity(entry) == Activity::Working) {
                log::info(kClaudeTurnLog, "agent '{}': its session is working on its own; not stopped for a new turn",
                          a.name);
                co_return TurnOutcome::BusyOnItsOwn{};
            }
            stop_it = entry->has_pid;
            if (!stop_it) {
                // An entry without a pid leaves nothing to stop, but a process remembered from an
                // earlier listing may still be running. It has to be gone before the resume.
                if (tracker.has_session_processes(bg)) {
                    const auto noted = Clock::now();
                    auto waiting = wait_for_session_exit(tracker, bg, noted);
                    const bool gone = co_await std::move(waiting);
                    if (!gone) {
                        log::warn(kClaudeTurnLog, "agent '{}': the last process of bg {} still runs {} s after it was stopped",
                                  a.name, bg,
                                  std::chrono::duration_cast<std::chrono::seconds>(tracker.stop_deadline).count());
                        co_return TurnOutcome::Failure{
                            "Agent '" + a.name +
                            "': Claude Code did not stop the session's last run in time, so this turn was not sent. "
                            "Try it again in a moment."};
                    }
                    log::debug(kClaudeTurnLog, "agent '{}': the last process of bg {} is gone ({} ms)", a.name, bg,
                               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - noted).count());
                    // The extra pause is taken only when a process had to be waited for; without
                    // remembered processes the launch follows at once.
                    co_await runtime::sleep_for(tracker.settle_pause);
                }
                // Decided anew, because `known` may have been filled from the entry after `next`
                // was first set.
                next = known ? Next::Resume : Next::NewSession;
            }
        }
        if (stop_it) {
            auto stopping = stop_and_wait(a, tracker, bg);
            const StoppedResult stopped = co_await std::move(stopping);
            if (!stopped) co_return TurnOutcome::Failure{stopped.error()};
            // A true value means the session was removed during the stop. `known` may still hold
            // its id, so `next` alone keeps the loop below from resuming it.
            if (*stopped) {
                log::info(kClaudeTurnLog, "agent '{}': session {} was removed while it stopped; starting a new one", a.name,
                          label());
                next = Next::NewSession;
            } else {
                next = known ? Next::Resume : Next::NewSession;
            }
        }
    }

    std::optional<Launching> launched;
    int attempt = 1;
    // Makes at most two launches. A Launched or Failed outcome ends it at once; a copy on the
    // first attempt leads to a second, and a copy on the second fails the turn. A session removed
    // in between leaves the loop with NewSession.
    while (next == Next::Resume && !launched) {
        AgentSession fields = session;
        // `session` may lack the id that the list supplied, so the launch gets a copy with `known`
        // filled in.
        fields.session_id = known;
        const Clock::time_point launched_at = Clock::now();
        auto launching =
            spawn_claude_launch(driver.launches, ClaudeLaunch{agent, resume_args(*known, turn.prompt), fields,
                                                              ResumeTarget{known, session.bg_id}, driver.scoped,
                                                              driver.tracker, channels.sink});
        LaunchOutcome outcome = co_await std::move(launching);
        if (auto* failed = std::get_if<LaunchOutcome::Failed>(&outcome.value)) {
            co_return TurnOutcome::Failure{failed->text};
        }
        if (auto* done = std::get_if<LaunchOutcome::Launched>(&outcome.value)) {
            launched = Launching{std::move(done->session), launched_at};
            break;
        }
        const auto* copy = std::get_if<LaunchOutcome::CopyRemoved>(&outcome.value);
        // True when the outcome is not CopyRemoved. There is then no copy to name, so the label
        // falls back to the session's own bg id, and that run is the one to stop.
        const bool again = !copy;
        const std::string copy_label = copy             ? copy->copy
                                       : session.bg_id ? *session.bg_id + ", by its note"
                                                       : "the session itself, by its note";
        if (attempt > 1) {
            log::warn(kClaudeTurnLog, "agent '{}': resume {} of session {} started a copy too (bg {}); the turn is not sent",
                      a.name, attempt, label(), copy_label);
            // Tidies up before giving up. A stop that fails here is only logged, as the turn fails
            // either way.
            if (again && session.bg_id) {
                auto stopping = stop_when_listed(a, tracker, *session.bg_id);
                const DriverStatus stopped = co_await std::move(stopping);
                if (!stopped) log::warn(kClaudeTurnLog, "agent '{}': {}", a.name, stopped.error());
            }
            co_return TurnOutcome::Failure{could_not_continue(a)};
        }
        ++attempt;
        // Without a bg id there is no run to stop, and the second attempt follows directly.
        if (session.bg_id) {
            StoppedResult stopped;
            if (again) {
                auto stopping = stop_when_listed(a, tracker, *session.bg_id);
                // A failure of this stop is only logged at debug level, because the call after it
                // decides whether the last run has really stopped.
                const DriverStatus status = co_await std::move(stopping);
                if (!status) log::debug(kClaudeTurnLog, "agent '{}': {}", a.name, status.error());
                auto waiting = ensure_last_run_stopped(a, tracker, *session.bg_id);
                stopped = co_await std::move(waiting);
            } else {
                auto waiting = stop_and_wait(a, tracker, *session.bg_id);
                stopped = co_await std::move(waiting);
            }
            if (!stopped) co_return TurnOutcome::Failure{stopped.error()};
            if (*stopped) {
                log::info(kClaudeTurnLog, "agent '{}': session {} was removed meanwhile; starting a new one", a.name,
                          label());
                next = Next::NewSession;
                break;
            }
        }
        log::info(kClaudeTurnLog, "agent '{}': resuming session {} once more", a.name, label());
    }
    // Reached with no launch when there was no id to resume, or when the session disappeared
    // before or between the attempts.
    if (!launched) {
        auto starting = start_claude_session(driver, agent, turn.prompt, channels.sink);
        std::variant<StartedSession, TurnOutcome> started = co_await std::move(starting);
        if (auto* outcome = std::get_if<TurnOutcome>(&started)) co_return std::move(*outcome);
        auto& fresh = std::get<StartedSession>(started);
        launched = Launching{std::move(fresh.session), fresh.launched_at};
    }
    // Reported before the watch starts, so the receiver knows the session's ids even if the watch
    // ends early.
    channels.sink.report(TurnEvent::Session{launched->session});
    auto watching = watch_claude_turn(driver, agent, launched->session, launched->launched_at, std::move(channels),
                                      turn.turn_started_at);
    TurnOutcome outcome = co_await std::move(watching);
    co_return outcome;
}

}  // namespace parlox::agent
