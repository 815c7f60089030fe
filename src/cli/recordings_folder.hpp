#pragma once

#include <filesystem>
#include <optional>

#include "util/env.hpp"

namespace parlox::cli {

// Where the recordings live, read from `[recording] dir` of the configuration
// file without asking the daemon, by the daemon's rule (recordings_root); any
// problem with the file counts as no `dir`. None when the folder it needs
// (the home or the data folder) is unknown.
std::optional<std::filesystem::path> recordings_folder(const std::filesystem::path& config_file,
                                                       const std::optional<std::filesystem::path>& base_data,
                                                       const std::optional<std::filesystem::path>& home);

// recordings_folder of this user's config.toml and data folder.
std::optional<std::filesystem::path> recording_store_root(const EnvLookup& env = process_env_lookup());

}  // namespace parlox::cli
