// The Config screen's public face: its keys, the App's operations on its
// documents, and its three drawing parts.
#include "cli/tui/screens/config.hpp"

#include <algorithm>

#include "cli/tui/schema.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/widgets/picker.hpp"

namespace parlox::cli::tui {

namespace config_screen {
// Connects the App to the configuration editor: every function works on the ConfigScreen it is
// given, and no state is kept here. Keys, level titles and drawing are passed on to config_screen,
// while loading, swapping and discarding documents and taking in job results are done here. An
// editor starts from a LoadedConfig, which supplies both the document and the disk snapshot that
// later writes are checked against. Levels refer to entries and items of the document, so deleting
// an entry, replacing the documents or restoring a saved view ends in rebuild_levels. The Mic
// screen borrows the editor through config_point_at_row and hands it back through
// config_restore_after_mic.
void draw_pages(const ConfigScreen& s, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
void draw_detail(const ConfigScreen& s, const std::string* marked, tuikit::Buffer& buffer, const tuikit::Rect& area,
                 const DrawContext& context, bool with_title, bool with_help);
void draw_footer(const ConfigScreen& s, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
}  // namespace config_screen

std::string key_test_notice_text(std::string_view label, const KeyTestVerdict& verdict) {
    return std::string(label) + ": " + verdict.text;
}

ConfigOutcome config_handle_key(ConfigScreen& editor, Key key) { return config_screen::handle_key(editor, key); }

// `index` counts in the array of the page open now, so the page must still be the one the index
// was taken from. Only the edited document changes; the file keeps the entry until `w`.
Notice config_delete_entry(ConfigScreen& editor, std::uint64_t index, std::string_view label) {
    const SettingsPage& page = config_screen::current_page(editor);
    if (page.kind != PageKind::Entries || !page.entries) return info_notice("nothing to delete");
    auto removed = remove_array_item(editor.document, page.entries->section, static_cast<std::size_t>(index));
    // A refused removal returns before the levels are rebuilt, with the refusal's own text as the
    // notice.
    if (!removed) return error_notice(removed.error());
    // Later entries move down by one: with entries 0 to 2, deleting 1 makes the old entry 2 the
    // new entry 1, so levels built before the removal no longer fit.
    config_screen::rebuild_levels(editor);
    return info_notice("deleted " + std::string(label) + "; w saves it");
}

// The pointer leads into the editor itself and holds only until the picker is reset or replaced or
// the editor goes away; null means none is open.
const Picker* config_open_picker(const ConfigScreen& editor) { return editor.picker ? &*editor.picker : nullptr; }

const HotkeyCapture* config_open_capture(const ConfigScreen& editor) {
    return editor.capture ? &*editor.capture : nullptr;
}

bool config_typing(const ConfigScreen& editor) { return editor.input.has_value(); }

// Asks the document alone: words still pending in vocabulary_editor do not count here.
bool config_documents_differ(const ConfigScreen& editor) { return editor.document.has_changes(); }

// Takes the loaded parts by move and leaves the rest of the screen at its defaults, which include
// one page level and no open edit.
ConfigScreen config_editor_new(LoadedConfig loaded) {
    ConfigScreen editor;
    editor.document = std::move(loaded.document);
    editor.vocabulary = std::move(loaded.vocabulary);
    editor.snapshot = std::move(loaded.snapshot);
    editor.write_unchanged = loaded.no_file;
    editor.environment = take_env_snapshot();
    editor.pages_focused = true;  // a new screen starts on the page list
    return editor;
}

ConfigScreen config_editor_from_load(LoadedConfig loaded) { return config_editor_new(std::move(loaded)); }

ConfigScreen config_editor_for_profile(ProfileEditorState state) {
    ConfigScreen editor = config_editor_new(std::move(state.loaded));
    // The flag came from config.toml's no_file; cleared, a missing config.toml does not make an
    // unchanged profile be written.
    editor.write_unchanged = false;
    editor.profile = std::move(state.profile);
    return editor;
}

// An open picker, input or capture and the profile are left as they are.
void config_replace_documents(ConfigScreen& editor, LoadedConfig loaded) {
    editor.document = std::move(loaded.document);
    editor.vocabulary = std::move(loaded.vocabulary);
    editor.snapshot = std::move(loaded.snapshot);
    editor.write_unchanged = loaded.no_file;
    editor.load_error.reset();
    // These results were found with the replaced document's values.
    editor.key_tests.clear();
    // Has to come after the new document is in place, since the levels are built from it.
    config_screen::rebuild_levels(editor);
}

void config_replace_all(ConfigScreen& editor, LoadedConfig loaded) {
    config_replace_documents(editor, std::move(loaded));
    editor.vocabulary_editor.reset();
}

void config_replace_profile(ConfigScreen& editor, ProfileEditorState state) {
    config_replace_all(editor, std::move(state.loaded));
    // config_replace_all has just set this from no_file again, so it is cleared after that call,
    // not before.
    editor.write_unchanged = false;
    editor.profile = std::move(state.profile);
}

// Only the snapshot is taken from `loaded`; its document is ignored, so edits to other keys stay
// unsaved in the editor.
void config_mark_key_written(ConfigScreen& editor, std::string_view key, const LoadedConfig& loaded) {
    mark_key_saved(editor.document, key);
    // With the old snapshot, the next `w` would take the editor's own write for a change made on
    // disk.
    editor.snapshot = loaded.snapshot;
}

void config_apply_choices(ConfigScreen& editor, const FoundChoiceList& choices) {
    const bool failed = choices.error.has_value();
    if (choices.kind == ChoiceKind::InputDevices) {
        // The list is replaced even after a failure, so entries from an earlier success do not
        // stay beside the error.
        editor.devices = choices.sources;
        editor.devices_requested = false;
        editor.devices_state = failed ? SourceState::Failed : SourceState::Loaded;
        // Without an error this empties the text left by an earlier failure.
        editor.devices_error = choices.error.value_or("");
    } else {
        editor.model_files = choices.model_files;
        editor.model_files_state = failed ? SourceState::Failed : SourceState::Loaded;
        editor.model_files_error = choices.error.value_or("");
    }
    // An open picker shows what the list holds now.
    if (editor.picker && editor.picker_for != PickerFor::CaptureKey) {
        // A key that has no row leaves the picker's items as they were.
        if (const SettingRow* setting = config_screen::setting_for_key(editor.edit_key)) {
            picker_set_items(*editor.picker, config_screen::options_for_setting(editor, *setting, editor.edit_key));
        }
    }
}

// Moves the current view into before_mic, which holds a single view, so each call needs its
// config_restore_after_mic before the next. `key` must not point into the editor's own strings, as
// those are moved away before it is copied.
void config_point_at_row(ConfigScreen& editor, std::string_view key) {
    editor.before_mic = ConfigScreen::BeforeMic{std::move(editor.picker),     std::move(editor.input),
                                                std::move(editor.capture),    editor.edit_kind,
                                                std::move(editor.fixed_rows), std::move(editor.cursor_key),
                                                std::move(editor.levels),     editor.pages_focused};
    // The old levels were moved out, and the editor must always have at least one.
    editor.levels = {ConfigLevel{}};
    editor.pages_focused = false;
    // Moving from an optional leaves it engaged, so without these resets an emptied picker, input
    // or capture would still count as open.
    editor.picker.reset();
    editor.input.reset();
    editor.capture.reset();
    editor.edit_kind = 0;
    editor.fixed_rows = std::vector<std::string>{std::string(key)};
    editor.cursor_key = std::string(key);
}

// Does nothing when no view was saved, so a second call is harmless.
void config_restore_after_mic(ConfigScreen& editor) {
    if (!editor.before_mic) return;
    ConfigScreen::BeforeMic saved = std::move(*editor.before_mic);
    editor.before_mic.reset();
    editor.picker = std::move(saved.picker);
    editor.input = std::move(saved.input);
    editor.capture = std::move(saved.capture);
    editor.edit_kind = saved.edit_kind;
    editor.fixed_rows = std::move(saved.fixed_rows);
    editor.cursor_key = std::move(saved.cursor_key);
    // Keeps the rule that levels is never empty, even if the saved list was.
    editor.levels = saved.levels.empty() ? std::vector<ConfigLevel>{ConfigLevel{}} : std::move(saved.levels);
    editor.pages_focused = saved.pages_focused;
    // The document may have been replaced while the view was put away, and only the live levels
    // were rebuilt then.
    config_screen::rebuild_levels(editor);
}

// The vocabulary editor stays open, with its words back at the loaded set.
void config_discard_edits(ConfigScreen& editor) {
    discard_changes(editor.document);
    if (editor.vocabulary_editor) {
        editor.vocabulary_editor->pending.clear();
        editor.vocabulary_editor->current = editor.vocabulary_editor->loaded;
    }
}

std::vector<std::size_t> config_matching_pages(const ConfigScreen& editor) {
    return config_screen::matching_pages(editor);
}

bool list_items_from_source(const ConfigScreen& editor) {
    const ConfigLevel& level = config_screen::top_level(editor);
    if (level.kind != ConfigLevel::Kind::List) return false;
    const SettingRow* setting = setting_for_key(level.key);
    return setting && config_screen::list_items_are_picked(*setting);
}

std::string current_level_title(const ConfigScreen& editor) { return config_screen::level_title(editor, ": "); }

bool current_row_allowed(const ConfigScreen& editor) { return config_screen::level_list_editable(editor); }

void draw_config_pages(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                       const DrawContext& context) {
    config_screen::draw_pages(editor, buffer, area, context);
}

// Both panes side by side (at 90 columns and more) show the detail pane
// without its title line; alone it has one. `one_row` (the Mic screen's
// device row) draws the rows alone.
void draw_config_settings(const ConfigScreen& editor, const EnvSnapshot& /*env*/, const std::string* highlight,
                          tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context,
                          bool /*focused*/, bool one_row) {
    // Measured on the whole buffer, not on `area`, which may be just one pane: at 89 columns the
    // title is drawn, at 90 it is not.
    const bool alone = buffer.area().width < 90;
    config_screen::draw_detail(editor, highlight, buffer, area, context, alone && !one_row, !one_row);
}

void draw_config_footer(const ConfigScreen& editor, tuikit::Buffer& buffer, const tuikit::Rect& area,
                        const DrawContext& context) {
    config_screen::draw_footer(editor, buffer, area, context);
}

}  // namespace parlox::cli::tui
