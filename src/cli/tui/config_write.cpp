/*
 * Carries an editor's changes to config.toml, vocabulary.txt and profile files, then reads the
 * result back so the caller continues from what is on disk. write_config_edits chooses the path:
 * without a profile it goes through save_base_config to write_base_config, with one it goes to
 * write_profile_edits. write_config_key lays a few keys over a fresh load of config.toml and ends
 * in write_base_config too. Profile edits are made in the parsed text of the profile file by
 * set_item_at_path and remove_item_at_path, which work on dotted keys split into segments. Checks
 * come before the write on each path, and errors travel back as text or as a WriteFailure.
 */
#include "cli/tui/screens/config.hpp"

#include <algorithm>

#include <tomldoc/edit.hpp>
#include <tomldoc/format.hpp>
#include <tomldoc/parse.hpp>

#include "config/profile.hpp"
#include "config/profile_files.hpp"
#include "config/profile_names.hpp"
#include "config/validate.hpp"
#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;

// Without a newline, find gives npos and substr keeps the whole text. A CRLF ending is cut as
// well, so "bad key\r\nline 2" becomes "bad key".
std::string first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// Shorthand for the failure kind that promises nothing was written, so use it only before a write
// has succeeded.
std::unexpected<WriteFailure> refused(std::string text) {
    return std::unexpected(WriteFailure{WriteFailure::Kind::Refused, std::move(text)});
}

// The setter's refusals already name the key; the reader's do not.
std::string keyed(std::string_view key, const std::string& error) {
    // The lead includes the colon and space, so only a complete key prefix counts. For key
    // "audio.device", the error "audio.device: bad" stays as it is, while "bad" becomes
    // "audio.device: bad".
    const std::string lead = std::string(key) + ": ";
    return error.starts_with(lead) ? error : lead + error;
}

// Walks down from the root one segment at a time. An empty path gives the root itself; a missing
// part, or one that holds a plain value, gives nullptr. The pointer leads into the document, so
// look it up again after an edit instead of keeping it.
const tomldoc::ItemTable* table_at(const tomldoc::Document& document, std::span<const std::string> path) {
    const tomldoc::ItemTable* table = &document.root();
    for (const std::string& part : path) {
        const tomldoc::Item* item = table->get(part);
        if (!item || !item->is_table_like()) return nullptr;
        table = item->as_table();
    }
    return table;
}

// The edit functions of tomldoc take an owning path, so the borrowed segments are copied.
tomldoc::TablePath table_path(std::span<const std::string> parts) {
    return tomldoc::TablePath(parts.begin(), parts.end());
}

// Makes the missing table segments[at] inside the tables segments[0..at) as
// a header table, with every table down to the last segment's owner, so the
// walk finds them all: "[a.b.c]" taken from a document of that one header.
std::expected<void, std::string> make_header_tables(tomldoc::Document& document,
                                                    std::span<const std::string> segments, std::size_t at) {
    // The last segment is left out because it names the value, not a table. Segments a, b, c, d
    // with at = 1 give "[a.b.c]", and the entry b, with c inside it, is then copied from the new
    // document's a into the file's a.
    std::string header = "[";
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (i) header += '.';
        // Each part is formatted on its own, so a segment that needs quotes gets them and a dot
        // inside it does not split the header.
        header += tomldoc::format_key(segments[i]);
    }
    header += "]\n";
    auto source = tomldoc::parse_document(header);
    if (!source) return std::unexpected("a key on the way is not a table in the file");
    // The same owner path serves both documents, since the header spells out the segments from the
    // root. Only the entry at segments[at] is copied, so the tables above it in the target keep
    // their contents.
    return tomldoc::copy_entry(document, table_path(segments.first(at)), *source, table_path(segments.first(at)),
                               segments[at]);
}

}  // namespace

std::string cannot_write_message(std::string_view label, std::string_view error) {
    return "cannot write " + std::string(label) + ": " + std::string(error);
}

