// What the interface's core asks of the configuration files (loading the
// editor's document (document.hpp), writing an editor's changes, writing
// chosen keys, reading config.toml again: each call blocks, and the core runs
// it off the drawing) and of the configuration editor: its state, its keys,
// its drawing and the document operations the App performs on it.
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

// Lays `values` over `document` one by one, as write_config_key does: a
// value in one of the `held` sections is held there even where it is the
// default. The first refusal names its key.
std::expected<void, std::string> lay_values(ConfigDocument& document, const KeyValues& values,
                                            std::span<const std::string> held);

// Writes only these keys into config.toml as it is on disk now (over the
// defaults when it no longer parses): every other key keeps the file's value.
// Unless forced, a file changed since `snapshot` is not written.
// `keep_copy`: the current bytes go to config.toml.bak first. A value in
// one of the `held` sections is written even where it is the default.
std::expected<BaseWritten, WriteFailure> write_config_key(const KeyValues& values, const DiskSnapshot& snapshot,
                                                          bool keep_copy, const ConfigPaths& paths, bool force,
                                                          const EnvLookup& env = process_env_lookup(),
                                                          std::span<const std::string> held = {});

// config.toml loaded again, its validation findings added as notices
// ("warning: ..." as warnings, an error in the error role).
std::expected<LoadedConfig, std::string> reread_config(const ConfigPaths& paths,
                                                       const EnvLookup& env = process_env_lookup());

// ---- The configuration editor ----

// What a choices job found: devices, or model files, or why it found none.
struct FoundChoiceList {
    ChoiceKind kind = ChoiceKind::InputDevices;
    std::vector<FoundSource> sources;
    std::vector<ModelFile> model_files;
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

// One level opened inside a page: the page itself, one entry of an entries
// page, or the items of a list-valued setting.
struct ConfigLevel {
    enum class Kind : std::uint8_t { Page, Entry, List };
    Kind kind = Kind::Page;
    std::size_t index = 0;  // Entry: the entry's index in its array
    std::string key;        // List: the list's dotted key
    std::vector<std::pair<std::uint64_t, std::string>> items;  // List: the items with their ids
    std::size_t cursor = 0;
    // The first row shown: drawing moves it only as far as the cursor needs.
    mutable std::size_t first_shown = 0;
};

// A list a background job fills (audio sources, model files).
enum class SourceState : std::uint8_t { NotLoaded, Loading, Loaded, Failed };

// What is being typed (ConfigScreen::edit_kind).
namespace config_edit {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Value = 1;      // a setting's value
inline constexpr std::uint8_t Item = 2;       // a list item (new or edited)
inline constexpr std::uint8_t NewPhrase = 3;  // a new replacements phrase
inline constexpr std::uint8_t Replacement = 4;  // a phrase's replacement
inline constexpr std::uint8_t EntryName = 5;  // a new entry's name
inline constexpr std::uint8_t Filter = 7;
}  // namespace config_edit

// What an open picker chooses.
enum class PickerFor : std::uint8_t { Value, Item, CaptureKey };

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
    std::vector<ModelFile> model_files;
    // The open picker and edit from before the Mic screen pointed the editor
    // at the device row.
    struct BeforeMic {
        std::optional<Picker> picker;
        std::optional<TextInput> input;
        std::optional<HotkeyCapture> capture;
        std::uint8_t edit_kind = 0;
        std::optional<std::vector<std::string>> fixed_rows;
        std::optional<std::string> cursor_key;
        std::vector<ConfigLevel> levels;
        bool pages_focused = false;
    };
    std::optional<BeforeMic> before_mic;
    // The view from before the first chosen set of keys was shown.
    struct BeforeSubset {
        std::size_t page = 0;
        bool pages_focused = false;
        std::vector<ConfigLevel> levels;
    };
    std::optional<BeforeSubset> before_subset;

    // Browsing: the levels opened in the page (never empty), the environment
    // the screen reads HOME and PATH from, and the coding-agent programs
    // found on PATH when an agent entry was opened.
    std::vector<ConfigLevel> levels{ConfigLevel{}};
    EnvSnapshot environment;
    std::optional<ProgramSet> harnesses_found;
    SourceState devices_state = SourceState::NotLoaded;
    SourceState model_files_state = SourceState::NotLoaded;
    // Why each list failed, in the list's own words.
    std::string devices_error;
    std::string model_files_error;
    // The edit in progress: what the input, picker or capture is for.
    std::string edit_key;          // the dotted key edited
    std::size_t edit_index = 0;    // an item's index
    bool edit_existing = false;    // an item edited, not added
    std::string edit_phrase;       // Replacement: its phrase
    PickerFor picker_for = PickerFor::Value;
    std::uint64_t next_item_id = 1;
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

// What the core and the agent bridge ask of an editor.
namespace config_screen {
// Whether setting `key` to `text` (trimmed) would be taken, as typed or as
// one of its options; the document is not touched.
bool accepts_typed_value(const ConfigScreen& editor, const SettingRow& setting, std::string_view key,
                         std::string_view text);
// Whether `text` may be added to the list open at the current level.
bool accepts_list_item(const ConfigScreen& editor, std::string_view text);
// Why a profile cannot set `key`; none without a profile.
std::optional<std::string> base_only_note(const ConfigScreen& editor, std::string_view key);
// The key test a row has: a back-end section, "local-whisper" (the model
// file), "tts", "llm"; none for other rows.
std::optional<std::string> api_key_row_section(std::string_view key);
// Entries of a list page (Agents, LLM commands, Replacements); none else.
std::optional<std::size_t> page_item_count(const ConfigScreen& editor, std::size_t page);
// The setting of a dotted key, entry fields ("agents.0.hotkey") included.
const SettingRow* setting_for_key(std::string_view key);
}  // namespace config_screen
using config_screen::accepts_list_item;
using config_screen::accepts_typed_value;
using config_screen::api_key_row_section;
using config_screen::base_only_note;
using config_screen::page_item_count;
using config_screen::setting_for_key;
// The current level is a list whose new items come from a picker.
bool list_items_from_source(const ConfigScreen& editor);
// The rows pane's title: the page, ": " and the open entry or list.
std::string current_level_title(const ConfigScreen& editor);
// The current level takes added and deleted entries.
bool current_row_allowed(const ConfigScreen& editor);

// Drawing. The settings take the App's short-lived highlight.
void draw_config_pages(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                       const DrawContext& context);
void draw_config_settings(const ConfigScreen& editor, const EnvSnapshot& env, const std::string* highlight,
                          tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context, bool focused,
                          bool one_row);
void draw_config_footer(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                        const DrawContext& context);

}  // namespace parlox::cli::tui
