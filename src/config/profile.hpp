// A profile laid over config.toml: base-only keys stripped from the profile,
// the profile merged into the base table key by key, and the load with its
// fallbacks. A profile that does not apply never stops anything: the result
// then carries the base configuration and the reason.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/value.hpp>

#include "config/load.hpp"
#include "config/startup_load.hpp"
#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config {

// Removes from `table` (standing at `path`, empty at the top) every key that
// may only be set in config.toml, and every non-table where a table leading
// to such a key belongs (a top-level `general = 1`); appends their dotted
// paths in walk order (keys in byte order, depth first).
void strip_base_only_keys(tomldoc::Table& table, const std::vector<std::string>& path,
                          std::vector<std::string>& stripped);

// Lays `profile` (standing at `path`) over `base`: tables merge key by key,
// every other value replaces the base's whole. Adds to `set_keys` the dotted
// paths of the leaves the profile places.
void merge_profile_table(tomldoc::Table& base, const tomldoc::Table& profile, const std::vector<std::string>& path,
                         std::set<std::string>& set_keys);

struct ProfileMerge {
    std::vector<std::string> stripped;  // keys removed from the profile, walk order
    tomldoc::Table merged;
    std::set<std::string> set_keys;
};
// A stripped copy of `profile` merged into a copy of `base`.
ProfileMerge merge_with_profile(const tomldoc::Table& base, const tomldoc::Table& profile);

// "profiles/<name>.toml: <key> is ignored (...)", or for a non-table in the
// way "... is ignored: a section has to be a table (...)".
std::string stripped_key_warning(std::string_view name, std::string_view key);

struct ProfileLoad {
    Config config;                             // merged, or the base when the profile was not applied
    std::vector<std::string> stripped;         // walk order
    std::vector<std::string> base_unknown;     // unknown keys of config.toml: sorted, no repeats
    std::vector<std::string> profile_unknown;  // unknown keys of the profile (already in `warnings`)
    // One per stripped key, then the profile's unknown keys, then its arrays
    // with values beyond their record's keys.
    std::vector<std::string> warnings;
    std::optional<std::string> profile_error;  // none when the profile was applied
    tomldoc::Table effective;                  // the merged table, or the base table on fallback
    std::set<std::string> set_keys;            // the leaves the profile placed
};

// The result for a profile that was not applied: the base with config.toml's
// own unknown keys, and the merge's stripped and set keys when one was made.
ProfileLoad profile_fallback(const BaseLoad& base, std::string_view config_text, std::string_view name,
                             const ProfileMerge* merge, std::string reason);

// `profile_text` none: the profile file does not exist. Fails only when
// config.toml itself does not load. `env` is what validation reads API keys
// from.
std::expected<ProfileLoad, std::string> load_profile_config(std::string_view config_text, std::string_view name,
                                                            const std::optional<std::string>& profile_text,
                                                            bool lenient_keys,
                                                            const EnvLookup& env = process_env_lookup());

// Reads config.toml and profiles/<name>.toml at `paths`. A name that is not
// a profile name is not applied (its refusal is the reason) and names no file.
std::expected<ProfileLoad, std::string> load_config_for_profile(const ProfilePaths& paths, std::string_view name,
                                                                bool lenient_keys,
                                                                const EnvLookup& env = process_env_lookup());

// The daemon's strictness: a selected cloud back end without its key is an
// error.
std::expected<ProfileLoad, std::string> load_config_with_active_profile(const ProfilePaths& paths,
                                                                        std::string_view name,
                                                                        const EnvLookup& env = process_env_lookup());

// The loader the start-up hands the remembered profile to.
ActiveProfileLoader active_profile_loader(EnvLookup env = process_env_lookup());

}  // namespace parlox::config