// Splits at each newline and puts a space before every line but the first. "a\r\nb" becomes "a b".
// A newline at the end leaves a trailing space, because the empty piece after it counts as a line.
std::string one_line_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a '\r' directly before a newline belongs to the line ending; one at the very end of
        // the text is kept.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (start) out += ' ';
        out += line;
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Takes a new snapshot and compares contents, not times, so a file rewritten with the same bytes
// counts as unchanged. When both files differ only config.toml is reported.
std::optional<std::string> changed_on_disk(const DiskSnapshot& snapshot, const ConfigPaths& paths) {
    const DiskSnapshot now = read_disk_snapshot(paths);
    if (now.config_bytes != snapshot.config_bytes) return "config.toml";
    if (now.vocabulary_bytes != snapshot.vocabulary_bytes) return "vocabulary.txt";
    return std::nullopt;
}

std::expected<BaseWritten, WriteFailure> write_base_config(const ConfigDocument& document,
                                                           const config::VocabularyState& vocabulary,
                                                           const ConfigPaths& paths,
                                                           std::optional<fs::path> backup, const EnvLookup& env) {
    // Validation runs before the save, so a document with errors never reaches the disk. The
    // warnings it gives on success are kept for the result.
    auto warnings = config::validate_config(document.config(), true, env);
    if (!warnings) return refused(one_line_text(warnings.error().full_text()));
    auto saved = config::save_config_with_vocabulary(document.config(), vocabulary, paths.config, paths.vocabulary);
    if (!saved) return refused(saved.error().full_text());
    auto loaded = load_config_document(paths);
    if (!loaded) {
        // By now the save has succeeded. The separate kind tells the caller that the file on disk
        // is already the new one, although no reloaded state can be handed back.
        return std::unexpected(WriteFailure{WriteFailure::Kind::ReloadFailed, first_line(loaded.error().message)});
    }
    return BaseWritten{path_text(paths.config), std::move(*warnings), std::move(*loaded), std::move(*saved),
                       std::move(backup)};
}

std::expected<BaseWritten, WriteFailure> save_base_config(const ConfigDocument& document,
                                                          const config::VocabularyState& vocabulary,
                                                          const DiskSnapshot& snapshot, const ConfigPaths& paths,
                                                          bool force, const EnvLookup& env) {
    // The comparison happens right before the write and takes no lock. With force set the files
    // are not compared at all.
    if (!force) {
        if (auto file = changed_on_disk(snapshot, paths)) {
            return std::unexpected(WriteFailure{WriteFailure::Kind::ChangedOnDisk, *file});
        }
    }
    return write_base_config(document, vocabulary, paths, std::nullopt, env);
}

// Applies the values in order and stops at the first refusal, leaving the earlier ones in the
// document. A caller must therefore drop the document on failure, as write_config_key does with
// its local copy.
std::expected<void, std::string> lay_values(ConfigDocument& document, const KeyValues& values,
                                            std::span<const std::string> held) {
    // Held names are compared with the first segment only: with "llm" held, a key such as
    // "llm.model" matches, and so does anything else below that section.
    const auto in_held = [&](std::string_view key) {
        return std::find(held.begin(), held.end(), split_key(key).front()) != held.end();
    };
    for (const auto& [key, value] : values) {
        // The hold path is taken only for a key that has a value. A key without one goes to
        // toml_set_path even in a held section, with the empty item passed on.
        auto set = value && in_held(key) ? toml_hold_path(document, key, *value) : toml_set_path(document, key, value);
        if (!set) return std::unexpected(keyed(key, set.error()));
    }
    return {};
}

