#pragma once

#include <functional>
#include <optional>
#include <string>

namespace parlox {

// How code reads the environment; tests pass their own map instead of calling
// setenv in a process that may have threads.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

std::optional<std::string> process_env(const std::string& name);
EnvLookup process_env_lookup();

}  // namespace parlox
