#pragma once

// What a running turn tells the user about its work: a short phrase for the
// tool the agent calls ("Reading files"), shown as the turn's activity, and
// the per-turn gate that decides which interim messages are spoken at the
// agent's feedback level.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.hpp"

namespace parlox::agent {

// Never empty; "Working" for a tool it does not know.
std::string progress_phrase(std::string_view tool_name);
// The server part of an MCP tool name ("github" of "mcp__github__create_issue").
std::string mcp_server_phrase(std::string_view server);

enum class ProgressAdmission {
    First,  // the turn's first admitted interim: the acknowledgement
    Later,  // a further one: an update
    Skip,   // not spoken
};

// One per running turn; discarded with it.
struct ProgressTracker {
    using Clock = std::chrono::steady_clock;

    explicit ProgressTracker(config::Feedback level) : feedback(level) {}

    // `text` is the spoken form of an interim message; it is recorded unless
    // the answer is Skip. Summary speaks none, Brief only the first;
    // Conversational also later ones at least 20 whole seconds after the
    // last, unless they repeat one already said.
    ProgressAdmission admit_progress(std::string_view text, Clock::time_point now);

    std::vector<std::string> said;
    std::optional<Clock::time_point> last_said;
    config::Feedback feedback;
};

}  // namespace parlox::agent
