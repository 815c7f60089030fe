// The editor as the agent's view and plans read it: the rows of the current
// level in the public form, their texts, origins and tests.
#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/config_rows.hpp"

namespace parlox::cli::tui {

using InnerRow = config_screen::Row;
// Named one by one: a using-directive would reach the files batched after
// this one, where config_screen::Row meets the widgets' Row.
using config_screen::api_key_state;
using config_screen::ApiKeyState;
using config_screen::Cell;
using config_screen::current_page;
using config_screen::current_rows;
using config_screen::key_test_label;
using config_screen::kind_of;
using config_screen::rows_focus;
using config_screen::top_level;
namespace kind = config_screen::kind;

namespace {

// Turns a public row back into the editor's own row, the form that row_cell and origin_label take.
// The public form is narrower, so parts are filled in again here: an Item view carries no key and
// gets that of the top level, which ties it to the level it was read from. A Pair is found by its
// phrase alone, and its index is dropped.
InnerRow inner_row(const ConfigScreen& editor, const ConfigRowView& row) {
    switch (row.kind) {
    case ConfigRowView::Kind::Setting: return InnerRow{InnerRow::Kind::Setting, row.key, row.setting, 0, {}};
    case ConfigRowView::Kind::Entry: return InnerRow{InnerRow::Kind::Entry, {}, nullptr, row.index, {}};
    case ConfigRowView::Kind::Pair: return InnerRow{InnerRow::Kind::TableKey, row.key, nullptr, 0, {}};
    case ConfigRowView::Kind::Item: return InnerRow{InnerRow::Kind::Item, top_level(editor).key, nullptr, row.index, {}};
    case ConfigRowView::Kind::Heading: return InnerRow{InnerRow::Kind::Header, {}, nullptr, 0, row.key};
    }
    // Reached only if `kind` holds none of the values above; the result is then a default row.
    return {};
}

}  // namespace

std::vector<ConfigRowView> config_current_rows(const ConfigScreen& editor) {
    std::vector<ConfigRowView> out;
    std::size_t pairs = 0;
    for (const InnerRow& row : current_rows(editor)) {
        switch (row.kind) {
        case InnerRow::Kind::Setting: out.push_back({ConfigRowView::Kind::Setting, row.key, row.setting, 0}); break;
        case InnerRow::Kind::Entry: out.push_back({ConfigRowView::Kind::Entry, {}, nullptr, row.index}); break;
        // The pair's index is counted here, not taken from the inner row. Only pairs advance it,
        // so the third pair gets 2 however many headings stand before it.
        case InnerRow::Kind::TableKey: out.push_back({ConfigRowView::Kind::Pair, row.key, nullptr, pairs++}); break;
        case InnerRow::Kind::Item: out.push_back({ConfigRowView::Kind::Item, {}, nullptr, row.index}); break;
        // The heading's text travels in `key`, and inner_row moves it back into `text`.
        case InnerRow::Kind::Header: out.push_back({ConfigRowView::Kind::Heading, row.text, nullptr, 0}); break;
        }
    }
    return out;
}

RowTexts row_texts(const ConfigScreen& editor, const ConfigRowView& row, const DrawContext& context) {
    Cell cell = row_cell(editor, inner_row(editor, row), context);
    // The drawn verdict is a glyph while the test runs; config_key_test_words
    // gives it in words.
    if (row.kind == ConfigRowView::Kind::Setting && editor.key_tests.contains(row.key) && !cell.value.empty()) {
        // The verdict is taken to be the last piece of the value. The check for an empty value
        // matters, since pop_back on an empty vector is undefined.
        cell.value.pop_back();
    }
    return RowTexts{std::move(cell.label), std::move(cell.value)};
}

std::string api_key_source_words(const ConfigScreen& editor, std::string_view key) {
    const ApiKeyState state = api_key_state(editor, key);
    switch (state.kind) {
    case ApiKeyState::Kind::Set: return "set";
    case ApiKeyState::Kind::FromEnvironment: return "from $" + state.variable;
    case ApiKeyState::Kind::UsesSection: return "uses the [" + state.section + "] key";
    case ApiKeyState::Kind::NotNeeded: return "not needed";
    case ApiKeyState::Kind::Optional: return "not set, optional";
    case ApiKeyState::Kind::Missing: return "not set";
    }
    // The same words as for Missing, should no case match.
    return "not set";
}

std::optional<std::string> value_origin_label(const ConfigScreen& editor, const ConfigRowView& row) {
    auto origin = origin_label(editor, inner_row(editor, row));
    if (!origin) return std::nullopt;
    // Only the label of the pair is handed on; what comes with it is left behind.
    return std::move(origin->first);
}

std::optional<InputTitle> input_title(const ConfigScreen& editor) {
    if (!editor.input) return std::nullopt;
    InputTitle out;
    // Points into the editor's own optional, so the title must not outlive the editor or be kept
    // once the input closes.
    out.input = &*editor.input;
    switch (editor.edit_kind) {
    case config_edit::Value:
        // A key without a setting leaves the title empty, but the input is still returned.
        if (const SettingRow* setting = setting_for_key(editor.edit_key)) out.title = std::string(setting->label);
        break;
    case config_edit::Item: out.title = editor.edit_existing ? "item" : "new item"; break;
    case config_edit::NewPhrase:
        out.title = current_page(editor).kind == PageKind::Replacements ? std::string(replacements_page().phrase_column)
                                                                         : std::string();
        break;
    case config_edit::Replacement: out.title = editor.edit_phrase; break;
    case config_edit::EntryName: out.title = "name"; break;
    case config_edit::Filter:
        out.title = "filter";
        out.filter = true;
        break;
    // Other kinds of edit give an untitled input, not nullopt, so the caller can still tell that
    // something is being typed.
    default: break;
    }
    return out;
}

std::size_t config_row_cursor(const ConfigScreen& editor) { return top_level(editor).cursor; }
bool config_rows_focused(const ConfigScreen& editor) { return rows_focus(editor); }
std::size_t config_current_page(const ConfigScreen& editor) { return editor.page; }

bool config_picker_free_text(const ConfigScreen& editor) {
    if (!editor.picker || editor.picker_for == PickerFor::CaptureKey) return false;
    // An item picked for a list is judged by the setting that owns the list, which is the top
    // level's key. If that level has no key, the lookup below falls back to `edit_key`, as it does
    // for the other pickers.
    const std::string key = editor.picker_for == PickerFor::Item ? top_level(editor).key : editor.edit_key;
    const SettingRow* setting = setting_for_key(editor.picker_for == PickerFor::Item && key.empty() ? editor.edit_key : key);
    if (!setting) return false;
    const std::size_t k = kind_of(*setting);
    // A path can be typed whatever the picker lists. Suggested texts and lists depend on the
    // picker's own option, and the remaining kinds take listed values only.
    if (k == kind::Path) return true;
    if (k == kind::SuggestedText || k == kind::List) return editor.picker->options.typed_allowed;
    return false;
}

bool config_key_test_running(const ConfigScreen& editor, std::string_view key) {
    const auto test = editor.key_tests.find(key);
    return test != editor.key_tests.end() && test->second.running;
}

std::optional<std::string> config_key_test_words(const ConfigScreen& editor, std::string_view key) {
    const auto test = editor.key_tests.find(key);
    if (test == editor.key_tests.end()) return std::nullopt;
    // A test that has stopped but holds no verdict also reads as "testing", although
    // config_key_test_running answers false for it. Past this line a verdict is present.
    if (test->second.running || !test->second.verdict) return "testing";
    return key_test_label(test->second, editor.tick, ascii_glyphs()).first;
}

}  // namespace parlox::cli::tui
