/*
 * Stores a configuration as TOML while disturbing an existing file as little as possible.
 * write_config first prepares the new text and tables, then read_existing sorts what is on disk
 * into missing, replaced or edited, and that case decides how the candidate text is built.
 * check_read_back has to accept a text before write_atomic puts it in place. update_config_file
 * and save_config_with_vocabulary wrap this path; the latter may write the vocabulary file first.
 * The message functions at the end only build text, and take the backup's name from the same
 * function the backup itself uses.
 */
#include "config/write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <tomldoc/parse.hpp>

#include "config/changed_document.hpp"
#include "config/load.hpp"
#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "log/log.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

constexpr const char* target = "parlox::config::write";

Error os_error(std::string message, const std::error_code& ec) { return Error::from_errno(std::move(message), ec.value()); }

// Whether `text` reads as a configuration whose table form is `expected`.
bool reads_back_as(std::string_view text, const tomldoc::Table& expected) {
    // Both sides are compared in the form config_to_toml gives, so comments and layout make no
    // difference. A text that does not parse, or a configuration that does not convert, counts as
    // not reading back.
    auto config = parse_config_text(text);
    if (!config) return false;
    auto table = config_to_toml(*config);
    return table && *table == expected;
}

// What is on disk, decided before anything is written.
struct Existing {
    // text is filled for Replaced and Edited, because write_config compares it with the new text;
    // notice is set for Replaced alone.
    enum class Case { Missing, Replaced, Edited } which = Case::Missing;
    std::string text;
    std::optional<BackupNotice> notice;
    std::optional<tomldoc::Document> document;  // Edited
    IgnoredKeyTree ignored;                     // Edited
    tomldoc::Table old_table;                   // Edited
};

// The case becomes Replaced only once the copy is on disk, so the caller may then overwrite the
// original. A failed copy ends the whole write. The backup's name is fixed, so a new backup takes
// the place of the previous one.
Status back_up(const std::filesystem::path& path, const std::string& text, const std::string& reason,
               Existing& existing) {
    const std::filesystem::path backup = config_backup_path(path);
    // Through a rename: a crash midway keeps the older backup whole.
    if (auto written = write_atomic(backup, text); !written) {
        return std::unexpected(os_error(fmt::format("existing config {} {}, and backing it up to {} failed; refusing "
                                                    "to overwrite the only copy",
                                                    path.string(), reason, backup.string()),
                                        written.error()));
    }
    log::warn(target, "existing config at {} {}; rewriting it from scratch (backup saved to {})", path.string(),
              reason, backup.string());
    existing.which = Existing::Case::Replaced;
    existing.notice = BackupNotice{backup, reason};
    return {};
}

// The order of the checks decides the outcome. A file that fails in parse_document or
// collect_ignored_keys is backed up and will be replaced; one that passes both but fails in
// parse_config_text ends the write with an error and gets no backup.
Result<Existing> read_existing(const std::filesystem::path& path) {
    Existing existing;
    auto read = read_text_file(path);
    if (!read) {
        Error e("failed to read existing config " + path.string());
        e.with_cause(read.error());
        return std::unexpected(std::move(e));
    }
    // No file: the result keeps its default case, Missing, with empty text.
    if (!*read) return existing;
    existing.text = std::move(**read);

    auto document = tomldoc::parse_document(existing.text);
    if (!document) {
        // The reason is worded to follow the path, as in "existing config at P is not valid TOML",
        // since back_up and backup_notice_text both place it there.
        const std::string reason = toml_error_location("is not valid TOML", existing.text, document.error().offset);
        if (auto s = back_up(path, existing.text, reason, existing); !s) return std::unexpected(std::move(s.error()));
        return existing;
    }
    auto ignored = collect_ignored_keys(existing.text);
    if (!ignored) {
        const std::string reason = round_trip_error_text(ignored.error(), existing.text);
        if (auto s = back_up(path, existing.text, reason, existing); !s) return std::unexpected(std::move(s.error()));
        return existing;
    }
    auto old_config = parse_config_text(existing.text);
    if (!old_config) {
        // The reader's message may quote a value; keys stay out of it.
        Error e("failed to read the existing config");
        // The parsed document supplies the values to mask. The error is flattened to text first,
        // so that the masking covers its whole description.
        e.with_cause(mask_config_secrets(old_config.error().describe(), config_secrets(document->to_table())));
        return std::unexpected(std::move(e));
    }
    // Converted in the same way as the new configuration, so that write_config can compare the two
    // tables like with like.
    auto old_table = config_to_toml(*old_config);
    if (!old_table) return std::unexpected(std::move(old_table.error()));
    existing.which = Existing::Case::Edited;
    existing.document = std::move(*document);
    existing.ignored = std::move(*ignored);
    existing.old_table = std::move(*old_table);
    return existing;
}

