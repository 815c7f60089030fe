// What the interface's core asks of the configuration files: loading the
// editor's document (document.hpp), writing an editor's changes, writing
// chosen keys, reading config.toml again. Each call blocks; the core runs it
// on a job thread and hands the result to the screen.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/config_write.hpp"
#include "cli/tui/document.hpp"
#include "config/write.hpp"

namespace parlox::cli::tui {

using config::fresh_start_text;

using ConfigWritten = std::variant<BaseWritten, ProfileWritten>;

// An editor's `w`: config.toml with vocabulary.txt, after the check that
// neither changed on disk since loading (skipped when forced); for a profile
// editor (`profile` set), the profile's own file.
std::expected<ConfigWritten, WriteFailure> write_config_edits(const ConfigDocument& document,
                                                              const config::VocabularyState& vocabulary,
                                                              const DiskSnapshot& snapshot, const ProfileEdit* profile,
                                                              const ConfigPaths& paths, bool force,
                                                              const EnvLookup& env = process_env_lookup());

// Keys and the values to give them (none removes the key).
using KeyValues = std::vector<std::pair<std::string, FormItem>>;
// The values `source` holds at the keys (its values, else the defaults).
KeyValues key_values(const ConfigDocument& source, std::span<const std::string> keys);

// Writes only these keys into config.toml as it is on disk now (over the
// defaults when it no longer parses): every other key keeps the file's value.
// Unless forced, a file changed since `snapshot` is not written.
// `keep_copy`: the current bytes go to config.toml.bak first.
std::expected<BaseWritten, WriteFailure> write_config_key(const KeyValues& values, const DiskSnapshot& snapshot,
                                                          bool keep_copy, const ConfigPaths& paths, bool force,
                                                          const EnvLookup& env = process_env_lookup());

// config.toml loaded again, its validation findings added as notices
// ("warning: ..." as warnings, an error in the error role).
std::expected<LoadedConfig, std::string> reread_config(const ConfigPaths& paths,
                                                       const EnvLookup& env = process_env_lookup());

}  // namespace parlox::cli::tui
