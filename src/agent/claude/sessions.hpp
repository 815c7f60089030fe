#pragma once

// What Claude Code says of its background runs: `claude agents --json --all`
// read into entries, the entry of one bg id, what that run is doing, and
// `claude stop`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/claude/runner.hpp"
#include "agent/driver.hpp"
#include "util/json_reader.hpp"

namespace parlox::agent {

// An id that may reach a claude command line: not empty and not beginning
// with "-", so that it is never taken for an option.
bool is_usable_claude_id(std::string_view id);

// One run of the list, as far as its members have the expected types.
struct SessionEntry {
    std::optional<std::string> session_id;  // refused when it begins with "-"
    std::optional<std::string> state;
    std::optional<std::string> waiting_for;
    // Only an integer from 0 to 2^31-1; any other non-null value only sets has_pid.
    std::optional<std::int32_t> pid;
    bool has_pid = false;
    bool busy = false;  // "status" is "busy"
    bool operator==(const SessionEntry&) const = default;
};

struct EntryState {
    struct NotListed {
        bool operator==(const NotListed&) const = default;
    };
    // The run is over in Claude Code's view; its state when it gave one.
    struct Ended {
        std::optional<std::string> state;
        bool operator==(const Ended&) const = default;
    };
    struct Working {
        bool operator==(const Working&) const = default;
    };
    struct Blocked {
        std::optional<std::string> waiting_for;
        bool operator==(const Blocked&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };

    using Value = std::variant<NotListed, Ended, Working, Blocked, Done, Other>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    EntryState(T&& v) : value(std::forward<T>(v)) {}
    bool operator==(const EntryState&) const = default;

    Value value;
};

using SessionList = std::vector<json::Value>;
using SessionListResult = std::expected<SessionList, std::string>;

// The list in a successful run's stdout: from its first "[" to the end,
// exactly one JSON array.
SessionListResult parse_session_list(std::string_view stdout_text);

// `claude agents --json --all` under `limit` (5 s inside the waits, 20 s
// from the turn watch).
runtime::Task<SessionListResult> list_claude_sessions(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                                      std::chrono::steady_clock::duration limit);

// The first element that is an object whose "id" is `bg_id` and whose
// "kind" is not "interactive".
std::optional<SessionEntry> find_session_entry(const SessionList& list, std::string_view bg_id);
SessionEntry read_session_entry(const json::Value& element);

EntryState classify_entry(const std::optional<SessionEntry>& entry);
Activity entry_activity(const std::optional<SessionEntry>& entry);

// `claude stop <bg id>` with the command limit (20 s).
runtime::Task<DriverStatus> stop_claude_session(const ClaudeSetup& setup, const config::ResolvedAgent& agent,
                                                std::string bg_id);

}  // namespace parlox::agent
