#pragma once

#include <filesystem>
#include <optional>

namespace parlox::cli {

// Where the recordings live, read from `[recording] dir` of the configuration
// file without asking the daemon: "~" and "~/..." are the home folder; any
// problem with the file gives <base_data>/parlox/recordings. Never fails.
std::filesystem::path recordings_folder(const std::filesystem::path& config_file,
                                        const std::filesystem::path& base_data,
                                        const std::optional<std::filesystem::path>& home);

}  // namespace parlox::cli
