/*
 * Follows a launched run until one of its sources yields the turn's outcome. The loop sleeps until
 * the next poll or deadline, or until a hook message arrives, and passes each to its handler; a
 * handler returns an outcome to end the turn or nullopt to go on. The handlers run one after
 * another on a single WatchState, while the transcript tail runs beside them with its own inputs.
 * A Stop hook is the quick way to a reply. Without one, a Done entry in the session list starts a
 * grace period, and the transcript is read when that runs out.
 */
#include "agent/claude/watch.hpp"

#include "agent/claude/sessions.hpp"
#include "agent/claude/tail.hpp"
#include "agent/claude/transcript.hpp"
#include "log/log.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeWatchLog = "parloxd::agent";
using WatchClock = std::chrono::steady_clock;
using MaybeOutcome = std::optional<TurnOutcome>;

// Returns null for a non-object, a missing key or a value that is not a string. The pointer leads
// into `object` and is valid only as long as that is.
const std::string* string_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const json::Value* value = object.find(key);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

// Lives in the frame of watch_claude_turn. It refers to the driver and the hook receiver without
// owning them, so both must outlast the loop.
struct WatchState {
    const ClaudeDriver& driver;
    std::shared_ptr<const config::ResolvedAgent> agent;
    AgentSession session;
    std::string bg_id;
    std::optional<WatchClock::time_point> launched_at;
    runtime::Receiver<HookMessage>& hooks;
    TurnSink sink;
    UtcTime turn_started_at;
    // True from a NeedsYou report until the list shows the run working again. A hook and a poll
    // can notice the same prompt, and this flag keeps it from being reported twice.
    bool needs_you = false;
    bool hooks_open = true;
    // Set by the first poll that finds the run done, and cleared when it fires or when the run is
    // seen working or blocked.
    std::optional<WatchClock::time_point> deadline;
    // Deadline reads that found no reply since the run was last seen working or blocked.
    int empty_reads = 0;

    const ClaudeSetup& setup() const { return *driver.tracker.setup; }
    const std::string& name() const { return agent->name; }
    std::string prefix() const { return "Agent '" + agent->name + "': "; }
};

// Passes the turn's start time along with the session, which ties the read to this turn. Empty
// means no reply was found.
runtime::Task<std::optional<std::string>> transcript_reply(const WatchState& w) {
    auto reading = read_assistant_text(w.setup(), w.session.transcript_path, w.session.session_id, w.turn_started_at);
    std::optional<std::string> text = co_await std::move(reading);
    co_return text;
}

runtime::Task<std::string> waiting_text(const WatchState& w) {
    auto labelling = waiting_label(w.setup(), w.session.transcript_path, w.session.session_id);
    std::string text = co_await std::move(labelling);
    co_return text;
}

