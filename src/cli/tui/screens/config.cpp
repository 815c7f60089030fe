// Stand-in for the Config screen until it is built: the editor keeps its
// documents and the App's operations on them work; keys give the empty
// outcome and nothing is drawn.
#include "cli/tui/screens/config.hpp"

#include <algorithm>

#include "cli/tui/schema.hpp"
#include "cli/tui/widgets/picker.hpp"

namespace parlox::cli::tui {

ConfigOutcome config_handle_key(ConfigScreen& /*editor*/, Key /*key*/) { return {}; }

std::string key_test_notice_text(std::string_view label, const KeyTestVerdict& verdict) {
    return std::string(label) + ": " + verdict.text;
}

Notice config_delete_entry(ConfigScreen& /*editor*/, std::uint64_t /*index*/, std::string_view label) {
    return warning_notice(std::string(label) + " is not deleted: the Config screen is not built yet");
}

const Picker* config_open_picker(const ConfigScreen& editor) { return editor.picker ? &*editor.picker : nullptr; }

const HotkeyCapture* config_open_capture(const ConfigScreen& editor) {
    return editor.capture ? &*editor.capture : nullptr;
}

bool config_typing(const ConfigScreen& editor) { return editor.input.has_value(); }

bool config_documents_differ(const ConfigScreen& editor) { return editor.document.has_changes(); }

ConfigScreen config_editor_new(LoadedConfig loaded) {
    ConfigScreen editor;
    editor.document = std::move(loaded.document);
    editor.vocabulary = std::move(loaded.vocabulary);
    editor.snapshot = std::move(loaded.snapshot);
    editor.write_unchanged = loaded.no_file;
    return editor;
}

ConfigScreen config_editor_from_load(LoadedConfig loaded) { return config_editor_new(std::move(loaded)); }

ConfigScreen config_editor_for_profile(ProfileEditorState state) {
    ConfigScreen editor = config_editor_new(std::move(state.loaded));
    editor.write_unchanged = false;
    editor.profile = std::move(state.profile);
    return editor;
}

void config_replace_documents(ConfigScreen& editor, LoadedConfig loaded) {
    editor.document = std::move(loaded.document);
    editor.vocabulary = std::move(loaded.vocabulary);
    editor.snapshot = std::move(loaded.snapshot);
    editor.write_unchanged = loaded.no_file;
    editor.load_error.reset();
}

void config_replace_all(ConfigScreen& editor, LoadedConfig loaded) {
    config_replace_documents(editor, std::move(loaded));
    editor.vocabulary_editor.reset();
}

void config_replace_profile(ConfigScreen& editor, ProfileEditorState state) {
    config_replace_all(editor, std::move(state.loaded));
    editor.write_unchanged = false;
    editor.profile = std::move(state.profile);
}

void config_mark_key_written(ConfigScreen& editor, std::string_view key, const LoadedConfig& loaded) {
    mark_key_saved(editor.document, key);
    editor.snapshot = loaded.snapshot;
}

void config_apply_choices(ConfigScreen& editor, const FoundChoiceList& choices) {
    if (choices.kind == ChoiceKind::InputDevices) {
        editor.devices = choices.sources;
        editor.devices_requested = false;
    } else {
        editor.model_files = choices.model_files;
    }
}

void config_point_at_row(ConfigScreen& editor, std::string_view key) {
    editor.before_mic = ConfigScreen::BeforeMic{std::move(editor.picker),     std::move(editor.input),
                                                std::move(editor.capture),    editor.edit_kind,
                                                std::move(editor.fixed_rows), std::move(editor.cursor_key)};
    editor.picker.reset();
    editor.input.reset();
    editor.capture.reset();
    editor.edit_kind = 0;
    editor.fixed_rows = std::vector<std::string>{std::string(key)};
    editor.cursor_key = std::string(key);
}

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
}

void config_discard_edits(ConfigScreen& editor) {
    discard_changes(editor.document);
    if (editor.vocabulary_editor) {
        editor.vocabulary_editor->pending.clear();
        editor.vocabulary_editor->current = editor.vocabulary_editor->loaded;
    }
}

std::vector<std::size_t> config_matching_pages(const ConfigScreen& editor) {
    std::vector<std::size_t> pages;
    const auto all = settings_pages();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (editor.filter.empty() || words_match(editor.filter, {all[i].title})) pages.push_back(i);
    }
    return pages;
}

void draw_config_pages(const ConfigScreen& /*editor*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                       const DrawContext& /*context*/) {}

void draw_config_settings(const ConfigScreen& /*editor*/, const EnvSnapshot& /*env*/,
                          const std::string* /*highlight*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                          const DrawContext& /*context*/, bool /*focused*/, bool /*one_row*/) {}

void draw_config_footer(const ConfigScreen& /*editor*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                        const DrawContext& /*context*/) {}

}  // namespace parlox::cli::tui
