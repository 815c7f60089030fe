#pragma once

// Copilot, run with JSON output once per turn. The voice instruction reaches
// it as an instruction file in a folder of the agent's own, which
// COPILOT_CUSTOM_INSTRUCTIONS_DIRS points to; the id of a new session is
// chosen here, so the session is known before the program starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/process/harness.hpp"
#include "util/env.hpp"

namespace parlox::agent {

class CopilotHarness final : public ProcessHarness {
public:
    // `instruction_root` is copilot_instruction_root of the agents.json path;
    // none without a data folder. `env` is the daemon's own environment.
    explicit CopilotHarness(std::optional<std::filesystem::path> instruction_root,
                            EnvLookup env = process_env_lookup());

    std::string_view harness_display_name() const override { return "Copilot"; }
    // Writes the agent's instruction file when its text changed.
    std::expected<TurnCommand, std::string> build_turn_command(const config::ResolvedAgent& agent,
                                                               const AgentSession& session,
                                                               std::string_view prompt) const override;
    bool is_inherited_env_var(std::string_view name) const override;
    std::vector<ProcessEvent> parse_output_line(std::string_view line) const override;
    std::optional<std::string> diagnose_stderr(std::string_view agent_name,
                                               const std::vector<std::string>& lines) const override;

    const std::optional<std::filesystem::path>& instruction_root() const { return root_; }

private:
    std::optional<std::filesystem::path> root_;
    EnvLookup env_;
};

// The folder "copilot" beside agents.json.
std::optional<std::filesystem::path> copilot_instruction_root(const std::optional<std::filesystem::path>& agents_json);

// <root>/<name>/.github/instructions/parlox-voice.instructions.md
std::filesystem::path copilot_instruction_file(const std::filesystem::path& root, std::string_view agent_name);
// The file's content: front matter that applies it everywhere, then the instruction.
std::string copilot_instruction_content(std::string_view trimmed_instruction);

// The agent's instruction folder <root>/<name>, written through a
// ".md.partial" file and a rename only when the text changed; none for a
// blank instruction.
std::expected<std::optional<std::filesystem::path>, std::error_code> write_copilot_instruction(
    const std::filesystem::path& root, const config::ResolvedAgent& agent);

// The variable's new value: the current one (when set and not blank), a
// comma, and the folder; or why the folder cannot be listed in it.
std::expected<std::string, std::string> copilot_instruction_dirs_value(const std::optional<std::string>& current,
                                                                        const std::filesystem::path& folder);

// A random (version 4) UUID in lower case.
std::string new_session_uuid();

// The object's `key` string, or "mcp__<server>__<tool>" for an MCP tool.
std::optional<std::string> copilot_tool_name(const json::Value& object, std::string_view key);

// A failure text of an error event's data (none: no data).
std::string copilot_error_text(const json::Value* data);

}  // namespace parlox::agent
