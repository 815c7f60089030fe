// Storing a configuration in config.toml. The file is created, edited in
// place (comments, layout and ignored keys kept, only what changed touched)
// or, when it does not read as a configuration, backed up and rewritten.
// Every text is checked to read back as the configuration before it is
// written; a write goes through a temporary file and one rename, and the
// file ends readable by its owner only. A file that would not change is not
// written at all.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tomldoc/value.hpp>

#include "config/types.hpp"
#include "config/vocabulary.hpp"
#include "util/error.hpp"

namespace parlox::config {

// An unreadable existing file was copied to `backup_path` and replaced.
struct BackupNotice {
    std::filesystem::path backup_path;
    std::string reason;  // "is not valid TOML (line 3, column 7)", ...
};

// Writes `config` to `path` (normally config_path()). Succeeds with a notice
// when an unreadable file was backed up first; fails without touching the
// file (only its mode may have been tightened) otherwise.
Result<std::optional<BackupNotice>> write_config(const Config& config, const std::filesystem::path& path);

// write_config, with a backup reported on `err` as one line:
// "warning: existing config at P R; rewrote it from scratch (backup saved to B)".
Status update_config_file(const Config& config, const std::filesystem::path& path, std::FILE* err = stderr);

// "existing config at P R; rewrote it from scratch (backup saved to B)"
std::string backup_notice_text(const std::filesystem::path& path, const BackupNotice& notice);

// config.toml.bak beside the file ("config.toml.bak" when the file's name is
// missing or not UTF-8).
std::filesystem::path config_backup_path(const std::filesystem::path& path);

// What saving an edited configuration wrote: vocabulary.txt (its path as
// given, when it was rewritten) and config.toml (a backup when the old file
// was replaced).
struct SaveOutcome {
    std::optional<std::filesystem::path> vocabulary_written;
    std::optional<BackupNotice> write_outcome;
};

// Saves an edited (and already validated) configuration: vocabulary.txt
// first, and only when the user changed the terms of a file read at load;
// then config.toml, holding the terms that belong there: none once the file
// has them all, its own terms when the file was left alone, the edited list
// when there is no file. A failed vocabulary write leaves both files as they
// were; a failed config write after it says that the vocabulary was saved.
Result<SaveOutcome> save_config_with_vocabulary(const Config& config, const VocabularyState& vocabulary,
                                                const std::filesystem::path& config_path,
                                                const std::filesystem::path& vocabulary_path);

// What to do about a config.toml that cannot be used: `detail` ("cannot
// parse config at ..." or "cannot read config at ...") and the way out.
std::string config_unusable_message(bool unparsable, std::string_view detail, const std::filesystem::path& path);

// The setup wizard's words when it starts from an empty configuration.
std::string fresh_start_text(std::string_view detail, const std::filesystem::path& path);

// The text to write: `candidate` when it reads back as `expected`, else
// (with a warning) `fallback` when that reads back as `fallback_expected`;
// an error when neither does, so that nothing is written that says
// something other than the configuration.
Result<std::string> check_read_back(std::string candidate, const tomldoc::Table& expected, std::string fallback,
                                    const tomldoc::Table& fallback_expected, const std::filesystem::path& path);

}  // namespace parlox::config
