#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/env.hpp"

namespace parlox::testing {

using EnvMap = std::map<std::string, std::string>;

inline std::optional<std::string> find_var(const EnvMap& vars, const std::string& name) {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
}

// An environment made of the given variables only.
inline EnvLookup env_of(EnvMap vars) {
    return [vars = std::move(vars)](const std::string& name) { return find_var(vars, name); };
}

// An environment that reads `vars` as they are at each lookup, for a test that
// changes them later; `vars` must outlive it.
inline EnvLookup env_view(const EnvMap& vars) {
    return [&vars](const std::string& name) { return find_var(vars, name); };
}

}  // namespace parlox::testing
