#include "cli/tui/env_snapshot.hpp"

#include <unistd.h>

namespace parlox::cli::tui {

EnvSnapshot take_env_snapshot() {
    EnvSnapshot env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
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

}  // namespace parlox::cli::tui
