#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace parlox::config {

inline constexpr std::size_t kMaxProfileName = 32;
inline constexpr const char* kBaseOnlyExplanation =
    "api keys, hotkeys, [[llm_commands]], [[agents]] and [recording] dir stay in config.toml";

// None when `name` may name a profile file; else the refusal.
std::optional<std::string> validate_profile_name(std::string_view name);
// Lower-case ASCII letters, digits, '-' and '_', at least one (also an
// agent's name).
bool valid_profile_name(std::string_view name);

std::string profile_file_label(std::string_view name);
// The file of profile `name` inside `profiles_dir`; the name's refusal when
// it is not a profile name, so that no path is built from an unchecked name.
std::expected<std::filesystem::path, std::string> profile_file_path(const std::filesystem::path& profiles_dir,
                                                                    std::string_view name);
std::string profile_load_warning(std::string_view name, std::string_view reason);
std::string skipped_profile_message(std::string_view file_name, std::string_view reason);

// The active profile (none: the base configuration), or an error text.
std::expected<std::optional<std::string>, std::string> read_active_profile(const std::filesystem::path& path);
// Writes "name\n" or "base\n" privately and atomically; a bad name writes nothing.
Status write_active_profile(const std::filesystem::path& path, const std::optional<std::string>& name);

struct ProfileListing {
    std::vector<std::string> profiles;                         // byte order
    std::vector<std::pair<std::string, std::string>> skipped;  // (file name, reason), byte order
};
Result<ProfileListing> list_profiles(const std::filesystem::path& profiles_dir);

// Key paths that may only be set in config.toml.
bool is_base_only_path(const std::vector<std::string>& path);
bool is_base_only_key(std::string_view dotted);
// Whether the path leads towards a base-only key (so a non-table there is in the way).
bool is_base_only_prefix(const std::vector<std::string>& path);
// Whether a profile's `dotted` key is ignored as base-only when it holds a
// table (`is_table`) or another value: the rule the load strips by, for
// showing.
bool touches_base_only_key(std::string_view dotted, bool is_table);

// The profile to switch to (none: base) for `request` (none or "next": cycle).
std::expected<std::optional<std::string>, std::string> choose_switch_target(const std::vector<std::string>& profiles,
                                                                            const std::optional<std::string>& current,
                                                                            const std::optional<std::string>& request);

std::string skipped_profiles_note(const std::vector<std::string>& skipped);
std::string switch_notice(std::string_view target, const std::vector<std::string>& skipped);
// The reason shown for a skipped candidate, from the text of a failed check.
std::string short_switch_reason(std::string_view name, std::string_view check_text);

inline constexpr const char* kNoProfilesText =
    "no profiles to switch to: add one as profiles/<name>.toml next to config.toml";

}  // namespace parlox::config
