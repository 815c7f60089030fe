/*
 * Picks the environment entries a turn child keeps and gives the output parsers JSON lookups that
 * pass a null along, so a caller can follow a path of keys without testing each step.
 */
#include "agent/process/harness.hpp"

#include "util/utf8.hpp"

namespace parlox::agent {

std::vector<std::string> turn_env_filter(const std::vector<std::string>& environment, const ProcessHarness& harness,
                                         const SharedEnvList& is_shared) {
    std::vector<std::string> kept;
    kept.reserve(environment.size());
    for (const auto& entry : environment) {
        // An entry without '=' counts as a name in full: find gives npos and substr then takes the
        // whole string.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        const bool offered = utf8::is_valid(name);
        if (offered && ((is_shared && is_shared(name)) || harness.is_inherited_env_var(name))) continue;
        kept.push_back(entry);
    }
    return kept;
}

std::optional<json::Value> read_json_line(std::string_view line) {
    auto value = json::parse(utf8::trim(line));
    if (!value) return std::nullopt;
    return std::move(*value);
}

const json::Value* member(const json::Value* value, std::initializer_list<std::string_view> path) {
    for (const std::string_view key : path) {
        // Tested before each key, so a gap midway ends the walk with null; an empty path gives
        // back the value itself.
        if (!value) return nullptr;
        value = value->find(key);
    }
    return value;
}

const std::string* string_member(const json::Value* value, std::initializer_list<std::string_view> path) {
    const json::Value* found = member(value, path);
    return found && found->is_string() ? &found->as_string() : nullptr;
}

}  // namespace parlox::agent
