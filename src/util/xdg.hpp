#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/env.hpp"

namespace parlox::xdg {

// What a caller says when it needs the data directory and there is none.
inline constexpr std::string_view kNoDataDirectory = "cannot find the data directory: set XDG_DATA_HOME or HOME";

// HOME when set and non-empty, else the user database entry of this uid.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env_lookup());

// Each base directory is its variable when that holds an absolute path, else its
// usual place under the home directory; none when there is no home directory.
std::optional<std::filesystem::path> config_home(const EnvLookup& env = process_env_lookup());
std::optional<std::filesystem::path> state_home(const EnvLookup& env = process_env_lookup());
std::optional<std::filesystem::path> data_home(const EnvLookup& env = process_env_lookup());
std::optional<std::filesystem::path> cache_home(const EnvLookup& env = process_env_lookup());
// XDG_RUNTIME_DIR when absolute; it has no fallback under the home directory.
std::optional<std::filesystem::path> runtime_dir(const EnvLookup& env = process_env_lookup());

}  // namespace parlox::xdg
