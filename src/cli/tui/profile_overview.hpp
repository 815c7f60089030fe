// Every profile checked against config.toml, for the Profiles and Home
// screens: does it load, which keys it sets (base-only and unknown ones
// marked as ignored), which problems it adds to config.toml's own, and which
// back end and language it selects. A profile that cannot be used is listed
// as broken; it never stops the others. Blocking; nothing logs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/value.hpp>

#include "cli/tui/widgets/row.hpp"
#include "config/load.hpp"
#include "util/env.hpp"

namespace parlox::cli::tui {

struct ProfileEntry {
    std::string name;
    std::vector<StyledPiece> lines;      // one per key the file sets
    std::vector<std::string> problems;   // findings that config.toml alone does not have
    std::vector<std::string> base_only;  // keys only config.toml may set (ignored)
    std::optional<std::string> broken;   // why it cannot be used
    std::optional<std::string> backend;
    std::optional<std::string> language;
    std::vector<std::string> keys;       // the keys it sets, as loaded
};

struct ProfileOverview {
    std::vector<ProfileEntry> entries;  // sorted by name
    std::vector<std::string> notes;     // about the folder, shown as warnings
    std::optional<std::string> active;  // none: base
};

// One profile of the overview (list_profiles_for_tui). `base_text` none: config.toml could not be read, so only the
// keys are listed. `first_error` keeps the first "config.toml does not load"
// of a whole overview.
ProfileEntry check_profile(const config::ProfilePaths& paths, std::string_view name,
                           const std::optional<std::string>& base_text, const std::vector<std::string>& base_problems,
                           std::optional<std::string>& first_error, const EnvLookup& env = process_env_lookup());

// The lines of a parsed profile: "key = value" (plain), "key (base only,
// ignored)" (dim, a table as one line), "key (unknown, ignored)" (warning).
std::vector<StyledPiece> profile_key_lines(const tomldoc::Table& table, const std::vector<std::string>& unknown);

}  // namespace parlox::cli::tui
