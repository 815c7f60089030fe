// Bringing an editor's changes to disk and reading the result back:
// config.toml (with vocabulary.txt) from the edited document; chosen keys
// written into config.toml as it is on disk now (the setup wizard, the
// microphone screen); a profile's changed keys written as an edit of the
// profile file's own text, so its comments and layout stay. Files that
// changed since they were loaded are not overwritten unless forced. Every
// function blocks and is meant for a job thread; nothing logs.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tomldoc/document.hpp>
#include <tomldoc/value.hpp>

#include "cli/tui/document.hpp"
#include "config/write.hpp"

namespace parlox::cli::tui {

// Why config.toml was not (fully) written.
struct WriteFailure {
    enum class Kind {
        Refused,        // nothing written; `text` says why
        ChangedOnDisk,  // nothing written; `text` is "config.toml" or "vocabulary.txt"
        ReloadFailed,   // written, but reading it back failed
    } kind = Kind::Refused;
    std::string text;
    friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

struct BaseWritten {
    std::string path;                   // config.toml
    std::vector<std::string> warnings;  // of the lenient validation
    LoadedConfig loaded;                // read again after writing
    config::SaveOutcome outcome;
    std::optional<std::filesystem::path> backup;  // a copy kept before writing
};

// A profile open in the editor: the profile's keys over config.toml's document.
struct ProfileEdit {
    std::string name;
    ConfigDocument base;                // config.toml's own document
    std::set<std::string> keys_at_load;  // what the file set when it was opened
    std::set<std::string> keys_set;      // set since
    std::set<std::string> keys_unset;    // removed since
};

// An editor's state for a profile: the document of config.toml with the
// profile laid over it.
struct ProfileEditorState {
    LoadedConfig loaded;
    ProfileEdit profile;
};

struct ProfileWritten {
    ProfileEditorState state;  // read again after writing
    std::vector<std::string> warnings;
    bool active = false;  // the active-profile file names this profile
};

// "cannot write " + label + ": " + error
std::string cannot_write_message(std::string_view label, std::string_view error);
// The lines of `text` joined by single spaces.
std::string one_line_text(std::string_view text);

// Which file of the two differs from `snapshot` now (byte for byte; a file
// that appeared or went counts): "config.toml" first, then "vocabulary.txt".
std::optional<std::string> changed_on_disk(const DiskSnapshot& snapshot, const ConfigPaths& paths);

// Validates, saves (vocabulary first) and reloads. `backup`: a copy made
// before, reported back.
std::expected<BaseWritten, WriteFailure> write_base_config(const ConfigDocument& document,
                                                           const config::VocabularyState& vocabulary,
                                                           const ConfigPaths& paths,
                                                           std::optional<std::filesystem::path> backup = std::nullopt,
                                                           const EnvLookup& env = process_env_lookup());

// write_base_config after the changed-on-disk check (skipped when forced).
std::expected<BaseWritten, WriteFailure> save_base_config(const ConfigDocument& document,
                                                          const config::VocabularyState& vocabulary,
                                                          const DiskSnapshot& snapshot, const ConfigPaths& paths,
                                                          bool force, const EnvLookup& env = process_env_lookup());

// The editor's state for profile `name`; the texts say what does not load.
std::expected<ProfileEditorState, std::string> rebuild_config_state(const ConfigPaths& paths, std::string_view name,
                                                                    const EnvLookup& env = process_env_lookup());

// The keys the profile set or unset since it was opened, written into its
// file's text (a key set back to the file's value keeps its line), checked
// to load over config.toml, written when the text changed, and read again.
// `profile` none: "not a profile".
std::expected<ProfileWritten, std::string> write_profile_edits(const ConfigDocument& document,
                                                               const ProfileEdit* profile, const ConfigPaths& paths,
                                                               const EnvLookup& env = process_env_lookup());

// Edits of a profile file's document. The first segment of a key names the
// section as the file spells it (an alias section stays in use).
std::string legacy_section_name(const tomldoc::Document& document, std::string_view section);
// Places `value` at the segments, making missing tables on the way (a
// standard table inside a table, an inline one inside an inline table).
std::expected<void, std::string> set_item_at_path(tomldoc::Document& document, std::span<const std::string> segments,
                                                  const tomldoc::Value& value);
// Removes the key and every table it leaves empty, except a table with a
// comment above its header. A missing key changes nothing.
void remove_item_at_path(tomldoc::Document& document, std::string_view key);

}  // namespace parlox::cli::tui