// Sorts out messages from before the launch first, then handles permission prompts, and treats a
// Stop as the end of the turn. Other events change nothing.
runtime::Task<MaybeOutcome> on_hook(WatchState& w, HookMessage message) {
    const ClaudeHookEvent event = parse_claude_hook(message.event);
    // With a launch at 10:00:05, a message received at 10:00:04 belongs to the run before, and one
    // received at exactly 10:00:05 to this turn. An older Stop with text is passed on as the
    // session's own reply but must not end this turn.
    if (w.launched_at && message.received_at < *w.launched_at) {
        const auto* stop = std::get_if<ClaudeHookEvent::Stop>(&event.value);
        if (stop && stop_message(*stop)) {
            log::debug(kClaudeWatchLog, "agent '{}': a Stop from before this turn's launch is the session's own reply",
                       w.name());
            w.sink.report(TurnEvent::OwnReply{*stop->last_assistant_message});
        } else {
            log::debug(kClaudeWatchLog, "agent '{}': ignored a hook event from before this turn's launch", w.name());
        }
        co_return std::nullopt;
    }
    if (std::holds_alternative<ClaudeHookEvent::PermissionPrompt>(event.value)) {
        if (!w.needs_you) {
            w.needs_you = true;
            auto labelling = waiting_text(w);
            std::string text = co_await std::move(labelling);
            w.sink.report(TurnEvent::NeedsYou{std::move(text)});
        }
        co_return std::nullopt;
    }
    const auto* stop = std::get_if<ClaudeHookEvent::Stop>(&event.value);
    if (!stop) co_return std::nullopt;
    // The path is updated before any reply is read, because transcript_reply below uses it. An
    // unchanged path is not reported again.
    if (const auto path = hook_transcript_path(*stop);
        path && (!w.session.transcript_path || !same_path(*w.session.transcript_path, *path))) {
        w.session.transcript_path = *path;
        w.sink.report(TurnEvent::Session{w.session});
    }
    if (stop_message(*stop)) co_return TurnOutcome::Replied{*stop->last_assistant_message};
    // A Stop ends the turn even without a usable message: the transcript is tried once, and if
    // that has nothing either, the reply is an empty string.
    auto reading = transcript_reply(w);
    std::optional<std::string> text = co_await std::move(reading);
    co_return TurnOutcome::Replied{text.value_or("")};
}

// Polls the list once and turns the run's entry into a report, a change of deadline or an outcome.
runtime::Task<MaybeOutcome> on_tick(WatchState& w) {
    auto listing = list_claude_sessions(w.setup(), *w.agent, w.setup().timings.claude_watch_list_limit);
    const SessionListResult list = co_await std::move(listing);
    // A failed poll says nothing about the run, so the deadline and flags stay as they are and the
    // next tick tries again.
    if (!list) {
        log::warn(kClaudeWatchLog, "agent '{}': poll failed: {}", w.name(), list.error());
        co_return std::nullopt;
    }
    const std::optional<SessionEntry> entry = find_session_entry(*list, w.bg_id);
    if (entry) {
        w.driver.tracker.remember_session_process(w.bg_id, *entry);
        // Only fills a missing id. This completes a session that was started but not found in the
        // list at launch.
        if (entry->session_id && !w.session.session_id) {
            w.session.session_id = entry->session_id;
            w.sink.report(TurnEvent::Session{w.session});
        }
    }
    const EntryState state = classify_entry(entry);
    if (std::holds_alternative<EntryState::NotListed>(state.value)) {
        w.driver.tracker.forget_session_processes(w.bg_id);
        // Reporting an empty session withdraws the ids reported earlier, in line with the message
        // that the next turn starts a new one.
        w.sink.report(TurnEvent::Session{AgentSession{}});
        co_return TurnOutcome::Failure{w.prefix() +
                                       "the session ended, Claude Code no longer lists it. The next turn starts a "
                                       "new one."};
    }
    if (const auto* ended = std::get_if<EntryState::Ended>(&state.value)) {
        // A run that ended as done may have replied without a Stop being seen. If the transcript
        // has no text, control falls through to the failure at the end of this block.
        if (ended->state == "done") {
            auto reading = transcript_reply(w);
            std::optional<std::string> text = co_await std::move(reading);
            if (text) co_return TurnOutcome::RepliedFromTranscript{std::move(*text)};
        }
        if (ended->state == "failed") {
            co_return TurnOutcome::Failure{w.prefix() + "the session failed. Open it with `claude attach " + w.bg_id +
                                           "` to see why."};
        }
        co_return TurnOutcome::Failure{w.prefix() + "the session ended before replying. The next turn continues it."};
    }
    if (std::holds_alternative<EntryState::Working>(state.value)) {
        // Work after a Done entry means the turn was not over, so the grace period is called off
        // and the count of empty reads starts again.
        w.deadline.reset();
        w.empty_reads = 0;
        if (w.needs_you) {
            w.needs_you = false;
            w.sink.report(TurnEvent::Working{});
        }
    } else if (const auto* blocked = std::get_if<EntryState::Blocked>(&state.value)) {
        w.deadline.reset();
        w.empty_reads = 0;
        if (!w.needs_you) {
            w.needs_you = true;
            std::string text = "The agent needs you.";
            // The label is looked up for a permission prompt or when no reason is given; another
            // reason gets the general text.
            if (!blocked->waiting_for || *blocked->waiting_for == "permission prompt") {
                auto labelling = waiting_text(w);
                text = co_await std::move(labelling);
            }
            w.sink.report(TurnEvent::NeedsYou{std::move(text)});
        }
    } else if (std::holds_alternative<EntryState::Done>(state.value)) {
        // Set only once per stretch of Done. With a poll every 2 s and a grace of 5 s, moving it
        // at each poll would keep it from ever expiring.
        if (!w.deadline) w.deadline = WatchClock::now() + w.driver.done_grace;
    }
    co_return std::nullopt;
}

