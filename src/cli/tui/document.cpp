/*
 * Turns the configuration on disk into an editable document and carries out edits on it by dotted
 * key. Loading takes the snapshot of both files' bytes first, then parses config.toml, collects
 * notices and builds the table form beside a table of defaults. Edits work on a copy of the values
 * table and end in commit_values, which decodes the copy as a Config, serialises it again and only
 * then replaces the document's table and Config together. Whether there are unsaved changes
 * depends on the baseline table, which moves only when something is marked as saved.
 */
#include "cli/tui/document.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/write.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;

// Every section with its defaults, and one template entry in each list (a
// command entry needs its name and instruction, so they are given empty).
constexpr std::string_view kDefaultsText =
    "[general]\n[audio]\n[input]\n[deepgram]\n[groq]\n[openai]\n[local-whisper]\n[local-vosk]\n"
    "[local-parakeet]\n[asr-sidecar]\n[openai-compatible-realtime]\n[llm]\n[tts]\n[hotkeys]\n[hooks]\n"
    "[overlay]\n[agent_overlay]\n[recording]\n[[llm_commands]]\nname = \"\"\nhotkey = \"\"\ninstruction = \"\"\n"
    "[[agents]]\n";

constexpr std::string_view kNoFileNotice =
    "No config.toml yet: these are the defaults, and w writes them. parlox setup does the whole onboarding.";

// "[general] foo" for general.foo.
std::string unknown_key_label(std::string_view key) {
    // Only the first dot splits, so "overlay.colors.ring" becomes "[overlay] colors.ring"; a key
    // without a dot is returned unchanged.
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::string(key);
    return "[" + std::string(key.substr(0, dot)) + "] " + std::string(key.substr(dot + 1));
}

}  // namespace

std::expected<config::Config, std::string> empty_config() {
    auto config = config::parse_config_text("");
    if (!config) return std::unexpected(config.error().describe());
    return std::move(*config);
}

ConfigPaths config_paths(const EnvLookup& env) {
    return ConfigPaths{config::config_path(env), config::vocabulary_path(env), config::profile_paths(env)};
}

// A missing file and an unreadable one both give none, so two snapshots that each failed on the
// same file compare equal for it.
DiskSnapshot read_disk_snapshot(const ConfigPaths& paths) {
    // Any failure to read counts alike: the comparison is of what was seen.
    const auto bytes = [](const fs::path& path) -> std::optional<std::string> {
        auto read = read_file_bytes(path, config::kConfigFileLimit);
        if (!read) return std::nullopt;
        return std::move(*read);
    };
    return DiskSnapshot{bytes(paths.config), bytes(paths.vocabulary)};
}

StyledPiece vocabulary_read_notice(const fs::path& path, const Error& error) {
    return {"cannot read " + path_text(path) + ": " + error.full_text() +
                ". Its terms are not shown, and vocabulary edits stay in config.toml.",
            Role::Warning};
}

std::expected<tomldoc::Table, std::string> config_value_table(const config::Config& config) {
    auto table = config::serialize_config_table(config);
    if (!table) return std::unexpected(table.error().full_text());
    return std::move(*table);
}

// Parses and serialises the defaults text the same way as the configuration itself, so both tables
// have the same normal form and commit_values can compare their sections with plain equality.
std::expected<ConfigDocument, std::string> build_config_document(const config::Config& config) {
    auto values = config_value_table(config);
    if (!values) return std::unexpected(values.error());
    auto defaults_config = config::parse_config_text(kDefaultsText);
    if (!defaults_config) return std::unexpected(defaults_config.error().describe());
    auto defaults = config_value_table(*defaults_config);
    if (!defaults) return std::unexpected(defaults.error());
    ConfigDocument document;
    document.form.config = config;
    // The baseline has to be copied before the next line moves the table out; the two start equal,
    // so a new document has no changes.
    document.form.baseline = *values;
    document.form.table = std::move(*values);
    document.defaults = std::move(*defaults);
    return document;
}

std::expected<LoadedConfig, ConfigLoadError> load_config_document(const ConfigPaths& paths) {
    LoadedConfig out;
    // The snapshot comes before the read. If the file changes between the two, the snapshot holds
    // the older bytes and a later comparison shows a difference; in the other order, bytes that
    // were never parsed would count as seen.
    out.snapshot = read_disk_snapshot(paths);

    auto read = config::read_text_file(paths.config);
    if (!read) return std::unexpected(ConfigLoadError{false, "cannot read config at " + path_text(paths.config) + ": " + read.error()});
    // The read has two layers: the outer one fails when the file could not be read, the inner one
    // is empty when there is no file. A missing file then goes on as empty text, while an existing
    // empty file leaves no_file false.
    out.no_file = !read->has_value();
    const std::string text = read->value_or(std::string());

    auto parsed = config::parse_config_text(text);
    if (!parsed) {
        const std::string why(utf8::trim_end(config::describe_decode_error(parsed.error(), text)));
        return std::unexpected(ConfigLoadError{true, "cannot parse config at " + path_text(paths.config) + ": " + why});
    }
    config::Config config = std::move(*parsed);
    for (const std::string& key : config::unknown_config_keys(text)) {
        out.notices.push_back({"unknown key " + unknown_key_label(key) + " is ignored", Role::Warning});
    }

    out.vocabulary = config::vocabulary_load(config, paths.vocabulary);
    // An unreadable vocabulary file does not fail the load. Its warning follows those about
    // unknown keys.
    if (out.vocabulary.read_error) out.notices.push_back(vocabulary_read_notice(paths.vocabulary, *out.vocabulary.read_error));

    auto document = build_config_document(config);
    // A configuration that parsed but cannot be serialised is also reported as unparsable, so the
    // setup wizard starts from defaults in that case too.
    if (!document) return std::unexpected(ConfigLoadError{true, document.error()});
    out.document = std::move(*document);
    return out;
}