// The file stays as it is; only group and others lose their access to it.
Status keep_private(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // The mask covers the permission bits of group and others: 0644 leaves 044 and is tightened,
    // while 0600 and 0400 leave 0 and stay as they are.
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), 0600) != 0)
        return std::unexpected(Error::from_errno("failed to make " + path.string() + " private", errno));
    return {};
}

}  // namespace

std::filesystem::path config_backup_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // A path ending in a slash has an empty filename, and "." or ".." name folders; these take the
    // default name. The suffix is added, not swapped in, so config.toml becomes config.toml.bak.
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) name = "config.toml";
    return path.parent_path() / (name + ".bak");
}

std::string backup_notice_text(const std::filesystem::path& path, const BackupNotice& notice) {
    return fmt::format("existing config at {} {}; rewrote it from scratch (backup saved to {})", path.string(),
                       notice.reason, notice.backup_path.string());
}

// Each text has its own expected table, because the changed-only document and the complete one
// need not give the same table. The caller builds both texts beforehand, so the fallback exists
// even when it is not used.
Result<std::string> check_read_back(std::string candidate, const tomldoc::Table& expected, std::string fallback,
                                    const tomldoc::Table& fallback_expected, const std::filesystem::path& path) {
    if (reads_back_as(candidate, expected)) return candidate;
    log::warn(target, "config write: the changed-only file does not read back; writing it whole");
    if (reads_back_as(fallback, fallback_expected)) return fallback;
    return fail(fmt::format("refusing to write config to {}: the rewritten file would not read back as the same "
                            "configuration",
                            path.string()));
}

Result<std::optional<BackupNotice>> write_config(const Config& config, const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    // A bare "config.toml" has no parent and is refused before anything is created;
    // "./config.toml" passes.
    if (dir.empty()) return fail("config path should have a parent directory");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error("failed to create config directory " + dir.string(), ec));

    // All work that depends only on the new configuration comes before read_existing, which may
    // already write a backup. A configuration that cannot be serialised therefore fails without
    // one.
    auto whole = serialize_config_text(config);
    if (!whole) {
        Error e("failed to serialize config to TOML");
        e.with_cause(std::move(whole.error()));
        return std::unexpected(std::move(e));
    }
    auto new_document = tomldoc::parse_document(*whole);
    if (!new_document) {
        Error e("failed to reparse serialized config");
        const tomldoc::ParseError& pe = new_document.error();
        // A syntax message can quote the text around the error, and that text holds the
        // configuration's values, so it is masked before it is passed on.
        e.with_cause(fmt::format("{} (byte {})", mask_syntax_error_secrets(pe.message, *whole, pe.offset), pe.offset));
        return std::unexpected(std::move(e));
    }
    auto new_table = config_to_toml(config);
    if (!new_table) return std::unexpected(std::move(new_table.error()));
    // Empty text parses to the defaults. Their table is the baseline for a file written from
    // scratch.
    auto empty = parse_config_text("");
    if (!empty) return fail("an empty config parses");
    auto default_table = config_to_toml(*empty);
    if (!default_table) return fail("an empty config parses");

    auto existing = read_existing(path);
    if (!existing) return std::unexpected(std::move(existing.error()));

    Result<std::string> final_text;
    if (existing->which == Existing::Case::Edited) {
        // The baseline here is what the file said before, not the defaults, so a value the user
        // changed back to its default still differs from the file and counts as a change.
        auto changed = build_changed_document(*new_document, *new_table, existing->old_table,
                                              &existing->document->root());
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Both calls start from the same parsed document, and C++ does not fix which argument is
        // evaluated first, so apply_document must leave its inputs unchanged.
        final_text = check_read_back(apply_document(*existing->document, existing->ignored, changed->document),
                                     changed->expected,
                                     apply_document(*existing->document, existing->ignored, *new_document),
                                     *new_table, path);
    } else {
        // Nothing on disk can be kept, so the new table is compared with the defaults and no
        // existing root is passed. The fallback is the complete serialised text.
        auto changed = build_changed_document(*new_document, *new_table, *default_table, nullptr);
        if (!changed) return std::unexpected(std::move(changed.error()));
        final_text = check_read_back(render_document(changed->document), changed->expected, *whole, *new_table, path);
    }
    if (!final_text) return std::unexpected(std::move(final_text.error()));

    // A missing file also has empty text. Without the first test, an empty new text would look
    // unchanged and the file would not be created.
    if (existing->which != Existing::Case::Missing && *final_text == existing->text) {
        // No new file is put in place on this path, so the old one's mode has to be tightened
        // separately.
        if (auto s = keep_private(path); !s) return std::unexpected(std::move(s.error()));
        return std::move(existing->notice);
    }
    if (auto written = write_atomic(path, *final_text); !written)
        return std::unexpected(os_error("failed to write config to " + path.string(), written.error()));
    return std::move(existing->notice);
}

