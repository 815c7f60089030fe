#pragma once

// A Claude Code turn, once its run was launched (or found again after a
// restart), is followed to its end through three sources: the hook events
// its settings install, the session list polled every watch interval, and
// the transcript (tailed for progress, read once for a reply that came
// without a Stop hook).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/claude/tracker.hpp"
#include "agent/driver.hpp"
#include "agent/store.hpp"
#include "config/agent_config.hpp"
#include "runtime/task.hpp"
#include "util/json_reader.hpp"

namespace parlox::agent {

struct ClaudeHookEvent {
    struct Stop {
        std::optional<std::string> last_assistant_message;
        std::optional<std::string> transcript_path;
        bool operator==(const Stop&) const = default;
    };
    struct PermissionPrompt {
        bool operator==(const PermissionPrompt&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };
    using Value = std::variant<Stop, PermissionPrompt, Other>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    ClaudeHookEvent(T&& v) : value(std::forward<T>(v)) {}
    bool operator==(const ClaudeHookEvent&) const = default;

    Value value;
};

// Hook payloads come from outside: only members of the expected types count.
ClaudeHookEvent parse_claude_hook(const json::Value& event);

// The hook's transcript path when it can be used: absolute only.
std::optional<std::filesystem::path> hook_transcript_path(const ClaudeHookEvent::Stop& stop);

// The message when it says something besides white space.
std::optional<std::string> stop_message(const ClaudeHookEvent::Stop& stop);

// Follows the run of `session.bg_id` to the turn's end. Without
// `launched_at` (a restored turn) every hook event counts as this turn's
// and the tail reports no interims. The driver outlives the watch.
runtime::Task<TurnOutcome> watch_claude_turn(const ClaudeDriver& driver,
                                             std::shared_ptr<const config::ResolvedAgent> agent,
                                             AgentSession session,
                                             std::optional<std::chrono::steady_clock::time_point> launched_at,
                                             TurnChannels channels, UtcTime turn_started_at);

}  // namespace parlox::agent
