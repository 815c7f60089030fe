/*
 * Turns the profiles folder into a list of checked entries plus notes about what could not be
 * done. list_profiles_for_tui reads config.toml once and works out its own problems first, then
 * hands both to check_profile for each name. check_profile loads the profile over that text, keeps
 * the findings that the base lacks and formats the keys the file sets. A fault of one profile goes
 * into its entry, a fault of the shared files becomes a note, and only a folder that cannot be
 * listed fails the whole call.
 */
#include "cli/tui/screens/profiles.hpp"

#include <algorithm>
#include <cerrno>

#include <tomldoc/format.hpp>

#include "config/profile.hpp"
#include "config/profile_files.hpp"
#include "config/profile_names.hpp"
#include "config/validate.hpp"

namespace parlox::cli::tui {
namespace {

// The findings of the lenient check: its warnings, or the error that ended it.
std::vector<std::string> problems_of(const config::Config& config, const EnvLookup& env) {
    auto checked = config::validate_config(config, true, env);
    // A check that ended in an error gives a list of one, so callers compare and show it like any
    // warning.
    if (!checked) return {checked.error().full_text()};
    return std::move(*checked);
}

// Walks the table depth first and builds dotted paths, so `language` inside `general` becomes
// "general.language". The base-only test comes before the descent, which is why such a table takes
// one line instead of one per key. Unknown keys are matched by the full path of a value that is
// not a table, and an empty table adds no line.
void key_lines(const tomldoc::Table& table, const std::string& prefix, const std::vector<std::string>& unknown,
               std::vector<StyledPiece>& out) {
    for (const auto& [key, value] : table) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (config::touches_base_only_key(path, value.is_table())) {
            out.push_back({path + " (base only, ignored)", Role::Dim});
        } else if (const tomldoc::Table* inner = value.as_table()) {
            key_lines(*inner, path, unknown, out);
        } else if (std::find(unknown.begin(), unknown.end(), path) != unknown.end()) {
            out.push_back({path + " (unknown, ignored)", Role::Warning});
        } else {
            out.push_back({path + " = " + tomldoc::format_inline(value), Role::Plain});
        }
    }
}

}  // namespace

std::vector<StyledPiece> profile_key_lines(const tomldoc::Table& table, const std::vector<std::string>& unknown) {
    std::vector<StyledPiece> out;
    key_lines(table, "", unknown, out);
    return out;
}

ProfileEntry check_profile(const config::ProfilePaths& paths, std::string_view name,
                           const std::optional<std::string>& base_text, const std::vector<std::string>& base_problems,
                           std::optional<std::string>& first_error, const EnvLookup& env) {
    ProfileEntry entry;
    entry.name = std::string(name);
    const std::string label = config::profile_file_label(name);
    auto file = config::profile_path(paths, name);
    if (!file) {
        entry.broken = file.error();
        return entry;
    }
    auto text = config::read_text_file(*file);
    // Two failures meet here: the read itself failed and has its own error, or it succeeded but
    // found no file, which is worded as ENOENT.
    if (!text || !text->has_value()) {
        // Missing here means it went after the folder was listed.
        entry.broken = label + " cannot be read: " + (text ? os_error_text(ENOENT) : text.error());
        return entry;
    }
    const std::string& profile_text = **text;

    std::vector<std::string> unknown;
    if (base_text) {
        auto load = config::load_profile_config(*base_text, name, profile_text, true, env);
        if (!load) {
            // This failure belongs to config.toml, so the entry is not marked broken. It would
            // repeat for every profile, and keeping the first lets the caller show one note
            // instead of, say, five.
            if (!first_error) first_error = load.error();
        } else if (load->profile_error) {
            entry.broken = *load->profile_error;
        } else {
            entry.backend = load->config.general.backend;
            entry.language = load->config.general.language;
            for (std::string& problem : problems_of(load->config, env)) {
                // Findings are compared by their whole text. If the base has A and B and the
                // loaded profile gives A and C, only C is kept.
                if (std::find(base_problems.begin(), base_problems.end(), problem) == base_problems.end()) {
                    entry.problems.push_back(std::move(problem));
                }
            }
            entry.base_only = load->stripped;
            entry.keys.assign(load->set_keys.begin(), load->set_keys.end());
            unknown = load->profile_unknown;
        }
    }
    // Runs even after a failed load, so a broken profile still shows its keys. `unknown` is empty
    // then, and unknown keys are listed as plain ones. Text that does not parse leaves the entry
    // without lines.
    if (auto table = config::canonical_section_name(profile_text)) entry.lines = profile_key_lines(*table, unknown);
    return entry;
}

std::expected<ProfileOverview, std::string> list_profiles_for_tui(const config::ProfilePaths& paths, const EnvLookup& env) {
    auto listing = config::list_profiles(paths.profiles);
    if (!listing) return std::unexpected("cannot read profiles/: " + listing.error().innermost().text());
    ProfileOverview out;
    for (const auto& [file, reason] : listing->skipped) out.notes.push_back(config::skipped_profile_message(file, reason));

    if (auto active = config::read_active_profile(paths.state); !active) {
        out.notes.push_back(active.error());
    } else if (*active) {
        const auto& names = listing->profiles;
        // A missing file only adds a note; the name is still stored as active below. The note has
        // to be built before the move, which empties the string.
        if (std::find(names.begin(), names.end(), **active) == names.end()) {
            out.notes.push_back("the active profile " + **active + " has no file (" +
                                config::profile_file_label(**active) + "): parloxd starts on base");
        }
        out.active = std::move(*active);
    }

    std::optional<std::string> base_text;
    if (auto read = config::read_config_text(paths.config)) {
        base_text = std::move(*read);
    } else {
        out.notes.push_back("the profiles were not checked: " + read.error());
    }
    // Stays empty when config.toml cannot be read, parsed or decoded, and then no finding is
    // filtered out of the entries.
    std::vector<std::string> base_problems;
    if (base_text) {
        if (auto table = config::canonical_section_name(*base_text)) {
            if (auto base = config::decode_config_table(*table)) base_problems = problems_of(*base, env);
        }
    }

    std::optional<std::string> first_error;
    for (const std::string& name : listing->profiles) {
        out.entries.push_back(check_profile(paths, name, base_text, base_problems, first_error, env));
    }
    if (first_error) out.notes.push_back("the profiles were not checked: " + *first_error);
    return out;
}

}  // namespace parlox::cli::tui