// Unlike save_base_config, which writes the caller's whole document, this loads config.toml again
// and changes only the given keys. The steps are the disk check, load, lay, validate, copy and
// write; a refusal before the copy leaves the disk untouched.
std::expected<BaseWritten, WriteFailure> write_config_key(const KeyValues& values, const DiskSnapshot& snapshot,
                                                          bool keep_copy, const ConfigPaths& paths, bool force,
                                                          const EnvLookup& env, std::span<const std::string> held) {
    if (!force) {
        if (auto file = changed_on_disk(snapshot, paths)) {
            return std::unexpected(WriteFailure{WriteFailure::Kind::ChangedOnDisk, *file});
        }
    }
    // The file as it is now: only the chosen keys change.
    auto loaded = load_config_document(paths);
    if (!loaded) {
        // Only a file that does not parse is replaced by an empty configuration; other load errors
        // are refused. Starting from empty drops what the old file said, which is what keep_copy
        // can preserve.
        if (!loaded.error().unparsable) return refused(first_line(loaded.error().message));
        auto empty = empty_config();
        if (!empty) return refused(empty.error());
        auto fresh = config_screen_from_config(paths, std::move(*empty));
        if (!fresh) return refused(fresh.error());
        loaded = std::move(*fresh);
    }
    if (auto laid = lay_values(loaded->document, values, held); !laid) return refused(std::move(laid.error()));
    // write_base_config validates again. Checking here first means a refused document does not
    // replace an older backup copy.
    auto warnings = config::validate_config(loaded->document.config(), true, env);
    if (!warnings) return refused(one_line_text(warnings.error().full_text()));

    std::optional<fs::path> backup;
    if (keep_copy) {
        // A file that cannot be read has nothing to keep.
        if (auto bytes = read_file_bytes(paths.config, config::kConfigFileLimit)) {
            const fs::path copy = config::config_backup_path(paths.config);
            // Through a rename: a crash midway keeps the older copy whole.
            if (auto kept = write_atomic(copy, *bytes); !kept) {
                // A copy that was asked for and cannot be written stops the save, so config.toml
                // is not replaced without it.
                return refused("cannot keep a copy at " + path_text(copy) + ": " + os_error_text(kept.error().value()));
            }
            // Set only once the copy is written, so a path in the result means that a copy was
            // made.
            backup = copy;
        }
    }
    return write_base_config(loaded->document, loaded->vocabulary, paths, std::move(backup), env);
}

// Gives one entry per key, in the order of the keys. A key without an effective value still gets
// an entry with an empty item, which lay_values passes on as "no value" instead of leaving the key
// alone.
KeyValues key_values(const ConfigDocument& source, std::span<const std::string> keys) {
    KeyValues values;
    for (const std::string& key : keys) {
        FormItem value;
        if (const tomldoc::Value* found = effective_value_at(source, key)) value = *found;
        values.emplace_back(key, std::move(value));
    }
    return values;
}

// Only a load failure is an error here. A document that loads but does not validate is still
// returned, with the validation text as an error notice, so it can be shown and corrected.
std::expected<LoadedConfig, std::string> reread_config(const ConfigPaths& paths, const EnvLookup& env) {
    auto loaded = load_config_document(paths);
    if (!loaded) return std::unexpected(first_line(loaded.error().message));
    auto warnings = config::validate_config(loaded->document.config(), true, env);
    if (warnings) {
        for (const std::string& w : *warnings) loaded->notices.push_back({"warning: " + w, Role::Warning});
    } else {
        loaded->notices.push_back({one_line_text(warnings.error().full_text()), Role::Error});
    }
    return std::move(*loaded);
}

// Builds two documents: config.toml alone, kept as the profile's base, and the configuration with
// the profile laid over it, which becomes the edited one. The sets of changed keys stay empty, so
// the state starts with no pending edits.
std::expected<ProfileEditorState, std::string> rebuild_config_state(const ConfigPaths& paths, std::string_view name,
                                                                    const EnvLookup& env) {
    const std::string label = config::profile_file_label(name);
    auto base = load_config_document(paths);
    if (!base) return std::unexpected("config.toml does not load: " + first_line(base.error().message));
    auto file = config::profile_path(paths.profiles, name);
    if (!file) return std::unexpected(file.error());
    auto profile_text = config::read_text_file(*file);
    if (!profile_text) return std::unexpected("cannot read " + label + ": " + profile_text.error());

    // The text config.toml had when it was loaded above.
    const std::string base_text = base->snapshot.config_bytes.value_or(std::string());
    // Both documents come from the same bytes of config.toml, so a change on disk between two
    // reads cannot make them disagree. A profile file that does not exist is taken as empty text.
    auto load = config::load_profile_config(base_text, name, profile_text->value_or(std::string()), true, env);
    if (!load) return std::unexpected(load.error());
    // An error in the profile itself comes apart from the load result. Both must be checked, since
    // a load can succeed and still carry profile_error.
    if (load->profile_error) return std::unexpected(label + " does not load: " + one_line_text(*load->profile_error));

    ProfileEditorState state;
    state.loaded.vocabulary = config::vocabulary_load(load->config, paths.vocabulary);
    auto document = build_config_document(load->config);
    if (!document) return std::unexpected(label + " does not load: " + document.error());
    state.loaded.document = std::move(*document);
    for (std::string& w : load->warnings) state.loaded.notices.push_back({std::move(w), Role::Warning});
    if (state.loaded.vocabulary.read_error) {
        state.loaded.notices.push_back(vocabulary_read_notice(paths.vocabulary, *state.loaded.vocabulary.read_error));
    }
    // The snapshot is the one taken with the base document, so a later comparison is against the
    // config.toml this state was built from.
    state.loaded.snapshot = base->snapshot;
    state.profile.name = std::string(name);
    state.profile.base = std::move(base->document);
    state.profile.keys_at_load = std::move(load->set_keys);
    return state;
}

