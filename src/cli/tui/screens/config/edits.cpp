// Changing values and ending an edit in progress: typed text, pickers and
// the hotkey capture.
#include <algorithm>

#include "cli/tui/complete.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "config/hotkey.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::config_screen {

namespace {

// The view borrows the string that env_value points at, so callers use it at once instead of
// keeping it while the screen state changes. Without HOME there is none, and the path helpers are
// told so.
std::optional<std::string_view> home_of(const ConfigScreen& s) {
    const std::string* home = env_value(s.environment, "HOME");
    return home ? std::optional<std::string_view>(*home) : std::nullopt;
}

// True only for a Path row marked as a folder. A row of any other kind gives a null pointer and so
// false, which lets callers pass any row.
bool folder_path(const SettingRow& setting) {
    const auto* p = std::get_if<row_kind::Path>(&setting.kind);
    return p && p->folder;
}

// Only file paths get their tilde expanded: a folder keeps "~" as entered, and other kinds pass
// through unchanged. Typed and picked values both come through here, so the same text is stored
// either way.
std::string maybe_expand(const ConfigScreen& s, const SettingRow& setting, std::string text) {
    if (kind_of(setting) == kind::Path && !folder_path(setting)) return expand_tilde(text, home_of(s));
    return text;
}

tomldoc::Value texts_value(const std::vector<std::string>& texts) {
    tomldoc::Array array;
    for (const std::string& t : texts) array.emplace_back(t);
    return tomldoc::Value(std::move(array));
}

// The setting's own check on a picked text: the text to store, none to
// unset, or the refusal.
std::expected<std::optional<std::string>, std::string> picked_check(const SettingRow& setting, std::string text) {
    // A row has one kind, so at most one of these three lookups finds a check. With none found,
    // the text is accepted unchanged further down, unless the row is a colour or a hotkey.
    std::optional<Check> check;
    if (const auto* t = std::get_if<row_kind::Text>(&setting.kind)) check = t->check;
    if (const auto* v = std::get_if<row_kind::Value>(&setting.kind)) check = v->check;
    if (const auto* l = std::get_if<row_kind::WordList>(&setting.kind)) check = l->item_check;
    if (kind_of(setting) == kind::Colour) {
        auto r = hex_colour_check(text);
        if (!r) return std::unexpected(r.error());
        return std::optional<std::string>(*r);
    }
    // A picked hotkey goes through the same parser as a typed one, so both meet the same rules.
    // Unset comes back as an empty optional inside a success, which is different from a refusal.
    if (kind_of(setting) == kind::Hotkey) {
        const TypedValue typed = parse_typed_value(setting, text);
        if (typed.kind == TypedValue::Kind::Refused) return std::unexpected(typed.error);
        if (typed.kind == TypedValue::Kind::Unset) return std::optional<std::string>();
        return std::optional<std::string>(*typed.value.as_string());
    }
    if (!check) return std::optional<std::string>(std::move(text));
    auto r = run_check(*check, text);
    if (!r) return std::unexpected(r.error());
    return std::optional<std::string>(*r);
}

// The label of another binding with the same combination.
std::optional<std::string> clash_with(const ConfigScreen& s, std::string_view key, std::string_view text) {
    // Both sides are compared in canonical form, so two spellings of one combination still match.
    // Text that doesn't parse clashes with nothing.
    const auto mine = config::canonical_hotkey(text);
    if (!mine) return std::nullopt;
    for (const auto& [label, value] : other_hotkeys(s, key)) {
        if (config::canonical_hotkey(value) == mine) return label;
    }
    return std::nullopt;
}

// Enter closes the input before it checks the text, so a refusal puts the input and its kind back
// together for the user to correct. The key being edited was not cleared and needs no restoring.
void restore_input(ConfigScreen& s, TextInput input, std::uint8_t kind) {
    s.input = std::move(input);
    s.edit_kind = kind;
}

}  // namespace

// Shows at most eight names and counts the rest: eleven candidates give eight names and then "and
// 3 more".
std::string candidates_notice(const std::vector<std::string>& candidates) {
    std::string out;
    for (std::size_t i = 0; i < candidates.size() && i < 8; ++i) {
        if (i) out += "  ";
        out += candidates[i];
    }
    if (candidates.size() > 8) out += "  and " + std::to_string(candidates.size() - 8) + " more";
    return out;
}

