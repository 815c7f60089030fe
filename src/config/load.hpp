// Where the configuration files live and how the text of config.toml becomes
// a Config: alias names moved to their canonical names, TOML error positions
// as line and column, decoding with the user's secrets masked in the error
// text, and the unknown-key warning. The profile code builds on these; the
// daemon's start-up sequence is in startup_load.hpp. Loading creates no file
// and no directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/parse.hpp>
#include <tomldoc/value.hpp>

#include "config/decode.hpp"
#include "config/decode_error.hpp"
#include "config/types.hpp"
#include "util/env.hpp"
#include "util/file_bytes.hpp"

namespace parlox::config {

// The configuration directory's parlox/config.toml: XDG_CONFIG_HOME when it
// is absolute, else ~/.config under the home directory, else the relative
// path "~/.config" unexpanded.
std::filesystem::path config_path(const EnvLookup& env = process_env_lookup());
// config.toml's folder joined with "profiles".
std::filesystem::path profiles_dir(const EnvLookup& env = process_env_lookup());
// The state directory's parlox/active-profile (XDG_STATE_HOME, else
// ~/.local/state, else "~/.local/state" unexpanded).
std::filesystem::path active_profile_state_path(const EnvLookup& env = process_env_lookup());
// vocabulary.txt beside config.toml.
std::filesystem::path vocabulary_path(const EnvLookup& env = process_env_lookup());

// The paths that loading and profile switching share.
struct ProfilePaths {
    std::filesystem::path config;    // config.toml
    std::filesystem::path profiles;  // the profiles directory
    std::filesystem::path state;     // the active-profile file
    friend bool operator==(const ProfilePaths&, const ProfilePaths&) = default;
};
ProfilePaths profile_paths(const EnvLookup& env = process_env_lookup());

// config.toml, a profile, vocabulary.txt: a link to a regular file is read
// (people keep their configuration in a repository of their own), and no
// configuration file is anywhere near this large.
inline constexpr ReadLimit kConfigFileLimit{1024 * 1024, LinkRule::Follow};

// The whole file as UTF-8 text, through the bounded reader; none when it does
// not exist. Any other failure gives the reader's reason ("Is a directory
// (os error 21)", "not a regular file (a named pipe)", "larger than 1 MiB
// (…)") or "stream did not contain valid UTF-8".
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path,
                                                                      ReadLimit limit = kConfigFileLimit);

// config.toml's text: a missing file reads as the empty text; any other
// failure gives "cannot read config.toml: " and the system's error text.
std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path);

// Moves `local` to `local-whisper`, `asr` and then `vibevoice` to
// `asr-sidecar`, and `read` inside `hotkeys` to `speak`, each only when the
// canonical key is not already there (then both stay, and decoding refuses
// the duplicate).
void apply_alias_moves(tomldoc::Table& table);
// Parses `text` and applies the alias moves.
std::expected<tomldoc::Table, tomldoc::ParseError> canonical_section_name(std::string_view text);

// `message` followed by " (line L, column C)" for the byte `offset` of
// `text` (lines end at a line feed; columns count characters, a carriage
// return among them); the message alone without an offset.
std::string toml_error_location(std::string_view message, std::string_view text,
                                std::optional<std::size_t> offset);

// Every string held under a base-only key of `table` (hotkeys, llm_commands,
// agents, *.api_key, recording.dir), at any depth, longest first (by bytes),
// walk order kept among equal lengths.
std::vector<std::string> config_secrets(const tomldoc::Table& table);
// `message` with every secret of 4 or more characters replaced by "***",
// also where the message quotes it with escapes.
std::string mask_config_secrets(std::string message, const std::vector<std::string>& secrets);

// An API key as it may be shown: "****" and its last four characters, or
// "****" alone for a key of four characters or fewer (characters, not bytes).
std::string mask_key(std::string_view key);

// A syntax error quotes the text it stopped at ("invalid value `sk-live`"
// for a key written without quotes); masks such a fragment of 4 or more
// characters when it stands where a base-only key's value goes, or where a
// line scan cannot tell which key it belongs to.
std::string mask_syntax_error_secrets(std::string message, std::string_view text, std::size_t offset);

// Decodes a table (aliases already moved) with the table reader; the error
// text has the table's secrets masked. Arrays with values beyond their
// record's keys go to `ignored` when given.
std::expected<Config, std::string> decode_config_table(const tomldoc::Table& table,
                                                       std::vector<IgnoredValues>* ignored = nullptr);

// The document reader's failure on `text` as the user sees it: the message
// with the text's secrets masked, then " (line L, column C)" when the place
// is known.
std::string describe_decode_error(const ConfigDecodeError& error, std::string_view text);

// config.toml read as the base of every profile: its table with canonical
// section names, and the Config that the document reader decodes from the
// text (in the file's order, so the first bad value in the file is the one
// reported, with its place).
struct BaseLoad {
    tomldoc::Table table;
    Config config;
};
// Fails with "config.toml is not valid TOML (line L, column C)" or
// "config.toml does not load: " and describe_decode_error's text.
std::expected<BaseLoad, std::string> load_base_table(std::string_view text);

// "Unknown keys in config at <location> ignored: a, b"; none for no keys.
// The keys come sorted and without repeats (unknown_config_keys).
std::optional<std::string> warn_unknown_config_keys(std::string_view location, const std::vector<std::string>& keys);

// "<file>: hotkeys has 7 values for 6 keys; the 7th is ignored" (or "the 7th
// to 9th are ignored"), `file` naming where the array is written.
std::string ignored_values_warning(std::string_view file, const IgnoredValues& ignored);

}  // namespace parlox::config
