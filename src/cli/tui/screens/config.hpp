// What the interface's core asks of the configuration files (loading the
// editor's document (document.hpp), writing an editor's changes, writing
// chosen keys, reading config.toml again: each call blocks, and the core runs
// it off the drawing) and of the configuration editor: its state, its keys,
// its drawing and the document operations the App performs on it. Until the
// Config screen is built, the editor's stand-in keeps its documents and what
// the core reads, answers every key with the empty outcome and draws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/config_write.hpp"
#include "cli/tui/dialog.hpp"
#include "cli/tui/document.hpp"
#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/options.hpp"
#include "cli/tui/requests.hpp"
#include "cli/tui/widgets/hotkey.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "config/write.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

using config::fresh_start_text;

using ConfigWritten = std::variant<BaseWritten, ProfileWritten>;

// An editor's `w`: config.toml with vocabulary.txt, after the check that
// neither changed on disk since loading (skipped when forced); for a profile
// editor (`profile` set), the profile's own file.
std::expected<ConfigWritten, WriteFailure> write_config_edits(const ConfigDocument& document,
                                                              const config::VocabularyState& vocabulary,
                                                              const DiskSnapshot& snapshot, const ProfileEdit* profile,
                                                              const ConfigPaths& paths, bool force,
                                                              const EnvLookup& env = process_env_lookup());

// Keys and the values to give them (none removes the key).
using KeyValues = std::vector<std::pair<std::string, FormItem>>;
// The values `source` holds at the keys (its values, else the defaults).
KeyValues key_values(const ConfigDocument& source, std::span<const std::string> keys);

// Writes only these keys into config.toml as it is on disk now (over the
// defaults when it no longer parses): every other key keeps the file's value.
// Unless forced, a file changed since `snapshot` is not written.
// `keep_copy`: the current bytes go to config.toml.bak first.
std::expected<BaseWritten, WriteFailure> write_config_key(const KeyValues& values, const DiskSnapshot& snapshot,
                                                          bool keep_copy, const ConfigPaths& paths, bool force,
                                                          const EnvLookup& env = process_env_lookup());

// config.toml loaded again, its validation findings added as notices
// ("warning: ..." as warnings, an error in the error role).
std::expected<LoadedConfig, std::string> reread_config(const ConfigPaths& paths,
                                                       const EnvLookup& env = process_env_lookup());

// ---- The configuration editor ----

// What a choices job found: devices, or model files, or why it found none.
struct FoundChoiceList {
    ChoiceKind kind = ChoiceKind::InputDevices;
    std::vector<FoundSource> sources;
    std::vector<std::string> model_files;
    std::optional<std::string> error;
};

// Words typed into a list not yet folded into the document, and the word
// sets the vocabulary had when loaded and has now.
struct VocabularyEditor {
    std::vector<std::string> pending;
    std::vector<std::string> current;
    std::vector<std::string> loaded;
};

struct KeyTestState {
    bool running = false;
    std::optional<KeyTestVerdict> verdict;
};