// The common end of a change to one setting. An error becomes a notice with the setting's label in
// front; false means the document did not change, so nothing is tracked or highlighted; true drops
// the key's entry in key_tests, tracks the key for the profile and highlights it.
ConfigOutcome finish_set(ConfigScreen& s, std::string_view key, const SettingRow& setting,
                         const std::expected<bool, std::string>& result) {
    if (!result) return notice(error_notice(std::string(setting.label) + ": " + result.error()));
    if (!*result) return {};
    s.key_tests.erase(std::string(key));
    track_profile_key(s, key);
    ConfigOutcome out;
    out.highlight = std::string(key);
    return out;
}

ConfigOutcome set_value(ConfigScreen& s, std::string_view key, const SettingRow& setting, FormItem value) {
    // An empty value means unset. In a profile it is refused before the document is touched if the
    // base config has a value for the key; if the base has none, the unset goes ahead.
    if (s.profile && !value && effective_value_at(s.profile->base, key)) {
        return notice(warning_notice(std::string(setting.label) +
                                     ": a profile cannot unset what config.toml sets; pick a value, or x for "
                                     "config.toml's"));
    }
    const auto result = toml_set_path(s.document, key, std::move(value));
    return finish_set(s, key, setting, result);
}

// Adds, replaces or removes one item, first in the document and then in the open list level. When
// editing, empty text removes the item: with "a" and "b", index 0 and empty text leave just "b".
// When adding, empty text is ignored.
ConfigOutcome set_list_item(ConfigScreen& s, std::string_view key, bool editing, std::size_t index,
                            std::string text) {
    std::vector<std::string> texts = list_texts(s, key);
    if (editing) {
        if (index >= texts.size()) return {};
        if (text.empty()) {
            texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            texts[index] = text;
        }
    } else {
        if (text.empty()) return {};
        texts.push_back(text);
    }
    // The list is written back whole. The level's own items are patched only after this succeeds,
    // so on an error the screen still agrees with the document.
    const auto result = toml_set_path(s.document, key, texts_value(texts));
    if (!result) return notice(error_notice(result.error()));
    if (*result) {
        s.key_tests.erase(std::string(key));
        track_profile_key(s, key);
    }
    ConfigLevel& level = top_level(s);
    // The level holds its own pairs of id and text. They are patched in place, so the untouched
    // items keep their ids, and only if the level on top shows this very key.
    if (level.kind == ConfigLevel::Kind::List && level.key == key) {
        if (editing) {
            if (text.empty()) {
                if (index < level.items.size()) level.items.erase(level.items.begin() + static_cast<std::ptrdiff_t>(index));
            } else if (index < level.items.size()) {
                level.items[index].second = text;
            }
        } else {
            // A new item takes the next id from the counter, and the cursor moves onto it at the
            // end of the list.
            level.items.emplace_back(s.next_item_id++, text);
            level.cursor = level.items.size() - 1;
        }
    }
    rebuild_levels(s);
    ConfigOutcome out;
    if (*result) out.highlight = std::string(key);
    return out;
}

namespace {

// A whole list or table set: its error unchanged, else the key tracked.
ConfigOutcome set_whole(ConfigScreen& s, std::string_view key, FormItem value) {
    const auto result = toml_set_path(s.document, key, std::move(value));
    if (!result) return notice(error_notice(result.error()));
    ConfigOutcome out;
    if (*result) {
        track_profile_key(s, key);
        out.highlight = std::string(key);
    }
    return out;
}

}  // namespace

// An empty vector is stored as an empty array, so the key stays set. This differs from set_table,
// where no entries means unset.
ConfigOutcome set_list(ConfigScreen& s, std::string_view key, const std::vector<std::string>& texts) {
    return set_whole(s, key, texts_value(texts));
}

ConfigOutcome set_table(ConfigScreen& s, std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
    // Stays empty when there are no entries, which unsets the key instead of storing an empty
    // table.
    FormItem value;
    if (!entries.empty()) {
        tomldoc::Table table;
        for (const auto& [phrase, text] : entries) table[phrase] = tomldoc::Value(text);
        value = tomldoc::Value(std::move(table));
    }
    return set_whole(s, key, std::move(value));
}