runtime::Task<MaybeOutcome> on_deadline(WatchState& w) {
    // Cleared first, so that after an empty read the next poll that finds the run done can start a
    // new grace period.
    w.deadline.reset();
    auto reading = transcript_reply(w);
    std::optional<std::string> text = co_await std::move(reading);
    if (text) {
        log::info(kClaudeWatchLog, "agent '{}': turn done without a Stop hook; read the transcript", w.name());
        co_return TurnOutcome::RepliedFromTranscript{std::move(*text)};
    }
    // The first two empty reads let the watch go on, which gives the transcript time to be
    // written; the third fails the turn.
    if (++w.empty_reads <= 2) co_return std::nullopt;
    log::warn(kClaudeWatchLog, "agent '{}': the session is done but this turn wrote nothing", w.name());
    co_return TurnOutcome::Failure{w.prefix() + "That turn was interrupted, say it again."};
}

// Each round waits once, then handles the message, the deadline and the poll in that order. A Stop
// that arrives together with the deadline therefore wins over the transcript.
runtime::Task<TurnOutcome> watch_loop(WatchState& w) {
    const auto interval = w.driver.watch_interval;
    // The ticker's first tick is taken at once: the first poll comes one
    // interval after the start.
    WatchClock::time_point next_tick = WatchClock::now() + interval;
    for (;;) {
        WatchClock::time_point wake_at = next_tick;
        if (w.deadline && *w.deadline < wake_at) wake_at = *w.deadline;
        std::optional<HookMessage> message;
        if (w.hooks_open) {
            auto receiving = w.hooks.recv();
            auto sleeping = runtime::sleep_until(wake_at);
            auto racing = runtime::first_of(std::move(receiving), std::move(sleeping));
            auto next = co_await std::move(racing);
            // Both may have ended: a message taken is never lost.
            if (next.a) {
                // The outer optional tells whether the receive finished, the inner one whether it
                // brought a message. Finished without a message means the channel is closed, and
                // later rounds only sleep.
                if (*next.a) {
                    message = std::move(**next.a);
                } else {
                    w.hooks_open = false;
                }
            }
        } else {
            co_await runtime::sleep_until(wake_at);
        }
        if (message) {
            auto handling = on_hook(w, std::move(*message));
            MaybeOutcome outcome = co_await std::move(handling);
            if (outcome) co_return std::move(*outcome);
        }
        // Read after the hook was handled, since that may have taken long enough for a deadline or
        // tick to fall due.
        const auto now = WatchClock::now();
        if (w.deadline && now >= *w.deadline) {
            auto reading = on_deadline(w);
            MaybeOutcome outcome = co_await std::move(reading);
            if (outcome) co_return std::move(*outcome);
        }
        if (now >= next_tick) {
            next_tick += interval;
            // Drops missed polls instead of catching up in a burst. With an interval of 2 s, a
            // tick due at 10 and handled at 15 would next be due at 12, so it is set to 17.
            if (next_tick <= now) next_tick = now + interval;
            auto polling = on_tick(w);
            MaybeOutcome outcome = co_await std::move(polling);
            if (outcome) co_return std::move(*outcome);
        }
    }
}

}  // namespace

