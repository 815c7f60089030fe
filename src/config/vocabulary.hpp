#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::config {

// vocabulary.txt lives beside config.toml and is shared by every profile.
std::filesystem::path vocabulary_path_for(const std::filesystem::path& config_file);

struct VocabularyAbsent {};
// Absent when the file does not exist; an error for anything else that stops
// reading it (no permission, a folder, invalid UTF-8).
using VocabularyRead = std::variant<VocabularyAbsent, Error, std::vector<std::string>>;
VocabularyRead read_vocabulary_file(const std::filesystem::path& path);
// The terms of the file's text (a leading byte-order mark already allowed for).
std::vector<std::string> parse_vocabulary_text(std::string_view text);

// The configured terms, then the file's new ones; byte-identical repeats dropped.
std::vector<std::string> merge_vocabulary(const std::vector<std::string>& configured,
                                          const std::vector<std::string>& from_file);

// The file's text for `terms`; fails for a term that cannot be read back
// (one holding a line break).
Result<std::string> render_vocabulary(const std::vector<std::string>& terms);
// Writes the file through a temporary and a rename; a symlink keeps pointing at
// the replaced file.
Status write_vocabulary_file(const std::filesystem::path& path, const std::vector<std::string>& terms);

// Where an editor's vocabulary came from, so that saving can put each term
// back where it belongs.
struct VocabularyState {
    std::vector<std::string> config_terms;  // [general] vocabulary as config.toml had it
    std::vector<std::string> loaded_terms;  // the merged list editing starts from
    bool file_read = false;                 // vocabulary.txt existed and was read
    std::optional<Error> read_error;        // why it could not be read (not for a missing file)
};

// Merges the file's terms into `config`'s [general] vocabulary (left as it is
// when the file is missing or unreadable).
VocabularyState vocabulary_load(Config& config, const std::filesystem::path& path);

// The terms joined by ", ", split again at every comma, trimmed, blanks
// dropped: so "a, b" and "a", "b" are the same list.
std::vector<std::string> normalise_terms(const std::vector<std::string>& terms);

// Whether the user changed the list; never without a file read at load, so
// that no vocabulary.txt is made by this program.
bool vocabulary_changed(bool file_read, const std::vector<std::string>& loaded_terms,
                        const std::vector<std::string>& current);

// The prompt the recogniser gets: the trimmed prompt, ". ", the terms joined
// by ", "; none when both are empty.
std::optional<std::string> transcription_prompt(const std::optional<std::string>& prompt,
                                                const std::vector<std::string>& terms);

// Whether one space goes between streamed text `before` and the piece `next`.
bool punctuation_boundary(std::string_view before, std::string_view next);

}  // namespace parlox::config