void start_text_input(ConfigScreen& s, std::uint8_t kind, std::string key, std::string text, bool masked) {
    // A masked input starts empty, so the text passed in is not loaded into the field.
    s.input = text_input_with(masked ? std::string() : text, masked);
    s.edit_kind = kind;
    // The key is taken by value, so a caller may pass s.edit_key itself, as the step from a new
    // phrase to its replacement does.
    s.edit_key = std::move(key);
}

ConfigOutcome open_value_picker(ConfigScreen& s, const SettingRow& setting, std::string_view key) {
    ConfigOutcome out;
    // When the options come from a source list and a load begins, choice_list tells the caller
    // which list it is. The picker opens at once with the options at hand and doesn't wait for the
    // load.
    if (const auto which = source_list_kind(option_source(setting))) {
        if (begin_source_load(s, *which)) out.choice_list = *which;
    }
    Picker picker = picker_from_options(std::string(setting.label), options_for_setting(s, setting, key),
                                        current_value_text(s, setting, key), kind_of(setting) == kind::Path);
    s.picker = std::move(picker);
    s.picker_for = PickerFor::Value;
    s.edit_key = std::string(key);
    return out;
}

ConfigOutcome open_item_picker(ConfigScreen& s, const SettingRow& setting, std::string_view key, bool editing,
                               std::size_t index) {
    ConfigOutcome out;
    if (const auto which = source_list_kind(option_source(setting))) {
        if (begin_source_load(s, *which)) out.choice_list = *which;
    }
    std::optional<std::string> current;
    const std::vector<std::string> texts = list_texts(s, key);
    // Stays empty when adding, or when the index is past the end, so the picker opens without a
    // current value.
    if (editing && index < texts.size()) current = texts[index];
    s.picker = picker_from_options(std::string(setting.label), options_for_setting(s, setting, key), current, false);
    s.picker_for = PickerFor::Item;
    s.edit_key = std::string(key);
    // picker_key_pressed passes this flag and the index to set_list_item, where they decide
    // between replacing and appending.
    s.edit_existing = editing;
    s.edit_index = index;
    return out;
}

// Opens the capture filled from the value in effect. No value, or only blanks, gives an empty
// capture; a value that doesn't parse can't be shown as key and modifiers, so it goes to the text
// input with a warning instead.
ConfigOutcome begin_hotkey_edit(ConfigScreen& s, const SettingRow& setting, std::string_view key) {
    const tomldoc::Value* v = effective_value_at(s.document, key);
    const std::optional<std::string> current = v && v->as_string() ? std::optional(*v->as_string()) : std::nullopt;
    std::string title;
    if (const auto e = entry_key(key)) {
        title = entry_display_name(s, e->array, e->index) + " " + std::string(setting.label);
    } else {
        title = std::string(setting.label) + " hotkey";
    }
    HotkeyCapture capture;
    capture.title = std::move(title);
    capture.others = other_hotkeys(s, key);
    capture.previous = current;
    const std::string trimmed = current ? std::string(utf8::trim(*current)) : std::string();
    if (!trimmed.empty()) {
        auto parsed = config::canonical_hotkey(trimmed);
        if (!parsed) {
            // Parsed a second time only to get the reason for the warning. The input receives the
            // value as it stands, untrimmed.
            auto error = config::parse_hotkey(trimmed);
            start_text_input(s, config_edit::Value, std::string(key), *current, false);
            return notice(warning_notice(*current + " does not parse (" +
                                         (error ? std::string() : error.error().message()) + "); type it"));
        }
        // The capture holds its key as an index into the key table. If no name matches, the index
        // keeps its default.
        for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) {
            if (hotkey_key_name(i) == parsed->key) capture.key = i;
        }
        // The slots are in fixed order: Super 0, Ctrl 1, Alt 2, Shift 3. A binding with Ctrl and
        // Shift sets slots 1 and 3.
        for (const std::string_view m : parsed->modifiers) {
            if (m == "Super") capture.modifiers[0] = true;
            if (m == "Ctrl") capture.modifiers[1] = true;
            if (m == "Alt") capture.modifiers[2] = true;
            if (m == "Shift") capture.modifiers[3] = true;
        }
    }
    s.capture = std::move(capture);
    s.edit_key = std::string(key);
    return {};
}