// The null profile pointer selects config.toml. The snapshot and force serve only that path, and
// the profile path's plain text errors are turned into Refused.
std::expected<ConfigWritten, WriteFailure> write_config_edits(const ConfigDocument& document,
                                                              const config::VocabularyState& vocabulary,
                                                              const DiskSnapshot& snapshot, const ProfileEdit* profile,
                                                              const ConfigPaths& paths, bool force,
                                                              const EnvLookup& env) {
    if (!profile) {
        auto written = save_base_config(document, vocabulary, snapshot, paths, force, env);
        if (!written) return std::unexpected(std::move(written.error()));
        return ConfigWritten(std::move(*written));
    }
    auto written = write_profile_edits(document, profile, paths, env);
    if (!written) return refused(std::move(written.error()));
    return ConfigWritten(std::move(*written));
}

std::expected<ProfileWritten, std::string> write_profile_edits(const ConfigDocument& document,
                                                               const ProfileEdit* profile, const ConfigPaths& paths,
                                                               const EnvLookup& env) {
    if (!profile) return std::unexpected(std::string("not a profile"));
    const std::string label = config::profile_file_label(profile->name);
    auto file = config::profile_path(paths.profiles, profile->name);
    if (!file) return std::unexpected(file.error());
    auto read = config::read_text_file(*file);
    if (!read) return std::unexpected("cannot read " + label + ": " + read.error());
    // The text as read is kept for two later uses: finding the values the file already holds, and
    // telling whether the edit changed anything. A missing file counts as empty.
    const std::string text = read->value_or(std::string());

    auto edited = tomldoc::parse_document(text);
    if (!edited) return std::unexpected(label + " is not valid TOML any more: e opens it to fix it, then w");
    const tomldoc::Table old_values = config::canonical_section_name(text).value_or(tomldoc::Table{});

    // Unset keys go first, then set keys are placed, so a key in both sets ends up with its value.
    for (const std::string& key : profile->keys_unset) remove_item_at_path(*edited, key);
    for (const std::string& key : profile->keys_set) {
        const tomldoc::Value* value = effective_value_at(document, key);
        if (!value) {
            // A key marked as set but without an effective value in the document is treated as
            // removed.
            remove_item_at_path(*edited, key);
            continue;
        }
        // The file's own text, layout and comment stay for a value it holds already.
        if (const tomldoc::Value* old = toml_get_path(old_values, key); old && *old == *value) continue;
        // Tests that the value can be written before the document is touched for this key.
        if (!tomldoc::make_item(*value)) return std::unexpected(key + ": the value does not write as TOML");
        std::vector<std::string> segments = split_key(key);
        // Keeps the spelling the file uses: if it has [asr] and no [asr-sidecar], the key
        // "asr-sidecar.model" is placed under [asr] instead of opening a second section.
        segments.front() = legacy_section_name(*edited, segments.front());
        if (auto placed = set_item_at_path(*edited, segments, *value); !placed) {
            return std::unexpected(key + ": " + placed.error());
        }
    }
    const std::string rendered = edited->render();

    auto base_text = config::read_config_text(paths.config);
    if (!base_text) return std::unexpected(base_text.error());
    // The rendered text is tried over config.toml in memory first, so a profile that would not
    // load is never written.
    auto load = config::load_profile_config(*base_text, profile->name, rendered, true, env);
    if (!load) return std::unexpected(load.error());
    if (load->profile_error) return std::unexpected(one_line_text(*load->profile_error));
    std::vector<std::string> warnings;
    if (auto checked = config::validate_config(load->config, true, env)) warnings = std::move(*checked);

    // When every key kept its value, the rendered text equals the old one and the file is left
    // alone, but the state is still rebuilt below.
    if (rendered != text) {
        if (auto written = config::write_profile_file(paths.profiles, profile->name, rendered); !written) {
            return std::unexpected(cannot_write_message(label, written.error().text()));
        }
    }
    auto active = config::read_active_profile(paths.profiles.state);
    // An unreadable or absent active-profile record counts as not active.
    const bool is_active = active && *active == profile->name;
    auto state = rebuild_config_state(paths, profile->name, env);
    if (!state) return std::unexpected(state.error());
    return ProfileWritten{std::move(*state), std::move(warnings), is_active};
}

