/*
 * Asks the agent's command which background runs exist, and stops one by id. The list goes from
 * raw stdout to JSON elements, from there to the one entry with a given id, and then to a state or
 * a plain activity. Reading is lenient per member: a missing or wrongly typed member leaves its
 * field empty and does not reject the entry. Both commands go through run_claude, and their
 * failures come back as text in the error side of the result.
 */
#include "agent/claude/sessions.hpp"

#include "log/log.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kClaudeSessionsLog = "parloxd::agent";

// The pointer goes into `object` and is valid no longer than it; null stands for a missing member
// as well as for one that is not a string.
const std::string* session_string(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
    if (const std::string* s = session_string(object, key)) return *s;
    return std::nullopt;
}

}  // namespace

// The empty test has to come first, as front() on an empty view is undefined.
bool is_usable_claude_id(std::string_view id) { return !id.empty() && id.front() != '-'; }

SessionListResult parse_session_list(std::string_view stdout_text) {
    // Text printed ahead of the list is passed over: in a stdout of "note" and a newline followed
    // by the array, parsing starts at offset 5. Whitespace after the array is trimmed, but other
    // trailing text makes the parse fail.
    const std::size_t open = stdout_text.find('[');
    if (open == std::string_view::npos) {
        return std::unexpected(std::string("`claude agents --json` printed no JSON list"));
    }
    auto parsed = json::parse(utf8::trim_end(stdout_text.substr(open)));
    if (!parsed) return std::unexpected("`claude agents --json` printed invalid JSON: " + parsed.error().text());
    // It began with "[", so it is an array.
    return std::move(*parsed).items();
}

runtime::Task<SessionListResult> list_claude_sessions(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                                      std::chrono::steady_clock::duration limit) {
    auto running = run_claude(setup, agent, {"agents", "--json", "--all"}, limit);
    ClaudeOutput run = co_await std::move(running);
    if (!run) co_return std::unexpected(std::move(run.error()));
    // The command ran but exited nonzero: stdout is not parsed, and the message is built from the
    // trimmed, shortened stderr.
    if (!run->success) {
        co_return std::unexpected("`claude agents --json --all` failed: " + cut_quoted_text(std::string(utf8::trim(run->err))));
    }
    co_return parse_session_list(run->out);
}

SessionEntry read_session_entry(const json::Value& element) {
    SessionEntry entry;
    entry.session_id = optional_string(element, "sessionId");
    // An unusable id is treated as absent, so code that later puts the session id on a command
    // line can't pick it up from here.
    if (entry.session_id && !is_usable_claude_id(*entry.session_id)) entry.session_id.reset();
    entry.state = optional_string(element, "state");
    entry.waiting_for = optional_string(element, "waitingFor");
    // The flag is set before the range check because classify_entry and entry_activity go by the
    // flag alone. A pid given as the string "12" sets has_pid and leaves pid empty; a null pid
    // sets neither.
    if (const json::Value* pid = element.find("pid"); pid && !pid->is_null()) {
        entry.has_pid = true;
        // Above 2^31-1 it would not fit a pid; it still says the run has one.
        if (pid->kind() == json::Kind::U64 && pid->as_u64() <= 0x7fffffffu) {
            entry.pid = static_cast<std::int32_t>(pid->as_u64());
        }
    }
    const std::string* status = session_string(element, "status");
    entry.busy = status && *status == "busy";
    return entry;
}

// An interactive element with the same id doesn't end the search; a later background one can still
// match. An element without a "kind" is accepted.
std::optional<SessionEntry> find_session_entry(const SessionList& list, std::string_view bg_id) {
    for (const json::Value& element : list) {
        if (!element.is_object()) continue;
        const std::string* id = session_string(element, "id");
        if (!id || *id != bg_id) continue;
        const std::string* kind = session_string(element, "kind");
        if (kind && *kind == "interactive") continue;
        return read_session_entry(element);
    }
    return std::nullopt;
}

EntryState classify_entry(const std::optional<SessionEntry>& entry) {
    if (!entry) return EntryState::NotListed{};
    // Tested ahead of the state text, so an entry that says "working" but has no pid is Ended with
    // state "working".
    if (!entry->has_pid) return EntryState::Ended{entry->state};
    if (!entry->state) return EntryState::Other{};
    const std::string& state = *entry->state;
    if (state == "working") return EntryState::Working{};
    if (state == "blocked") return EntryState::Blocked{entry->waiting_for};
    if (state == "done") return EntryState::Done{};
    if (state == "stopped" || state == "failed") return EntryState::Ended{state};
    // A state word not known here lands in Other, which entry_activity then judges by the busy
    // flag.
    return EntryState::Other{};
}

Activity entry_activity(const std::optional<SessionEntry>& entry) {
    if (!entry || !entry->has_pid) return Activity::Idle;
    const EntryState state = classify_entry(entry);
    if (std::holds_alternative<EntryState::Working>(state.value)) return Activity::Working;
    if (std::holds_alternative<EntryState::Blocked>(state.value)) return Activity::Blocked;
    // For these two the state alone doesn't settle it: "done" with status "busy" counts as
    // Working, and "done" with another status or none as Idle.
    if (std::holds_alternative<EntryState::Done>(state.value) ||
        std::holds_alternative<EntryState::Other>(state.value)) {
        return entry->busy ? Activity::Working : Activity::Idle;
    }
    // What remains is a run that has a pid but whose state is "stopped" or "failed".
    return Activity::Idle;
}

runtime::Task<DriverStatus> stop_claude_session(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                                std::string bg_id) {
    // Only ids read through our readers get here; one from elsewhere that
    // looks like an option is never handed to claude.
    if (!is_usable_claude_id(bg_id)) {
        co_return std::unexpected("`claude stop` was not run for the bg id '" + bg_id + "'");
    }
    // The argument list takes a copy of `bg_id`, which the messages after the await still use.
    auto running = run_claude(setup, agent, {"stop", bg_id}, setup.timings.claude_command_limit);
    ClaudeOutput run = co_await std::move(running);
    if (!run) co_return std::unexpected(std::move(run.error()));
    if (!run->success) {
        co_return std::unexpected("`claude stop " + bg_id + "` failed: " + cut_quoted_text(std::string(utf8::trim(run->err))));
    }
    log::debug(kClaudeSessionsLog, "agent '{}': stopped bg {}", agent.name, bg_id);
    co_return DriverStatus{};
}

}  // namespace parlox::agent