// Handles one key while a text input is open; s.input must be set. Enter commits according to
// edit_kind, Esc drops the input, the next-field and complete keys finish a path, and other keys
// edit the text.
ConfigOutcome input_key(ConfigScreen& s, Key key) {
    const std::uint8_t kind = s.edit_kind;
    if (key == key::Enter) {
        // The input is closed before the commit and a copy kept for restore_input. Closing it
        // afterwards would also throw away the second input that the NewPhrase case opens.
        TextInput before = *s.input;
        s.input.reset();
        s.edit_kind = config_edit::None;
        const std::string text(utf8::trim(text_input_value(before)));
        switch (kind) {
        case config_edit::Value: {
            const SettingRow* setting = setting_for_key(s.edit_key);
            if (!setting) return {};
            const std::string typed = maybe_expand(s, *setting, text);
            const TypedValue value = parse_typed_value(*setting, typed);
            if (value.kind == TypedValue::Kind::Nothing) return {};
            if (value.kind == TypedValue::Kind::Refused) {
                restore_input(s, std::move(before), kind);
                return notice(error_notice(std::string(setting->label) + ": " + value.error));
            }
            // Left empty for an unset, which set_value reads as removing the value.
            FormItem item;
            if (value.kind == TypedValue::Kind::Value) item = value.value;
            // A copy, because the key is passed on as a view and should not depend on s.edit_key
            // while the screen state is being changed.
            const std::string edited = s.edit_key;
            ConfigOutcome out = set_value(s, edited, *setting, item);
            // At this point a notice means the value was not stored, so the typed text comes back.
            // The clash warning is added only after this test, since by then the value is stored
            // and the input should stay closed.
            if (out.notice) {
                restore_input(s, std::move(before), kind);
                return out;
            }
            if (kind_of(*setting) == kind::Hotkey && item && item->as_string()) {
                if (auto other = clash_with(s, edited, *item->as_string())) {
                    out.notice = warning_notice(*item->as_string() + " is also " + *other);
                }
            }
            return out;
        }
        case config_edit::Item: return set_list_item(s, s.edit_key, s.edit_existing, s.edit_index, text);
        case config_edit::NewPhrase: {
            if (current_page(s).kind != PageKind::Replacements || text.empty()) return {};
            // The phrase is the table's key, so a second one would overwrite the first. The match
            // is exact, on the trimmed text.
            for (const auto& [phrase, value] : table_entries(s)) {
                if (phrase == text) {
                    restore_input(s, std::move(before), kind);
                    return notice(error_notice(text + " is there already: enter on it edits it"));
                }
            }
            // A replacement is entered in two steps. The phrase waits in edit_phrase while a fresh
            // input takes the text for it.
            start_text_input(s, config_edit::Replacement, s.edit_key, {}, false);
            s.edit_phrase = text;
            return {};
        }
        case config_edit::Replacement: {
            if (current_page(s).kind != PageKind::Replacements) return {};
            // The table is rewritten whole: a known phrase gets its new text in place, an unknown
            // one is appended. An empty replacement text is stored like any other.
            std::vector<std::pair<std::string, std::string>> entries = table_entries(s);
            bool found = false;
            for (auto& [phrase, value] : entries) {
                if (phrase == s.edit_phrase) {
                    value = text;
                    found = true;
                }
            }
            if (!found) entries.emplace_back(s.edit_phrase, text);
            ConfigOutcome out = set_table(s, replacements_page().section, entries);
            // The levels are rebuilt before the row is looked up, because the cursor is a row
            // index and a new phrase can shift the rows.
            rebuild_levels(s);
            const std::vector<Row> rows = current_rows(s);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].kind == Row::Kind::TableKey && rows[i].key == s.edit_phrase) top_level(s).cursor = i;
            }
            return out;
        }
        case config_edit::EntryName: {
            const SettingsPage& page = current_page(s);
            if (page.kind != PageKind::Entries || !page.entries || text.empty()) return {};
            // The new name is compared with the titles of the existing entries, and a match brings
            // the input back with the name still in it.
            const std::size_t count = page_item_count(s, s.page).value_or(0);
            for (std::size_t i = 0; i < count; ++i) {
                if (entry_title(s, i) == text) {
                    restore_input(s, std::move(before), kind);
                    return notice(error_notice("there is a " + std::string(page.entries->noun) + " named " + text +
                                               " already"));
                }
            }
            tomldoc::Table entry;
            for (const std::string_view field : page.entries->new_entry_keys) entry[std::string(field)] = tomldoc::Value(std::string());
            // Set after the loop of empty fields, so the name survives even if "name" is among
            // those fields.
            entry["name"] = tomldoc::Value(text);
            auto index = append_array_item(s.document, page.entries->section, std::move(entry));
            if (!index) return notice(error_notice(index.error()));
            rebuild_levels(s);
            // The cursor is set on the new entry before its own level is pushed on top, because
            // top_level means another level afterwards.
            top_level(s).cursor = *index;
            push_entry_level(s, *index);
            ConfigOutcome out;
            out.highlight = std::string(page.entries->section);
            return out;
        }
        // The filter takes the text untrimmed, unlike the other kinds.
        case config_edit::Filter: set_filter(s, text_input_value(before)); return {};
        default: return {};
        }
    }
    if (key == key::Esc) {
        s.input.reset();
        s.edit_kind = config_edit::None;
        // The filter is applied while typing, so Esc has to clear it. The other kinds change no
        // setting before Enter, so dropping the input is enough.
        if (kind == config_edit::Filter) set_filter(s, {});
        return {};
    }
    // Completion works only while a Path value is edited. For other edits these keys are swallowed
    // here and never reach the text input.
    if (key == key::NextField || key == key::Complete) {
        const SettingRow* setting = kind == config_edit::Value ? setting_for_key(s.edit_key) : nullptr;
        if (setting && kind_of(*setting) == kind::Path) {
            const Completion done = complete_path(text_input_value(*s.input), home_of(s), folder_path(*setting));
            s.input = text_input_with(done.text);
            if (!done.candidates.empty()) return notice(info_notice(candidates_notice(done.candidates)));
        }
        return {};
    }
    text_input_key(*s.input, key);
    if (kind == config_edit::Filter) set_filter(s, text_input_value(*s.input));
    return {};
}

