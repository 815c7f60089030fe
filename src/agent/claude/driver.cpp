/*
 * Puts Claude Code behind the common driver interface: running and recovered turns are handed to
 * the turn and watch coroutines, while stopping and activity queries work from a listing of the
 * sessions. The background id in the session is the key for these; without one, a session counts
 * as idle and there is nothing to stop. The methods share one driver record, whose tracker keeps
 * what is known of session processes and whose task group is closed and drained by the final stop.
 */
#include "agent/claude/driver.hpp"

#include <map>

#include "agent/claude/sessions.hpp"
#include "agent/claude/transcript.hpp"
#include "agent/claude/turn.hpp"
#include "agent/claude/watch.hpp"
#include "log/log.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kClaudeDriverLog = "parloxd::agent";

}  // namespace

ClaudeHarnessDriver::ClaudeHarnessDriver(runtime::Executor executor, const std::filesystem::path& hook_program,
                                         const std::filesystem::path& socket_path,
                                         std::shared_ptr<const ClaudeSetup> setup)
    : driver_(executor, hook_program, socket_path, std::move(setup)) {}

runtime::Task<TurnOutcome> ClaudeHarnessDriver::run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                         AgentSession session, TurnRequest turn,
                                                         TurnChannels channels) {
    auto running = run_claude_turn(driver_, std::move(agent), std::move(session), std::move(turn), std::move(channels));
    TurnOutcome outcome = co_await std::move(running);
    co_return outcome;
}

runtime::Task<TurnOutcome> ClaudeHarnessDriver::recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                             AgentSession session, TurnRequest turn,
                                                             TurnChannels channels) {
    // Nothing is sent again: the run is only followed, and every hook
    // event counts as its own.
    auto watching =
        watch_claude_turn(driver_, std::move(agent), std::move(session), std::nullopt, std::move(channels),
                          turn.turn_started_at);
    TurnOutcome outcome = co_await std::move(watching);
    co_return outcome;
}

runtime::Task<DriverStatus> ClaudeHarnessDriver::stop_turn(const config::ResolvedAgent& agent,
                                                           const AgentSession& session) {
    // With no background id there is no run to address, so a default status is returned and no
    // command is run.
    if (!session.bg_id) co_return DriverStatus{};
    const std::string bg = *session.bg_id;
    const ClaudeSetup& setup = *driver_.tracker.setup;
    auto listing = list_claude_sessions(setup, agent, setup.timings.claude_list_limit);
    const SessionListResult list = co_await std::move(listing);
    // A failed listing does not hold up the stop: it is logged, and the stop goes out without the
    // process having been noted.
    if (!list) {
        log::debug(kClaudeDriverLog, "agent '{}': {}", agent.name, list.error());
    } else if (const auto entry = find_session_entry(*list, bg)) {
        // So that the waits after the stop know the run's process.
        driver_.tracker.remember_session_process(bg, *entry);
    }
    auto stopping = stop_claude_session(setup, agent, bg);
    DriverStatus stopped = co_await std::move(stopping);
    co_return stopped;
}

void ClaudeHarnessDriver::forget_session(const AgentSession& session) {
    // The tracker files processes under the background id, so a session without one has nothing to
    // drop.
    if (session.bg_id) driver_.tracker.forget_session_processes(*session.bg_id);
}

bool ClaudeHarnessDriver::owns_hook_event(const json::Value& event,
                                          const std::optional<std::string>& session_id) const {
    // A session whose id is not yet known owns no event. An event also has to carry a "session_id"
    // of type string that matches exactly; a missing or non-string id means no match, not an
    // error.
    if (!session_id || !event.is_object()) return false;
    const json::Value* id = event.find("session_id");
    return id && id->is_string() && id->as_string() == *session_id;
}

runtime::Task<ActivityResult> ClaudeHarnessDriver::session_activity(const config::ResolvedAgent& agent,
                                                                    const AgentSession& session) {
    if (!session.bg_id) co_return Activity::Idle;
    const std::string bg = *session.bg_id;
    const ClaudeSetup& setup = *driver_.tracker.setup;
    auto listing = list_claude_sessions(setup, agent, setup.timings.claude_list_limit);
    const SessionListResult list = co_await std::move(listing);
    // A failed listing is passed on as an error and not as Idle, so a caller can tell "not
    // running" from "could not find out".
    if (!list) co_return std::unexpected(list.error());
    co_return listed_activity(driver_.tracker, *list, bg);
}

runtime::Task<std::vector<ActivityResult>> ClaudeHarnessDriver::session_activities(std::vector<SessionQuery> items) {
    const ClaudeSetup& setup = *driver_.tracker.setup;
    // Agents that share a command share one listing.
    std::map<std::string, SessionListResult, std::less<>> lists;
    // Holds one result per query in the order of the queries, so callers can match them by
    // position; the idle and failed cases below therefore add an entry too.
    std::vector<ActivityResult> out;
    out.reserve(items.size());
    for (const SessionQuery& item : items) {
        if (!item.session->bg_id) {
            out.emplace_back(Activity::Idle);
            continue;
        }
        auto found = lists.find(item.agent->command);
        // The first agent with a given command runs the listing for the later ones. Three queries
        // with commands a, a and b make two listings. A failed listing is stored as well, so a
        // command that fails or times out is not tried again within this call.
        if (found == lists.end()) {
            auto listing = list_claude_sessions(setup, *item.agent, setup.timings.claude_list_limit);
            SessionListResult list = co_await std::move(listing);
            found = lists.emplace(item.agent->command, std::move(list)).first;
        }
        if (!found->second) {
            // The stored error is copied, since further agents with the same command may need it.
            out.emplace_back(std::unexpected(found->second.error()));
        } else {
            out.emplace_back(listed_activity(driver_.tracker, *found->second, *item.session->bg_id));
        }
    }
    co_return out;
}

runtime::Task<HookReaction> ClaudeHarnessDriver::idle_hook_event(const json::Value& event,
                                                                 const AgentSession& session) {
    const ClaudeHookEvent hook = parse_claude_hook(event);
    if (const auto* stop = std::get_if<ClaudeHookEvent::Stop>(&hook.value)) {
        // A Stop event whose message does not pass stop_message still ends the turn, but as a
        // silent finish with no text to show.
        if (stop_message(*stop)) co_return HookReaction::Finished{*stop->last_assistant_message};
        co_return HookReaction::FinishedSilently{};
    }
    if (std::holds_alternative<ClaudeHookEvent::PermissionPrompt>(hook.value)) {
        // The event itself supplies no text here; the label is worked out from the session's
        // transcript path and id.
        auto labelling = waiting_label(*driver_.tracker.setup, session.transcript_path, session.session_id);
        std::string text = co_await std::move(labelling);
        co_return HookReaction::NeedsYou{std::move(text)};
    }
    co_return HookReaction::Ignored{};
}

runtime::Task<void> ClaudeHarnessDriver::stop(std::chrono::steady_clock::time_point deadline) {
    // Closing comes first, so that no launch can join the group after the abort has gone through
    // it. The join then waits for the aborted tasks to unwind, until the deadline; its result is
    // dropped because nothing further depends on it.
    driver_.launches.close();
    driver_.launches.abort_all();
    auto joining = driver_.launches.join(deadline);
    (void)co_await std::move(joining);
}

}  // namespace parlox::agent
