// The configuration as the editors hold it: the Config with its table form
// (the edited values and the values as loaded), the defaults beside them,
// and every read, set, reset and removal by dotted key ("general.language",
// "overlay.colors.ring", "agents.2.name"). The tables are plain and sorted;
// keeping the files' comments and layout is the writers' job. Loading also
// gives the notices a load produces and the bytes both files had, which the
// writers compare against before they write. Blocking; nothing logs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/value.hpp>

#include "cli/tui/form.hpp"
#include "cli/tui/widgets/row.hpp"
#include "config/load.hpp"
#include "config/vocabulary.hpp"
#include "util/env.hpp"

namespace parlox::cli::tui {

// Where the interface's files are.
struct ConfigPaths {
    std::filesystem::path config;      // config.toml
    std::filesystem::path vocabulary;  // vocabulary.txt beside it
    config::ProfilePaths profiles;     // config.toml, the profiles folder, the active-profile file
};
ConfigPaths config_paths(const EnvLookup& env = process_env_lookup());

// The Form's table is the edited values, its baseline the values as loaded
// or last saved; both are always the serialisation of a Config, so every
// present section is complete.
struct ConfigDocument {
    Form form;
    tomldoc::Table defaults;  // every section, one template entry per list
    // Sections the values keep even while they hold only their defaults.
    std::vector<std::string> held;

    const config::Config& config() const { return form.config; }
    const tomldoc::Table& values() const { return form.table; }
    const tomldoc::Table& loaded() const { return form.baseline; }
    bool has_changes() const { return form.table != form.baseline; }
};

// Both files' bytes when they were read; none when a read failed.
struct DiskSnapshot {
    std::optional<std::string> config_bytes;
    std::optional<std::string> vocabulary_bytes;
    friend bool operator==(const DiskSnapshot&, const DiskSnapshot&) = default;
};

struct ConfigLoadError {
    bool unparsable = false;  // read, but not a configuration; false: not read
    std::string message;
};

struct LoadedConfig {
    ConfigDocument document;
    config::VocabularyState vocabulary;
    std::vector<StyledPiece> notices;  // in the order the load found them
    DiskSnapshot snapshot;
    bool no_file = false;  // not from an existing config.toml
};

// How the setup wizard found config.toml.
struct SetupStart {
    enum class Kind { Missing, Existing, Unparsable } kind = Kind::Missing;
    std::string message;  // the parse error, for Unparsable
};
struct SetupLoad {
    LoadedConfig loaded;
    SetupStart start;
};

DiskSnapshot read_disk_snapshot(const ConfigPaths& paths);

// The warning about a vocabulary.txt that exists but could not be read.
StyledPiece vocabulary_read_notice(const std::filesystem::path& path, const Error& error);

// A document of the configuration; the error is the serialiser's text.
std::expected<ConfigDocument, std::string> build_config_document(const config::Config& config);
// The table form of a configuration (its defaults filled in, unset optional
// keys left out).
std::expected<tomldoc::Table, std::string> config_value_table(const config::Config& config);

// config.toml (missing counts as empty, with no_file) and vocabulary.txt.
std::expected<LoadedConfig, ConfigLoadError> load_config_document(const ConfigPaths& paths);
// As the interface opens: an unusable config.toml gives the text that says
// what to do; a missing one adds the notice that the defaults are shown.
std::expected<LoadedConfig, std::string> config_screen_open(const ConfigPaths& paths);
// The configuration of the empty text: no sections.
std::expected<config::Config, std::string> empty_config();
// A document of a configuration in memory (no notices, no_file).
std::expected<LoadedConfig, std::string> config_screen_from_config(const ConfigPaths& paths,
                                                                   config::Config config);
// For the setup wizard: a config.toml that does not parse starts it from
// the defaults instead.
std::expected<SetupLoad, std::string> config_screen_for_setup(const ConfigPaths& paths);

// Dotted keys. Values are looked up in `values`, defaults with every entry
// index read as the template's 0.
const tomldoc::Value* default_value_at(const ConfigDocument& document, std::string_view key);
const tomldoc::Value* effective_value_at(const ConfigDocument& document, std::string_view key);
std::span<const tomldoc::Value> array_items_at(const ConfigDocument& document, std::string_view key);

// Each gives whether the values changed, or the refusal (the document is
// then as it was).
std::expected<bool, std::string> toml_set_path(ConfigDocument& document, std::string_view key, FormItem value);
std::expected<bool, std::string> reset_to_default(ConfigDocument& document, std::string_view key);
// Sets `key` even where its default already gives `value`, and holds its
// section in the values from then on: for a key the file has to name.
std::expected<bool, std::string> toml_hold_path(ConfigDocument& document, std::string_view key, tomldoc::Value value);
// Holds `section` no longer: left with only its defaults, it goes.
std::expected<bool, std::string> toml_release_section(ConfigDocument& document, std::string_view section);
std::expected<void, std::string> remove_array_item(ConfigDocument& document, std::string_view key, std::size_t index);
// Makes `table`, read as a Config and written back, the document's values;
// a section that was not loaded and holds only defaults is left out.
std::expected<bool, std::string> commit_values(ConfigDocument& document, const tomldoc::Table& table);

// Appends a table to the array at `key`; the new entry's index.
std::expected<std::size_t, std::string> append_array_item(ConfigDocument& document, std::string_view key,
                                                          tomldoc::Table entry);
// What the values hold now counts as saved: all of them, or one key.
void mark_saved(ConfigDocument& document);
void mark_key_saved(ConfigDocument& document, std::string_view key);
// Back to the values as loaded.
void discard_changes(ConfigDocument& document);

}  // namespace parlox::cli::tui