// The warning is printed only after the write has succeeded, because its text says the file was
// rewritten. The flush makes it appear at once even when err is buffered.
Status update_config_file(const Config& config, const std::filesystem::path& path, std::FILE* err) {
    auto written = write_config(config, path);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
        std::fprintf(err, "warning: %s\n", backup_notice_text(path, **written).c_str());
        std::fflush(err);
    }
    return {};
}

Result<SaveOutcome> save_config_with_vocabulary(const Config& config, const VocabularyState& vocabulary,
                                                const std::filesystem::path& config_path,
                                                const std::filesystem::path& vocabulary_path) {
    const std::vector<std::string>& current = config.general.vocabulary;
    const bool changed = vocabulary_changed(vocabulary.file_read, vocabulary.loaded_terms, current);
    std::vector<std::string> kept;
    // Say config.toml had a, the file had b, and editing began with a, b. Unedited, config.toml
    // gets just a again. Edited to a, b, c, the file takes all three and kept stays empty. With no
    // file read, the current list goes to config.toml.
    if (!changed) kept = vocabulary.file_read ? vocabulary.config_terms : current;

    SaveOutcome outcome;
    // The vocabulary file must come first: config.toml is about to lose its terms, and in the
    // other order a failure between the two writes would leave them in neither file.
    if (changed) {
        if (auto written = write_vocabulary_file(vocabulary_path, current); !written) {
            // The system's reason (or the refusal of a term), not the writer's own frame.
            Error e("failed to write " + vocabulary_path.string());
            e.with_cause(written.error().innermost());
            return std::unexpected(std::move(e));
        }
        outcome.vocabulary_written = vocabulary_path;
    }

    // Only this copy loses its terms; the caller's configuration keeps the full edited list.
    Config copy = config;
    copy.general.vocabulary = std::move(kept);
    auto written = write_config(copy, config_path);
    if (!written) {
        Error e(changed ? "failed to write config: your vocabulary edits were already saved to " +
                              vocabulary_path.string() + ", but config.toml was not updated"
                        : std::string("failed to write config"));
        e.with_cause(std::move(written.error()));
        return std::unexpected(std::move(e));
    }
    outcome.write_outcome = std::move(*written);
    return outcome;
}

std::string config_unusable_message(bool unparsable, std::string_view detail, const std::filesystem::path& path) {
    // Decoded for display, since a path need not be valid UTF-8. The message is the only place
    // this form is used.
    const std::string shown = utf8::decode_lossy(path.string());
    // The advice differs because read_existing does: it backs up text that is not valid TOML and
    // goes on, but returns an error when the file cannot be read at all.
    if (unparsable) {
        return fmt::format("{}\n\nNothing was changed. Fix {} by hand, or run `parlox setup` to start from a fresh "
                           "config (it backs the current file up to {} first).",
                           detail, shown, utf8::decode_lossy(config_backup_path(path).string()));
    }
    return fmt::format("{}\n\nNothing was changed, and rewriting the file cannot help: `parlox setup` writes the config "
                       "by reading it first, so it fails on the same read. Fix it by hand. The usual cause is "
                       "ownership or permissions: a config written by `sudo parlox setup` belongs to root. Check that "
                       "{} is a regular file, owned by you and readable at mode 0600:\n\n    sudo chown $USER {}\n"
                       "    chmod 600 {}",
                       detail, shown, shown, shown);
}

// Only announces the backup; the copy is made later, when write_config reaches back_up.
std::string fresh_start_text(std::string_view detail, const std::filesystem::path& path) {
    return fmt::format("{}\nThe existing config cannot be used, so setup starts fresh; the current file is backed up to "
                       "{} when the new config is written.",
                       detail, utf8::decode_lossy(config_backup_path(path).string()));
}

}  // namespace parlox::config