// Never fails: an event without a name, or of a kind not handled here, becomes Other, which the
// watch ignores.
ClaudeHookEvent parse_claude_hook(const json::Value& event) {
    const std::string* name = string_member(event, "hook_event_name");
    if (!name) return ClaudeHookEvent::Other{};
    if (*name == "Notification") {
        const std::string* type = string_member(event, "notification_type");
        if (type && *type == "permission_prompt") return ClaudeHookEvent::PermissionPrompt{};
        return ClaudeHookEvent::Other{};
    }
    if (*name == "Stop") {
        // A Stop counts even when its members are missing or of the wrong type; they are just left
        // unset, and the watch turns to the transcript.
        ClaudeHookEvent::Stop stop;
        if (const std::string* message = string_member(event, "last_assistant_message")) {
            stop.last_assistant_message = *message;
        }
        if (const std::string* path = string_member(event, "transcript_path")) stop.transcript_path = *path;
        return stop;
    }
    return ClaudeHookEvent::Other{};
}

std::optional<fs::path> hook_transcript_path(const ClaudeHookEvent::Stop& stop) {
    // A relative path would be read against parloxd's own folder.
    if (!stop.transcript_path) return std::nullopt;
    fs::path path(*stop.transcript_path);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::string> stop_message(const ClaudeHookEvent::Stop& stop) {
    // Trimming serves only the test. The message itself is returned with its white space, so "
    // ok\n" comes back unchanged while " \n" gives nullopt.
    if (!stop.last_assistant_message || utf8::trim(*stop.last_assistant_message).empty()) return std::nullopt;
    return stop.last_assistant_message;
}

runtime::Task<TurnOutcome> watch_claude_turn(const ClaudeDriver& driver,
                                             std::shared_ptr<const config::ResolvedAgent> agent,
                                             AgentSession session, std::optional<WatchClock::time_point> launched_at,
                                             TurnChannels channels, UtcTime turn_started_at) {
    // Both the list lookup and the process tracking go by the bg id, so without one the run cannot
    // be followed at all.
    if (!session.bg_id) {
        co_return TurnOutcome::Failure{"Agent '" + agent->name +
                                       "': parlox lost track of that turn after a restart, and it may still be "
                                       "running. `claude agents` lists it."};
    }
    // Must be built before the tail's inputs, which move `session` away. The loop and the tail
    // each hold their own session from here on.
    WatchState w{.driver = driver,
                 .agent = agent,
                 .session = session,
                 .bg_id = *session.bg_id,
                 .launched_at = launched_at,
                 .hooks = channels.hooks,
                 .sink = channels.sink,
                 .turn_started_at = turn_started_at};
    TailInputs tail{.period = driver.tracker.setup->timings.claude_tail_period,
                    .turn_started_at = turn_started_at,
                    .quiet = !launched_at,
                    .session = std::move(session),
                    .sink = channels.sink};
    // The tail lives inside the watch: it ends with it, however it ends.
    auto watching = watch_loop(w);
    auto tailing = tail_claude_transcript(*driver.tracker.setup, std::move(tail));
    auto racing = runtime::first_of(std::move(watching), std::move(tailing));
    auto ended = co_await std::move(racing);
    // The loop's outcome is looked at first, so it counts even if the tail finished in the same
    // round. An exception from the loop is passed on; the failure below is left for a tail that
    // ended by itself.
    if (ended.a) co_return std::move(*ended.a);
    if (ended.a_error) std::rethrow_exception(ended.a_error);
    co_return TurnOutcome::Failure{"Agent '" + agent->name + "': the transcript tail ended the watch."};
}

}  // namespace parlox::agent
