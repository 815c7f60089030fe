#pragma once

// OpenCode, run as "opencode run --standalone --format json" once per turn.
// The session id of a new session is made here and given on the command
// line; the voice instruction goes in front of a new session's first prompt;
// "ask" permissions become rules added to OPENCODE_CONFIG_CONTENT.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/harness.hpp"
#include "util/env.hpp"

namespace parlox::agent {

class OpenCodeHarness final : public ProcessHarness {
public:
    // `env` is the daemon's own environment (OPENCODE_CONFIG_CONTENT).
    explicit OpenCodeHarness(EnvLookup env = process_env_lookup());

    std::string_view harness_display_name() const override { return "OpenCode"; }
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent& agent,
                                                               const AgentSession& session,
                                                               std::string_view prompt) const override;
    bool is_inherited_env_var(std::string_view name) const override;
    // At most a SessionId and one more event a line.
    std::vector<ProcessEvent> parse_output_line(std::string_view line) const override;
    // Never a diagnosis: the driver explains a failure from the lines itself.
    std::optional<std::string> diagnose_stderr(std::string_view, const std::vector<std::string>&) const override {
        return std::nullopt;
    }

private:
    EnvLookup env_;
};

// "ses_", 12 hex digits that sort later ids first, 14 random characters.
std::string opencode_session_id();
// The same from given parts: milliseconds since 1970, the counter's value
// and the random bytes.
std::string opencode_session_id_from(std::uint64_t unix_millis, std::uint16_t counter,
                                     const std::array<std::uint8_t, 14>& random);

// The configuration with the two "ask" rules appended to its "permissions"
// (the existing keys kept in their order), as compact JSON; or the reason
// the current one cannot take them.
std::expected<std::string, std::string> opencode_ask_config(const std::optional<std::string>& current);

// The instruction, a blank line and the prompt; the prompt alone for a blank
// instruction.
std::string opencode_first_prompt(std::string_view instruction, std::string_view prompt);

}  // namespace parlox::agent
