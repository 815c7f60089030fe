#pragma once

// Codex, run as "codex exec --json" once per turn: the voice instruction goes
// in as a configuration override, the session is Codex's own thread id,
// learned from the event stream. Also the small text helpers that the other
// process harnesses and the process driver share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/harness.hpp"
#include "util/env.hpp"

namespace parlox::agent {

class CodexHarness final : public ProcessHarness {
public:
    // `env` is the daemon's own environment (whether CODEX_API_KEY is set).
    explicit CodexHarness(EnvLookup env = process_env_lookup());

    std::string_view harness_display_name() const override { return "Codex"; }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent& agent,
                                                               const AgentSession& session,
                                                               std::string_view prompt) const override;
    bool is_inherited_env_var(std::string_view name) const override;
    // At most one event a line.
    std::vector<ProcessEvent> parse_output_line(std::string_view line) const override;
    std::optional<std::string> diagnose_stderr(std::string_view agent_name,
                                               const std::vector<std::string>& lines) const override;

private:
    EnvLookup env_;
};

// The reason of a "turn.failed" event for the user; `key_set` tells whether
// parloxd has a CODEX_API_KEY of its own.
std::string codex_failure_text(std::string_view message, bool key_set);

// Exactly 8-4-4-4-12 ASCII hex digits (either case) with '-' between.
bool is_uuid_text(std::string_view text);
// ESC and the character after it dropped; after "ESC [" everything up to and
// including the first byte from 0x40 to 0x7E.
std::string strip_terminal_escapes(std::string_view text);
// Each line without escapes and trimmed; empty lines kept.
std::vector<std::string> clean_stderr_lines(const std::vector<std::string>& lines);
// White space collapsed, at most 300 characters (then "..."), and a final
// '.' unless it ends in '.', '!' or '?'.
std::string tidy_failure_text(std::string_view text);
// A TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);

// "Agent '<name>': <Display> failed: <rest>." for the last cleaned line that
// begins "Error: ", if any.
std::optional<std::string> last_error_line_failure(std::string_view agent_name, std::string_view display,
                                                   const std::vector<std::string>& cleaned);

}  // namespace parlox::agent
