#include "cli/tui/env_snapshot.hpp"

#include <unistd.h>

#include "util/utf8.hpp"

namespace parlox::cli::tui {

EnvSnapshot take_env_snapshot() {
    EnvSnapshot env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Only text can be shown or compared; other entries are skipped.
        if (!utf8::is_valid(text)) continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

const std::string* env_value(const EnvSnapshot& env, std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
}

bool env_non_empty(const EnvSnapshot& env, std::string_view name) {
    const std::string* value = env_value(env, name);
    return value && !value->empty();
}

EnvLookup snapshot_lookup(const EnvSnapshot& env) {
    return [copy = env](const std::string& name) -> std::optional<std::string> {
        if (const std::string* value = env_value(copy, name)) return *value;
        return std::nullopt;
    };
}

EnvLookup snapshot_view(const EnvSnapshot& env) {
    return [&env](const std::string& name) -> std::optional<std::string> {
        if (const std::string* value = env_value(env, name)) return *value;
        return std::nullopt;
    };
}

}  // namespace parlox::cli::tui
