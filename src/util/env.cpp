/*
 * Copies environment variables into strings, keeping an unset name (nullopt) apart from an empty
 * value.
 */
#include "util/env.hpp"

#include <cstdlib>

namespace parlox {

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

EnvLookup process_env_lookup() { return &process_env; }

}  // namespace parlox