std::expected<LoadedConfig, std::string> config_screen_open(const ConfigPaths& paths) {
    auto loaded = load_config_document(paths);
    if (!loaded) return std::unexpected(config::config_unusable_message(loaded.error().unparsable, loaded.error().message, paths.config));
    if (loaded->no_file) loaded->notices.push_back({std::string(kNoFileNotice), Role::Dim});
    return std::move(*loaded);
}

std::expected<LoadedConfig, std::string> config_screen_from_config(const ConfigPaths& paths, config::Config config) {
    LoadedConfig out;
    out.snapshot = read_disk_snapshot(paths);
    out.vocabulary = config::vocabulary_load(config, paths.vocabulary);
    out.vocabulary.read_error.reset();  // a read failure is not news here
    auto document = build_config_document(config);
    if (!document) return std::unexpected(document.error());
    out.document = std::move(*document);
    out.no_file = true;
    return out;
}

// Three ways out: a load that worked starts from the file or from its absence, a file that could
// not be read is refused, and one that was read but is unusable starts from the empty
// configuration with the error kept for display.
std::expected<SetupLoad, std::string> config_screen_for_setup(const ConfigPaths& paths) {
    auto loaded = load_config_document(paths);
    if (loaded) {
        const auto kind = loaded->no_file ? SetupStart::Kind::Missing : SetupStart::Kind::Existing;
        return SetupLoad{std::move(*loaded), SetupStart{kind, {}}};
    }
    // Defaults must not stand in for a file whose content was never seen, so a read failure ends
    // here.
    if (!loaded.error().unparsable) {
        return std::unexpected(config::config_unusable_message(false, loaded.error().message, paths.config));
    }
    auto empty = empty_config();
    if (!empty) return std::unexpected(empty.error());
    auto fresh = config_screen_from_config(paths, std::move(*empty));
    if (!fresh) return std::unexpected(fresh.error());
    fresh->no_file = false;  // the file is there; it does not parse
    return SetupLoad{std::move(*fresh), SetupStart{SetupStart::Kind::Unparsable, loaded.error().message}};
}

const tomldoc::Value* default_value_at(const ConfigDocument& document, std::string_view key) {
    return toml_get_template_path(document.defaults, key);
}

// The pointer leads into the document's own tables, so one taken from the values must not be used
// after a commit replaces them.
const tomldoc::Value* effective_value_at(const ConfigDocument& document, std::string_view key) {
    if (const tomldoc::Value* value = toml_get_path(document.values(), key)) return value;
    return default_value_at(document, key);
}

// A missing key and a value that is not an array both give an empty span. The span views the
// document's table and does not outlive the next commit.
std::span<const tomldoc::Value> array_items_at(const ConfigDocument& document, std::string_view key) {
    const tomldoc::Value* value = toml_get_path(document.values(), key);
    const tomldoc::Array* items = value ? value->as_array() : nullptr;
    if (!items) return {};
    return *items;
}

// Every refusal returns before the document is touched; the table and the Config are replaced only
// once both are ready.
std::expected<bool, std::string> commit_values(ConfigDocument& document, const tomldoc::Table& table) {
    auto config = config::decode_config_table(table);
    if (!config) return std::unexpected(config.error());
    auto normal = config_value_table(*config);
    if (!normal) return std::unexpected(normal.error());
    // A section the file never had that still holds only its defaults is not
    // added by a set that changed nothing in it. A list of entries is never
    // pruned: its one default entry is only the template of new ones, and an
    // entry just added with every field at its default is still an entry.
    for (auto it = normal->begin(); it != normal->end();) {
        const auto in_default = document.defaults.find(it->first);
        const bool held = std::find(document.held.begin(), document.held.end(), it->first) != document.held.end();
        // All conditions must hold to drop a section. For example, setting a key in an unloaded
        // [overlay] and then putting its default back leaves the section equal to its defaults,
        // and it goes, unless it is held.
        const bool prune = !it->second.is_array() && !held && !document.loaded().contains(it->first) &&
                           in_default != document.defaults.end() && in_default->second == it->second;
        it = prune ? normal->erase(it) : std::next(it);
    }
    // Pruning may have removed sections, so the Config is decoded again from the pruned table to
    // keep the two in step.
    auto reread = config::decode_config_table(*normal);
    if (!reread) return std::unexpected(reread.error());
    // Compared before the move below, while the document still has its old values.
    const bool changed = *normal != document.values();
    document.form.table = std::move(*normal);
    document.form.config = std::move(*reread);
    return changed;
}

