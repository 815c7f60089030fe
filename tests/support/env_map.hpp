#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/env.hpp"

namespace parlox::testing {

// An environment made of the given variables only.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace parlox::testing
