// The environment as the interface saw it when it started. Every choice made
// from the environment reads this copy, never the live environment, so that
// it cannot change under a running interface.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/env.hpp"

namespace parlox::cli::tui {

using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

EnvSnapshot take_env_snapshot();

// The variable's value, or null when it is not set (set but empty is "").
const std::string* env_value(const EnvSnapshot& env, std::string_view name);
// Set to something other than the empty text.
bool env_non_empty(const EnvSnapshot& env, std::string_view name);

// A lookup over a copy of the snapshot, for code that reads an EnvLookup.
EnvLookup snapshot_lookup(const EnvSnapshot& env);
// A lookup over the snapshot where it is, for a use that ends before it
// does: a frame's drawing reads it without copying every variable.
EnvLookup snapshot_view(const EnvSnapshot& env);

}  // namespace parlox::cli::tui