// Handles one key while a picker is open; s.picker must be set. Unset, Item and Typed leave the
// switch and are committed below, while the other outcomes are dealt with inside it.
ConfigOutcome picker_key_pressed(ConfigScreen& s, Key key) {
    const PickerOutcome result = picker_key(*s.picker, key);
    switch (result.kind) {
    case PickerOutcomeKind::Nothing: return {};
    case PickerOutcomeKind::Unusable: return notice(warning_notice(result.text));
    case PickerOutcomeKind::Cancelled: s.picker.reset(); return {};
    case PickerOutcomeKind::Complete: {
        const SettingRow* setting = setting_for_key(s.edit_key);
        const Completion done =
            complete_path(text_input_value(s.picker->query), home_of(s), setting && folder_path(*setting));
        s.picker->query = text_input_with(done.text);
        // The completed query can change which rows match, so the old cursor position may no
        // longer fit.
        s.picker->cursor = 0;
        if (!done.candidates.empty()) return notice(info_notice(candidates_notice(done.candidates)));
        return {};
    }
    case PickerOutcomeKind::Unset:
    case PickerOutcomeKind::Item:
    case PickerOutcomeKind::Typed: break;
    }
    // This picker was opened from the hotkey capture, so the choice goes into the capture and not
    // into the document. It is stored only once the capture itself is done; an unset leaves the
    // captured key as it was.
    if (s.picker_for == PickerFor::CaptureKey) {
        s.picker.reset();
        if (s.capture && result.kind != PickerOutcomeKind::Unset) {
            for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) {
                if (hotkey_key_name(i) == result.text) {
                    s.capture->key = i;
                    s.capture->field = HotkeyField::Key;
                }
            }
        }
        return {};
    }
    const SettingRow* setting = setting_for_key(s.edit_key);
    if (!setting) {
        s.picker.reset();
        return {};
    }
    std::optional<std::string> text;
    if (result.kind != PickerOutcomeKind::Unset) {
        // The path is expanded before the setting's check sees it. A refusal returns with the
        // picker still open, so another choice can be made.
        auto checked = picked_check(*setting, maybe_expand(s, *setting, result.text));
        if (!checked) return notice(error_notice(std::string(setting->label) + ": " + checked.error()));
        text = *checked;
    }
    const std::string edited = s.edit_key;
    if (s.picker_for == PickerFor::Item) {
        s.picker.reset();
        // An unset becomes empty text, which removes the item being edited, or adds nothing when
        // there is none.
        return set_list_item(s, edited, s.edit_existing, s.edit_index, text.value_or(""));
    }
    FormItem value;
    // An optional bool is stored as a real boolean, where "true" gives true and any other text
    // false. Other kinds are stored as strings, and an unset leaves the value empty.
    if (text) value = kind_of(*setting) == kind::OptionalBool ? tomldoc::Value(*text == "true") : tomldoc::Value(*text);
    ConfigOutcome out = set_value(s, edited, *setting, std::move(value));
    // A notice from set_value means nothing was stored, so the picker stays open.
    if (!out.notice) s.picker.reset();
    return out;
}

