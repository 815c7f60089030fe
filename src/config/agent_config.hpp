// The [[agents]] entries of config.toml turned into the agents the daemon can
// drive. Resolution never fails: an unusable entry is skipped with one
// warning, a repairable one is kept, repaired and warned about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config {

enum class Harness : std::uint8_t { Claude, OpenCode, Codex, Copilot };
enum class Permissions : std::uint8_t { Auto, Bypass, Ask };
enum class Feedback : std::uint8_t { Summary, Brief, Conversational };

// Wire names: in config.toml, agents.json and messages.
std::string_view harness_name(Harness harness);
std::string_view permissions_name(Permissions permissions);
std::string_view feedback_name(Feedback feedback);

// Trimmed, ASCII lower-cased, compared with the wire names.
std::optional<Harness> parse_harness(std::string_view text);
std::optional<Permissions> parse_permissions(std::string_view text);
std::optional<Feedback> parse_feedback(std::string_view text);

extern const std::string_view DEFAULT_REPLY_INSTRUCTION;
extern const std::string_view BRIEF_FEEDBACK_RULES;          // begins with one space
extern const std::string_view CONVERSATIONAL_FEEDBACK_RULES;  // begins with one space

struct ResolvedAgent {
    std::string name;  // trimmed; only a-z, 0-9, '-' and '_'
    std::filesystem::path dir;
    std::string command;
    std::vector<std::string> args;
    std::string instruction;
    std::optional<std::string> hotkey;  // trimmed, absent when blank; kept even when it does not parse
    std::optional<std::string> new_session_hotkey;
    Harness harness = Harness::Claude;
    Permissions permissions = Permissions::Auto;
    Feedback feedback = Feedback::Brief;
};

struct AgentValidation {
    std::vector<ResolvedAgent> agents;
    std::vector<std::string> warnings;
};

// HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env);

// "~" and "~/rest" under `home`; anything else (and everything when the home
// folder is unknown) as written, after trimming.
std::filesystem::path expand_home(std::string_view text, const std::optional<std::filesystem::path>& home);

// expand_home, then a relative result joined onto `working_dir` when known;
// empty and "." components dropped, ".." kept.
std::filesystem::path resolve_agent_dir(std::string_view dir, const std::optional<std::filesystem::path>& working_dir,
                                        const std::optional<std::filesystem::path>& home);

// Reads the current working folder once, the home folder when a path asks
// for it, and examines each entry's folder.
AgentValidation validate_agents(const std::vector<AgentConfig>& entries,
                                const EnvLookup& env = process_env_lookup());

}  // namespace parlox::config