std::expected<bool, std::string> toml_set_path(ConfigDocument& document, std::string_view key, FormItem value) {
    if (value) {
        const tomldoc::Value* current = effective_value_at(document, key);
        // The effective value counts, so setting an absent key to its default changes nothing and
        // adds no section; toml_hold_path is the way to force it in.
        if (current && *current == *value) return false;
    } else if (!toml_get_path(document.values(), key) && !default_value_at(document, key)) {
        return false;
    }
    // Working on a copy leaves the document intact when the key or the resulting table is refused.
    tomldoc::Table copy = document.values();
    if (auto set = set_dotted(copy, key, std::move(value)); !set) return std::unexpected(set.error());
    return commit_values(document, copy);
}

std::expected<bool, std::string> toml_hold_path(ConfigDocument& document, std::string_view key, tomldoc::Value value) {
    tomldoc::Table copy = document.values();
    if (auto set = set_dotted(copy, key, std::move(value)); !set) return std::unexpected(set.error());
    const std::string section = split_key(key).front();
    const bool was_held = std::find(document.held.begin(), document.held.end(), section) != document.held.end();
    // The section, "overlay" for "overlay.colors.ring", must be held before the commit, because
    // pruning consults the list. If the commit fails, the entry just added is the last one and is
    // popped; one that was there earlier stays.
    if (!was_held) document.held.push_back(section);
    auto committed = commit_values(document, copy);
    if (!committed && !was_held) document.held.pop_back();
    return committed;
}

std::expected<bool, std::string> toml_release_section(ConfigDocument& document, std::string_view section) {
    const auto held = std::find(document.held.begin(), document.held.end(), section);
    if (held == document.held.end()) return false;
    document.held.erase(held);
    // Committing the values onto themselves runs the pruning again. The argument aliases the
    // document's own table, which works because commit_values has finished reading it before it
    // assigns the new one.
    return commit_values(document, document.values());
}

// A key without a default is removed, one absent from the values already has its default, and any
// other gets the default written as an explicit value.
std::expected<bool, std::string> reset_to_default(ConfigDocument& document, std::string_view key) {
    const tomldoc::Value* fallback = default_value_at(document, key);
    if (!fallback) return toml_set_path(document, key, std::nullopt);
    if (!toml_get_path(document.values(), key)) return false;
    return toml_set_path(document, key, *fallback);
}

// An index past the end is a successful no-op. Later entries move down: removing index 1 of three
// leaves the old entry 2 at index 1.
std::expected<void, std::string> remove_array_item(ConfigDocument& document, std::string_view key, std::size_t index) {
    const std::span<const tomldoc::Value> items = array_items_at(document, key);
    if (index >= items.size()) return {};
    tomldoc::Array rest(items.begin(), items.end());
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(index));
    // Left empty when the last entry goes, so the key itself is removed rather than set to an
    // empty array.
    FormItem value;
    if (!rest.empty()) value = tomldoc::Value(std::move(rest));
    tomldoc::Table copy = document.values();
    if (auto set = set_dotted(copy, key, std::move(value)); !set) return std::unexpected(set.error());
    if (auto committed = commit_values(document, copy); !committed) return std::unexpected(committed.error());
    return {};
}

std::expected<std::size_t, std::string> append_array_item(ConfigDocument& document, std::string_view key,
                                                          tomldoc::Table entry) {
    auto table = append_entry(document.form, key, std::move(entry));
    if (!table) return std::unexpected(table.error());
    if (auto committed = commit_values(document, *table); !committed) return std::unexpected(committed.error());
    const std::size_t count = array_items_at(document, key).size();
    if (count == 0) return std::unexpected(std::string(key) + ": the new entry did not stay");
    // The new entry is the last one: with two entries before, the count is 3 and the result 2.
    return count - 1;
}

// Sections now in the baseline count as loaded, so commit_values no longer prunes them.
void mark_saved(ConfigDocument& document) { document.form.baseline = document.form.table; }

void mark_key_saved(ConfigDocument& document, std::string_view key) {
    // Stays empty when the key is gone from the values, which removes it from the baseline as
    // well. Other unsaved keys still count as changes.
    FormItem value;
    if (const tomldoc::Value* now = toml_get_path(document.values(), key)) value = *now;
    // A key that cannot be placed in the loaded table stays unsaved there.
    (void)set_dotted(document.form.baseline, key, std::move(value));
}

void discard_changes(ConfigDocument& document) { reset_form(document.form); }

}  // namespace parlox::cli::tui