// The configuration editor: one for config.toml, one per open profile file,
// one inside the setup wizard.
struct ConfigScreen {
    ConfigDocument document;             // edited values, as loaded or last written, defaults
    config::VocabularyState vocabulary;  // where the vocabulary's terms came from
    DiskSnapshot snapshot;               // both files' bytes when loaded: the changed-on-disk test
    std::optional<ProfileEdit> profile;  // editing a profile file over config.toml
    std::optional<std::string> load_error;  // the file does not load: writing is off
    bool write_unchanged = false;        // no file yet: w writes even with nothing changed
    std::optional<VocabularyEditor> vocabulary_editor;
    std::optional<std::string> active_profile;
    std::set<std::string, std::less<>> active_profile_keys;
    std::string filter;
    std::size_t page = 0;
    bool pages_focused = false;  // the page list, not the rows, has the focus
    std::string location;        // after "config /" in the title; empty at the top level
    std::uint8_t edit_kind = 0;  // 0 none
    std::optional<TextInput> input;  // a value or the filter being typed
    std::optional<HotkeyCapture> capture;
    std::optional<Picker> picker;
    std::map<std::string, KeyTestState, std::less<>> key_tests;
    std::uint64_t tick = 0;
    std::optional<std::string> cursor_key;               // the row under the cursor
    std::optional<std::vector<std::string>> fixed_rows;  // a chosen set of keys only
    bool devices_requested = false;  // a device list is being fetched
    std::vector<FoundSource> devices;
    std::vector<std::string> model_files;
    // The open picker and edit from before the Mic screen pointed the editor
    // at the device row.
    struct BeforeMic {
        std::optional<Picker> picker;
        std::optional<TextInput> input;
        std::optional<HotkeyCapture> capture;
        std::uint8_t edit_kind = 0;
        std::optional<std::vector<std::string>> fixed_rows;
        std::optional<std::string> cursor_key;
    };
    std::optional<BeforeMic> before_mic;
};

// What a key did in the editor, for the App to apply.
struct ConfigOutcome {
    std::optional<Notice> notice;
    std::optional<std::string> highlight;  // the key whose value just changed
    std::optional<Dialog> dialog;
    std::optional<KeyTestRequest> key_test;
    std::optional<ChoiceKind> choice_list;
    bool leave = false;
};

ConfigOutcome config_handle_key(ConfigScreen& editor, Key key);
// A finished key test of the row labelled `label`, for the notice line.
std::string key_test_notice_text(std::string_view label, const KeyTestVerdict& verdict);
// The DeleteEntry dialog's `d`: the entry goes from the edited document.
Notice config_delete_entry(ConfigScreen& editor, std::uint64_t index, std::string_view label);

// What top_screen_mode reads.
const Picker* config_open_picker(const ConfigScreen& editor);
const HotkeyCapture* config_open_capture(const ConfigScreen& editor);
bool config_typing(const ConfigScreen& editor);  // a value or the filter

// The edited document differs from the written one.
bool config_documents_differ(const ConfigScreen& editor);

// Building and swapping an editor's documents.
ConfigScreen config_editor_new(LoadedConfig loaded);
ConfigScreen config_editor_from_load(LoadedConfig loaded);
ConfigScreen config_editor_for_profile(ProfileEditorState state);
// New documents and baseline, page, cursor and vocabulary editor kept; the
// load error cleared.
void config_replace_documents(ConfigScreen& editor, LoadedConfig loaded);
// The same, the vocabulary editor replaced too.
void config_replace_all(ConfigScreen& editor, LoadedConfig loaded);
void config_replace_profile(ConfigScreen& editor, ProfileEditorState state);
// `key`'s edited value counts as written; the record's baseline is taken.
void config_mark_key_written(ConfigScreen& editor, std::string_view key, const LoadedConfig& loaded);
// Devices or model files a job found, into the cache and an open picker.
void config_apply_choices(ConfigScreen& editor, const FoundChoiceList& choices);
// The editor points at `key`'s row alone (the Mic screen's device row);
// config_restore_after_mic undoes it.
void config_point_at_row(ConfigScreen& editor, std::string_view key);
void config_restore_after_mic(ConfigScreen& editor);
// The edited document back to the loaded one, pending vocabulary edits dropped.
void config_discard_edits(ConfigScreen& editor);
// The pages (0 to 13) the filter lets through, in page order.
std::vector<std::size_t> config_matching_pages(const ConfigScreen& editor);

// Drawing. The settings take the App's short-lived highlight.
void draw_config_pages(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                       const DrawContext& context);
void draw_config_settings(const ConfigScreen& editor, const EnvSnapshot& env, const std::string* highlight,
                          tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context, bool focused,
                          bool one_row);
void draw_config_footer(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                        const DrawContext& context);

}  // namespace parlox::cli::tui
