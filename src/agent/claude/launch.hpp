#pragma once

// Starting or resuming a Claude Code background run: `claude --bg …`, in a
// scope of its own when the daemon runs inside a service; its bg id read
// from the output; a copy that a resume started instead of continuing in
// place stopped and removed; a run whose turn was stopped meanwhile stopped
// again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/claude/tracker.hpp"
#include "agent/driver.hpp"
#include "config/agent_config.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace parlox::agent {

// The session a resume continues.
struct ResumeTarget {
    std::optional<std::string> session_id;
    std::optional<std::string> bg_id;
    bool operator==(const ResumeTarget&) const = default;
};

// What one launch needs; moved into its task.
struct ClaudeLaunch {
    std::shared_ptr<const config::ResolvedAgent> agent;
    std::vector<std::string> args;  // beginning with "--bg"
    AgentSession session;
    std::optional<ResumeTarget> resume;  // none for a new session
    bool scoped = false;
    ClaudeSessionTracker tracker;
    TurnSink sink;
};

struct LaunchOutcome {
    // The run started; `session` is the input's with the new bg id.
    struct Launched {
        std::string bg_id;
        AgentSession session;
        bool operator==(const Launched&) const = default;
    };
    // The resume started a copy, which was stopped and removed.
    struct CopyRemoved {
        std::string copy;
        bool operator==(const CopyRemoved&) const = default;
    };
    // The copy note named the session itself: resume once more.
    struct ResumeAgain {
        std::string bg_id;
        bool operator==(const ResumeAgain&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Launched, CopyRemoved, ResumeAgain, Failed>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    LaunchOutcome(T&& v) : value(std::forward<T>(v)) {}
    bool operator==(const LaunchOutcome&) const = default;

    Value value;
};

// The first "backgrounded · <id>" line's id (ASCII letters, digits, "-").
std::optional<std::string> parse_bg_id(std::string_view text);
// The id after the first "started a copy as ".
std::optional<std::string> find_copy_note(std::string_view text);
// The run to remove after a resume, if any.
std::optional<std::string> copy_to_remove(const std::optional<std::string>& target_bg, std::string_view new_bg,
                                          const std::optional<std::string>& copy_note);
// "session <id>", "bg <id>" or "the session".
std::string resume_target_label(const ResumeTarget& target);

runtime::Task<LaunchOutcome> launch_claude_session(ClaudeLaunch launch);

// The launch as a task of `launches`: it runs to its end when the caller is
// dropped, and is aborted with the group.
runtime::Task<LaunchOutcome> spawn_claude_launch(runtime::TaskGroup& launches, ClaudeLaunch launch);

}  // namespace parlox::agent
