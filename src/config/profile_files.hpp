// The command line's own work on profile files: making, deleting and writing
// them, the switch while no daemon runs (only the active-profile file
// changes), and the folder copy the overlay extension's install uses. Every
// path of a profile is built from a checked name, so no name can reach a file
// outside the profiles folder. Plain blocking functions; nothing logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/load.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::config {

// profiles/<name>.toml, or the name's refusal.
std::expected<std::filesystem::path, std::string> profile_path(const ProfilePaths& paths, std::string_view name);

// The whole text of a profile, replaced atomically (mode 0600); the folder is
// made when missing. A name that is no profile name writes nothing.
Status write_profile_file(const ProfilePaths& paths, std::string_view name, std::string_view bytes);

// Makes a new, empty profile file; "profiles/<name>.toml is there already"
// when it exists (it is left as it is).
std::expected<void, std::string> profile_write(const ProfilePaths& paths, std::string_view name);

// Removes the profile's file.
std::expected<void, std::string> profile_delete(const ProfilePaths& paths, std::string_view name);

// A client that finds no daemon takes it for restarting while the
// active-profile file is younger than this: the daemon writes the file just
// before it restarts on the new profile.
inline constexpr std::chrono::seconds kProfileRestartWindow{5};

// The switch while parloxd does not run. `target`: none or "next" (the next
// profile that loads, naming those skipped), "base", or a name, which must
// load over config.toml before it is made active. The file it writes is dated
// back past kProfileRestartWindow, since no daemon restarts on it: the next
// switch does not wait for one. The message to print, or the error.
std::expected<std::string, std::string> profile_switch(const ProfilePaths& paths,
                                                       const std::optional<std::string>& target,
                                                       const EnvLookup& env = process_env_lookup());

// "empty", "1 key", "3 keys".
std::string key_count_label(std::size_t n);

// Copies the folder tree: folders recursively, files with their contents and
// permissions, symbolic links as links (never followed, so a link to a parent
// cannot make the copy endless). The first failure stops it; what was copied
// stays.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace parlox::config