// Carries out what the hotkey capture decided. The key in edit_key stays the same while the key
// picker is open over the capture, so a later Done still reaches the right setting.
ConfigOutcome capture_result(ConfigScreen& s, const HotkeyOutcome& result) {
    const SettingRow* setting = setting_for_key(s.edit_key);
    const std::string edited = s.edit_key;
    switch (result.kind) {
    case HotkeyOutcomeKind::Nothing: return {};
    case HotkeyOutcomeKind::PickKey: {
        OptionList keys;
        for (std::size_t i = 0; i < kHotkeyKeyCount; ++i) {
            const std::string name(hotkey_key_name(i));
            // The parser's rule, told in the list: which keys work alone.
            const bool alone = config::parse_hotkey(name).has_value();
            keys.items.push_back(OptionItem{name, name, alone ? "can be bound alone" : "", {}, {}, {}});
        }
        // The whole list from its top, whatever key the capture holds.
        s.picker = picker_from_options("key", std::move(keys), std::nullopt, false);
        s.picker_for = PickerFor::CaptureKey;
        return {};
    }
    case HotkeyOutcomeKind::Done: {
        if (!setting) return {};
        ConfigOutcome out = set_value(s, edited, *setting, tomldoc::Value(result.text));
        // The value was not stored, so the capture stays open. A clash, in contrast, is looked for
        // after storing and only warns.
        if (out.notice) return out;
        const std::optional<std::string> other = clash_with(s, edited, result.text);
        s.capture.reset();
        if (other) out.notice = warning_notice(result.text + " is also " + *other);
        return out;
    }
    case HotkeyOutcomeKind::Refused: return notice(error_notice(result.text));
    case HotkeyOutcomeKind::TypeIt:
        // The capture gives way to the text input on the same key, starting from the capture's
        // text.
        s.capture.reset();
        start_text_input(s, config_edit::Value, edited, result.text, false);
        return {};
    case HotkeyOutcomeKind::Reset:
        s.capture.reset();
        if (!setting) return {};
        // Goes through reset_to_default and not set_value, so the refusal to unset inside a
        // profile does not apply. finish_set still does the tracking and the highlight.
        return finish_set(s, edited, *setting, reset_to_default(s.document, edited));
    case HotkeyOutcomeKind::Cancelled: s.capture.reset(); return {};
    }
    return {};
}

ConfigOutcome capture_key_pressed(ConfigScreen& s, Key key) {
    return capture_result(s, hotkey_capture_key(*s.capture, key));
}

// Tells whether the text would do as an item of the list on top, without changing anything.
bool accepts_list_item(const ConfigScreen& s, std::string_view raw) {
    const ConfigLevel& level = top_level(s);
    if (level.kind != ConfigLevel::Kind::List) return false;
    const SettingRow* setting = setting_for_key(level.key);
    if (!setting) return false;
    // With no options to compare against, the answer is yes before the text or the item check is
    // looked at.
    if (option_source(*setting) == OptionSource::None) return true;
    const std::string text(utf8::trim(raw));
    const OptionList options = options_for_setting(s, *setting, level.key);
    bool exact = false;
    for (const OptionItem& item : options.items) {
        if (item.value == text) {
            // An option with a tag is turned down even when the text matches it exactly.
            if (item.tag) return false;
            exact = true;
        }
    }
    if (!exact) {
        if (text.empty() || !options.typed_allowed) return false;
        // Text that differs from an option only in ASCII case is refused: with "Foo" on offer,
        // "foo" fails, while "bar" goes on to the item check if typed text is allowed.
        for (const OptionItem& item : options.items) {
            if (utf8::ascii_lower(item.value) == utf8::ascii_lower(text)) return false;
        }
    }
    // Only word lists have an item check; a row of another kind passes once the options have let
    // it through.
    const auto* list = std::get_if<row_kind::WordList>(&setting->kind);
    return !list || run_check(list->item_check, text).has_value();
}

}  // namespace parlox::cli::tui::config_screen
