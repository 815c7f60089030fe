#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// Small operations the terminal screens share.

// "ggml-<name>.bin": "base.en" names the default model file.
std::string model_file_name(std::string_view model);
std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model);

// Where the recordings live, read from `[recording] dir` of the configuration
// file without asking the daemon: "~" and "~/..." are the home folder; any
// problem with the file gives <base_data>/parlox/recordings. Never fails.
std::filesystem::path recordings_folder(const std::filesystem::path& config_file,
                                        const std::filesystem::path& base_data,
                                        const std::optional<std::filesystem::path>& home);

// A monitor of an output device (its name ends in ".monitor"), unless the
// listing flagged the entry.
bool is_monitor_source(std::string_view device_name, bool listing_flag);

// The agents as a TOML array of tables ("[[agents]]" blocks), keys in the
// order users know from the configuration reference; unset optional keys and
// an empty `args` left out. Fails for text TOML cannot hold (invalid UTF-8).
Result<std::string> agents_to_toml(const std::vector<config::AgentConfig>& agents);

}  // namespace parlox::cli