// The section's own name wins whenever the file has it. Otherwise the aliases are tried in order,
// "asr" before "vibevoice", and with no match the given name comes back, so a new section gets the
// current spelling.
std::string legacy_section_name(const tomldoc::Document& document, std::string_view section) {
    const tomldoc::ItemTable& root = document.root();
    if (root.get(section)) return std::string(section);
    if (section == "asr-sidecar") {
        for (const char* alias : {"asr", "vibevoice"}) {
            if (root.get(alias)) return alias;
        }
    }
    if (section == "local-whisper" && root.get("local")) return "local";
    return std::string(section);
}

// Walks the owners from the root and makes what is missing. With only [a] in the file and segments
// a, b, c, step 0 finds a, step 1 adds [a.b], and c is then set inside it. A plain value in the
// way is an error, never overwritten.
std::expected<void, std::string> set_item_at_path(tomldoc::Document& document, std::span<const std::string> segments,
                                                  const tomldoc::Value& value) {
    if (segments.empty()) return std::unexpected(std::string("empty path"));
    bool inside_inline = false;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const tomldoc::ItemTable* owner = table_at(document, segments.first(i));
        if (!owner) return std::unexpected(std::string("a key on the way is not a table in the file"));
        if (!owner->get(segments[i])) {
            // TOML does not let a header extend an inline table, so below one the missing part
            // becomes an empty inline table. Elsewhere one call makes the whole remaining chain of
            // headers, and later steps find it in place.
            auto made = inside_inline ? tomldoc::set_value(document, table_path(segments.first(i)), segments[i],
                                                           tomldoc::Value(tomldoc::Table{}))
                                      : make_header_tables(document, segments, i);
            if (!made) return std::unexpected(made.error());
            // Looked up again because the edit above may have changed what the old pointer led to.
            owner = table_at(document, segments.first(i));
        }
        const tomldoc::Item* item = owner ? owner->get(segments[i]) : nullptr;
        if (!item || !item->is_table_like()) {
            return std::unexpected(std::string("a key on the way is not a table in the file"));
        }
        // Once an inline table is passed, everything below it is inline too, so the flag never
        // goes back to false.
        inside_inline = inside_inline || item->kind() == tomldoc::ItemKind::InlineTable;
    }
    return tomldoc::set_value(document, table_path(segments.first(segments.size() - 1)), segments.back(), value);
}

// Finds the section under the spelling in the file, removes the entry, then climbs. For a.b.c it
// tests a.b and then a, and stops at the first table that still holds something. The root is never
// removed, as depth ends above 0.
void remove_item_at_path(tomldoc::Document& document, std::string_view key) {
    std::vector<std::string> segments = split_key(key);
    segments.front() = legacy_section_name(document, segments.front());
    const std::span<const std::string> parts(segments);
    const tomldoc::ItemTable* owner = table_at(document, parts.first(parts.size() - 1));
    if (!owner || !owner->get(parts.back())) return;
    if (!tomldoc::remove_entry(document, table_path(parts.first(parts.size() - 1)), parts.back())) return;
    // Tables left empty go too, unless a comment stands above the header.
    for (std::size_t depth = parts.size() - 1; depth > 0; --depth) {
        const tomldoc::ItemTable* table = table_at(document, parts.first(depth));
        if (!table || !table->empty()) return;
        // Only a table written with its own header can have a comment above it. Inline and other
        // headerless tables have no such text and go as soon as they are empty.
        const tomldoc::Header* header = table->style() == tomldoc::TableStyle::Header ? table->header() : nullptr;
        if (header && header->leading.find('#') != std::string::npos) return;
        if (!tomldoc::remove_entry(document, table_path(parts.first(depth - 1)), parts[depth - 1])) return;
    }
}

}  // namespace parlox::cli::tui
