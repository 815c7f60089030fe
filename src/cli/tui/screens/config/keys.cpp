// The Config screen's keys: the page list, moving on the rows, opening and
// closing levels, and what each key does on each kind of row.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/tui/form.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::config_screen {

namespace {

// Carries the load that prefetch_sources has already marked as started out to the caller. An empty
// job gives an outcome that asks for nothing.
ConfigOutcome with_job(std::optional<ChoiceKind> job) {
    ConfigOutcome out;
    out.choice_list = job;
    return out;
}

// With fixed rows there is no page list to return to, so the focus stays on the rows.
void to_page_list(ConfigScreen& s) {
    if (!s.fixed_rows) s.pages_focused = true;
}

// Moves are counted among the pages that match the filter, not among all pages. With matches 2, 5
// and 9 and page 5 open, the position is 1 and Down opens page 9.
ConfigOutcome page_list_key(ConfigScreen& s, Key key) {
    const std::vector<std::size_t> pages = matching_pages(s);
    const auto at = std::find(pages.begin(), pages.end(), s.page);
    std::size_t position = at == pages.end() ? 0 : static_cast<std::size_t>(at - pages.begin());
    if (key == key::Up || key == key::Down || key == key::First || key == key::Last) {
        if (pages.empty()) return {};
        if (key == key::Up && position > 0) --position;
        if (key == key::Down && position + 1 < pages.size()) ++position;
        if (key == key::First) position = 0;
        if (key == key::Last) position = pages.size() - 1;
        // Pressing Up on the first page or Down on the last changes nothing, so the levels and the
        // row cursor are kept.
        if (pages[position] != s.page) {
            s.page = pages[position];
            // Opened levels belong to the page they were opened on, so another page starts again
            // at its top level.
            s.levels = {ConfigLevel{}};
            rebuild_levels(s);
        }
        return {};
    }
    if (key == key::Right || key == key::NextField || key == key::Enter) {
        if (pages.empty()) return {};
        // The focus has to move before prefetch_sources runs, since that function returns nothing
        // while the page list has the focus.
        s.pages_focused = false;
        rebuild_levels(s);
        return with_job(prefetch_sources(s));
    }
    if (key == key::Esc) {
        // The first Esc clears the filter and stays on the screen; the next one, with no filter
        // left, leaves it.
        if (!s.filter.empty()) {
            set_filter(s, {});
            return {};
        }
        ConfigOutcome out;
        out.leave = true;
        return out;
    }
    return {};
}

// Does no range check: the index must be below the number of rows.
bool row_is_header(const std::vector<Row>& rows, std::size_t i) { return rows[i].kind == Row::Kind::Header; }

// The cursor moved onto a header goes on in the direction of travel.
std::size_t skip_headers(const std::vector<Row>& rows, std::size_t cursor, std::size_t from, bool down) {
    // Looks onward in the direction of travel, then the other way, and falls back to the old
    // cursor if there are only headers. With a header at 0 and settings at 1 and 2, Up from 1
    // lands on 0, finds nothing above and returns to 1.
    if (rows.empty() || !row_is_header(rows, cursor)) return cursor;
    auto below = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = cursor + 1; i < rows.size(); ++i) {
            if (!row_is_header(rows, i)) return i;
        }
        return std::nullopt;
    };
    auto above = [&]() -> std::optional<std::size_t> {
        // Testing before the decrement visits cursor - 1 down to 0 and stops there, without
        // wrapping the unsigned index.
        for (std::size_t i = cursor; i-- > 0;) {
            if (!row_is_header(rows, i)) return i;
        }
        return std::nullopt;
    };
    const auto first = down ? below() : above();
    if (first) return *first;
    const auto second = down ? above() : below();
    return second.value_or(from);
}

// Works out the target row first, held within the list, and lets skip_headers correct it. The flag
// for the direction matters only when the target is a header.
ConfigOutcome move_rows(ConfigScreen& s, Key key) {
    const std::vector<Row> rows = current_rows(s);
    ConfigLevel& level = top_level(s);
    // Zero for an empty list, so the clamps below leave the cursor at 0.
    const std::size_t last = rows.empty() ? 0 : rows.size() - 1;
    const std::size_t from = level.cursor;
    std::size_t cursor = from;
    bool down = true;
    // The comma joins both assignments under the one condition; splitting them without braces
    // would set the direction for every key.
    if (key == key::Up) cursor = cursor > 0 ? cursor - 1 : 0, down = false;
    if (key == key::Down) cursor = std::min(cursor + 1, last);
    // Counts as moving up. If row 0 is a header, nothing lies above it and skip_headers then takes
    // the first setting below.
    if (key == key::First) cursor = 0, down = false;
    if (key == key::Last) cursor = last;
    // Moves ten rows and stops at the top: from row 14 to row 4, from row 7 to row 0.
    if (key == key::PageUp) cursor = cursor > 10 ? cursor - 10 : 0, down = false;
    if (key == key::PageDown) cursor = std::min(cursor + 10, last);
    level.cursor = skip_headers(rows, cursor, from, down);
    // Has to follow the cursor update, because the prefetch looks at the row that is selected now.
    return with_job(prefetch_sources(s));
}

// Steps an Integer or Float row.
ConfigOutcome step(ConfigScreen& s, const SettingRow& setting, const std::string& key, int direction, bool big) {
    const tomldoc::Value* v = effective_value_at(s.document, key);
    if (const auto* n = std::get_if<row_kind::Number>(&setting.kind)) {
        // A missing value, or one that is not an integer, counts as the minimum: unset with
        // minimum 1 and step 1, the first step up gives 2.
        const std::int64_t base = v && v->as_integer() ? *v->as_integer() : n->min;
        const std::int64_t by = big ? n->big_step : n->step;
        std::int64_t next = 0;
        // The builtins return true when the result does not fit in 64 bits. It is then pinned to
        // the limit in the direction of the step, and the clamp below brings it into the row's
        // range.
        if (direction > 0 ? __builtin_add_overflow(base, by, &next) : __builtin_sub_overflow(base, by, &next)) {
            next = direction > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        return set_value(s, key, setting, tomldoc::Value(std::clamp(next, n->min, n->max)));
    }
    // std::get throws for another alternative, so callers must pass an Integer or Float row, as
    // setting_key does.
    const auto& f = std::get<row_kind::Fraction>(setting.kind);
    const double base = v && v->as_float() ? *v->as_float() : f.min;
    double next = base + direction * (big ? f.big_step : f.step);
    // Rounding to hundredths removes binary residue: 0.1 + 0.2 is stored as 0.3 and not
    // 0.30000000000000004. A step finer than 0.01 would not survive it.
    next = std::round(next * 100) / 100;
    return set_value(s, key, setting, tomldoc::Value(std::clamp(next, f.min, f.max)));
}

// Previous or next option of a picked row.
ConfigOutcome cycle(ConfigScreen& s, const SettingRow& setting, const std::string& key, int direction) {
    // Choices that come from a device or file scan cannot be cycled before the scan is done, so
    // the key asks for the scan and leaves the value alone.
    if (const auto which = source_list_kind(option_source(setting))) {
        const SourceState state = *which == ChoiceKind::InputDevices ? s.devices_state : s.model_files_state;
        if (state != SourceState::Loaded) {
            ConfigOutcome out = notice(info_notice("looking..."));
            // begin_source_load refuses while a load is running, so repeated presses show the
            // notice again without asking for a second load.
            if (begin_source_load(s, *which)) out.choice_list = which;
            return out;
        }
    }
    const OptionList options = options_for_setting(s, setting, key);
    // The choices in picker order: the unset entry first when offered.
    std::vector<std::optional<std::string>> values;
    if (options.unset_description) values.emplace_back();
    for (const OptionItem& item : options.items) values.emplace_back(item.value);
    if (values.empty()) return {};
    const std::optional<std::string> now = current_value_text(s, setting, key);
    std::optional<std::size_t> current;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Two empty optionals compare equal, so an unset value matches the unset entry at the
        // front.
        if (values[i] == now) {
            current = i;
            break;
        }
    }
    std::size_t chosen = 0;
    // A value outside the choices has no neighbour to step to: Right starts at the first choice
    // and Left at the last.
    if (!current) {
        chosen = direction < 0 ? values.size() - 1 : 0;
    } else {
        // The size is added before subtracting so the unsigned index cannot wrap. With 4 choices,
        // Left from 0 gives (0 + 3) % 4 = 3, and Right from 3 gives 0.
        chosen = direction < 0 ? (*current + values.size() - 1) % values.size() : (*current + 1) % values.size();
    }
    // Stays empty when the unset entry is chosen, which is how set_value is told to unset the key.
    FormItem value;
    if (values[chosen]) {
        // The options of an optional boolean are texts, so the choice is turned back into a real
        // boolean before it is stored.
        value = kind_of(setting) == kind::OptionalBool ? tomldoc::Value(*values[chosen] == "true")
                                                       : tomldoc::Value(*values[chosen]);
    }
    return set_value(s, key, setting, std::move(value));
}

// Tells whether the key would change a setting of this kind; setting_key refuses it only if the
// setting is also base-only. Keys that just move, such as Left on a text row, pass through.
bool refused_in_profile(const SettingRow& setting, Key key) {
    const std::size_t k = kind_of(setting);
    const bool picked_or_number = k == kind::Bool || is_picked(setting) || k == kind::Integer || k == kind::Float;
    if (key == key::Left || key == key::Right) return picked_or_number;
    if (key == key::ShiftLeft || key == key::ShiftRight) return k == kind::Integer || k == kind::Float;
    // Enter on a list row only opens the list, so looking at it stays possible. level_key refuses
    // the edits inside.
    if (key == key::Enter) return k != kind::List;
    if (key == key::Space) return k == kind::Bool || k == kind::OptionalBool || k == kind::Choice || k == kind::ChoiceWithExtras;
    return key == key::ResetValue;
}

// On base, unsetting goes back to the default. In a profile it means taking the base value again,
// so that value is copied into the document and the key is recorded as no longer set by the
// profile.
ConfigOutcome unset_key(ConfigScreen& s, const SettingRow& setting, const std::string& key) {
    if (!s.profile) return finish_set(s, key, setting, reset_to_default(s.document, key));
    if (!profile_sets_key(s, key)) return notice(info_notice(s.profile->name + " does not set this"));
    const tomldoc::Value* base = toml_get_path(s.profile->base.values(), key);
    FormItem value;
    if (base) value = *base;
    const auto result = toml_set_path(s.document, key, std::move(value));
    if (!result) return notice(error_notice(std::string(setting.label) + ": " + result.error()));
    s.profile->keys_set.erase(key);
    // A key that was in the profile when it was loaded must also be listed as unset, or
    // profile_sets_key would go on reporting it as set. A key added since then only needs to leave
    // keys_set.
    if (s.profile->keys_at_load.contains(key)) s.profile->keys_unset.insert(key);
    // A verdict from an earlier key test was about the old value, so it is dropped when the value
    // changes.
    if (*result) s.key_tests.erase(key);
    ConfigOutcome out;
    out.highlight = key;
    return out;
}

ConfigOutcome setting_key(ConfigScreen& s, const SettingRow& setting, const std::string& key, Key k) {
    // Comes before the keys are handled, so no change to a base-only setting gets through. The key
    // test is not among the refused keys and still works in a profile.
    if (s.profile && refused_in_profile(setting, k)) {
        if (auto note = base_only_note(s, key)) return notice(warning_notice(*note));
    }
    if (k == key::ResetValue) return unset_key(s, setting, key);
    if (k == key::Test) {
        if (const auto section = api_key_row_section(key)) {
            // The job reads the key from the configuration it is given: no
            // secret travels in the request.
            ConfigOutcome out;
            const std::string value = *section == "local-whisper" ? value_input_text(effective_value_at(s.document, key)) : std::string();
            out.key_test = KeyTestRequest{key, value, {*section}};
            return out;
        }
        return notice(info_notice("t tests a key: it works on the api_key rows and the whisper model"));
    }
    const std::size_t kd = kind_of(setting);
    const bool left = k == key::Left, right = k == key::Right;
    switch (kd) {
    case kind::Bool:
        if (left || right || k == key::Enter || k == key::Space) {
            const tomldoc::Value* v = effective_value_at(s.document, key);
            const bool now = v && v->as_boolean() && *v->as_boolean();
            // A missing value or one of another type becomes true; otherwise the value flips. Left
            // and Right both do the same, as there are just two states.
            const bool next = v && v->as_boolean() ? !now : true;
            return set_value(s, key, setting, tomldoc::Value(next));
        }
        return {};
    case kind::OptionalBool:
    case kind::Choice:
    case kind::ChoiceWithExtras:
    case kind::SuggestedText:
    case kind::Path:
        // A path with no option source has nothing to cycle or pick from, so it leaves the switch
        // and is edited as text below.
        if (kd == kind::Path && option_source(setting) == OptionSource::None) break;
        if (left || right) return cycle(s, setting, key, left ? -1 : 1);
        // Space steps through closed sets of choices only; suggested texts and paths ignore it.
        if (k == key::Space && kd != kind::SuggestedText && kd != kind::Path) return cycle(s, setting, key, 1);
        if (k == key::Enter) return open_value_picker(s, setting, key);
        return {};
    case kind::Integer:
    case kind::Float:
        if (left || right) return step(s, setting, key, left ? -1 : 1, false);
        if (k == key::ShiftLeft || k == key::ShiftRight) return step(s, setting, key, k == key::ShiftLeft ? -1 : 1, true);
        // Enter allows typing a number directly, starting from the present value.
        if (k == key::Enter) start_text_input(s, config_edit::Value, key, value_input_text(effective_value_at(s.document, key)), false);
        return {};
    default: break;
    }
    // Only kinds that have no use for Left get this far; for them it goes back to the page list.
    // Booleans, picked rows and numbers have returned by now.
    if (left) {
        to_page_list(s);
        return {};
    }
    if (kd == kind::List) {
        if (right || k == key::Enter) {
            push_list_level(s, key);
            rebuild_levels(s);
        }
        return {};
    }
    if (k != key::Enter) return {};
    if (kd == kind::Hotkey) return begin_hotkey_edit(s, setting, key);
    if (kd == kind::ApiKey) {
        // The field starts empty, so the stored key is not put into it; the other text edits start
        // from the current value.
        start_text_input(s, config_edit::Value, key, {}, true);
        return {};
    }
    const tomldoc::Value* v = effective_value_at(s.document, key);
    // A text with line breaks is not opened in the input field; the notice points to the editor
    // instead.
    if (kd == kind::Text && v && v->as_string() && v->as_string()->find('\n') != std::string::npos) {
        return notice(info_notice(std::string(setting.label) + " spans lines: e edits it in config.toml"));
    }
    start_text_input(s, config_edit::Value, key, value_input_text(v), false);
    return {};
}

// Handles keys when the cursor is not on a setting: list items, entries, replacement phrases, or
// no row. The rows belong to the caller, so the row pointer stays valid while the levels are
// rebuilt here.
ConfigOutcome level_key(ConfigScreen& s, const std::vector<Row>& rows, Key k) {
    const ConfigLevel& level = top_level(s);
    const std::size_t cursor = level.cursor;
    const Row* row = cursor < rows.size() ? &rows[cursor] : nullptr;
    const bool open = k == key::Right || k == key::Enter;
    if (level.kind == ConfigLevel::Kind::List) {
        // Copied, because the level lives in s.levels and the code below may pop or rebuild it.
        const std::string key = level.key;
        // Left is not among the refused keys, so a base-only list can still be closed while a
        // profile is edited.
        if (s.profile && (open || k == key::Add || k == key::Delete)) {
            if (auto note = base_only_note(s, key)) return notice(warning_notice(*note));
        }
        const SettingRow* setting = setting_for_key(key);
        if (!setting) return {};
        if (k == key::Left) {
            s.levels.pop_back();
            rebuild_levels(s);
            return {};
        }
        if (open && row && row->kind == Row::Kind::Item) {
            if (list_items_are_picked(*setting)) return open_item_picker(s, *setting, key, true, row->index);
            start_text_input(s, config_edit::Item, key, list_texts(s, key).at(row->index), false);
            // Set together with the index, this marks the edit as replacing an item; the branch
            // for adding sets it to false.
            s.edit_existing = true;
            s.edit_index = row->index;
            return {};
        }
        if (k == key::Add) {
            if (list_items_are_picked(*setting)) return open_item_picker(s, *setting, key, false, 0);
            start_text_input(s, config_edit::Item, key, {}, false);
            s.edit_existing = false;
            return {};
        }
        if (k == key::Delete && row && row->kind == Row::Kind::Item) {
            std::vector<std::string> texts = list_texts(s, key);
            if (row->index >= texts.size()) return {};
            texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(row->index));
            ConfigOutcome out = set_list(s, key, texts);
            // The item is taken out by hand so the others keep their ids, since rebuild_levels
            // gives out new ids when the texts differ. With ids 4, 5 and 6, deleting the middle
            // item leaves 4 and 6. On a notice the items stay as they are.
            if (!out.notice) {
                ConfigLevel& top = top_level(s);
                if (row->index < top.items.size()) top.items.erase(top.items.begin() + static_cast<std::ptrdiff_t>(row->index));
            }
            rebuild_levels(s);
            return out;
        }
        return {};
    }
    const SettingsPage& page = current_page(s);
    if (level.kind == ConfigLevel::Kind::Page && page.kind == PageKind::Entries && page.entries) {
        // Opening an entry is left out on purpose of this check: its settings may be viewed in a
        // profile, and setting_key guards each of them.
        if (s.profile && (k == key::Add || k == key::Delete)) {
            if (auto note = base_only_note(s, page.entries->section)) return notice(warning_notice(*note));
        }
        if (open && row && row->kind == Row::Kind::Entry) {
            push_entry_level(s, row->index);
            rebuild_levels(s);
            return {};
        }
        if (k == key::Add) {
            start_text_input(s, config_edit::EntryName, std::string(page.entries->section), {}, false);
            return {};
        }
        if (k == key::Delete && row && row->kind == Row::Kind::Entry) {
            ConfigOutcome out;
            // Nothing is deleted yet. The dialog carries the index and the title of the entry so
            // the user can confirm which one is meant.
            out.dialog = dialog::DeleteEntry{row->index, entry_title(s, row->index)};
            return out;
        }
        if (k == key::Left) to_page_list(s);
        return {};
    }
    if (level.kind == ConfigLevel::Kind::Page && page.kind == PageKind::Replacements) {
        const std::string table(replacements_page().section);
        // Unlike on the entry pages, opening is refused too, because here it starts an edit of the
        // replacement text.
        if (s.profile && (open || k == key::Add || k == key::Delete)) {
            if (auto note = base_only_note(s, table)) return notice(warning_notice(*note));
        }
        if (open && row && row->kind == Row::Kind::TableKey) {
            // Stays empty if the phrase has no text value, and the input then starts empty.
            std::string now;
            for (const auto& [phrase, text] : table_entries(s)) {
                if (phrase == row->key) now = text;
            }
            start_text_input(s, config_edit::Replacement, table, now, false);
            s.edit_phrase = row->key;
            return {};
        }
        if (k == key::Add) {
            start_text_input(s, config_edit::NewPhrase, table, {}, false);
            return {};
        }
        if (k == key::Delete && row && row->kind == Row::Kind::TableKey) {
            // The table is written back as a whole from the pairs that remain, then the cursor is
            // fitted to the shorter list.
            std::vector<std::pair<std::string, std::string>> entries = table_entries(s);
            std::erase_if(entries, [&](const auto& e) { return e.first == row->key; });
            ConfigOutcome out = set_table(s, table, entries);
            rebuild_levels(s);
            return out;
        }
        if (k == key::Left) to_page_list(s);
        return {};
    }
    // Reached with no row under the cursor, such as on a page whose rows are all filtered out.
    // Left must still lead back to the page list.
    if (k == key::Left) to_page_list(s);
    return {};
}

}  // namespace

// Sends the key to the first mode that is active. Picker, capture and input come before the
// screen's own keys, so a character typed into a field is not taken for a command.
ConfigOutcome handle_key(ConfigScreen& s, Key key) {
    if (s.picker) return picker_key_pressed(s, key);
    if (s.capture) return capture_key_pressed(s, key);
    if (s.input) return input_key(s, key);
    // Comes before the test for the page list, so the filter can be opened from either pane. It
    // starts with the current filter text.
    if (key == key::Filter && !s.fixed_rows) {
        start_text_input(s, config_edit::Filter, {}, s.filter, false);
        return {};
    }
    if (s.pages_focused) return page_list_key(s, key);
    if (key == key::Up || key == key::Down || key == key::First || key == key::Last || key == key::PageUp ||
        key == key::PageDown) {
        return move_rows(s, key);
    }
    if (key == key::NextField) {
        if (!s.fixed_rows) s.pages_focused = true;
        return {};
    }
    if (key == key::Esc) {
        if (s.fixed_rows) return {};
        // Esc closes one level at a time, and from the page's top level it moves to the page list.
        // With an entry and a list open, it takes two presses to get back to the top level.
        if (s.levels.size() <= 1) {
            s.pages_focused = true;
        } else {
            s.levels.pop_back();
            rebuild_levels(s);
        }
        return {};
    }
    const std::vector<Row> rows = current_rows(s);
    const std::size_t cursor = top_level(s).cursor;
    // A setting row goes to setting_key at whatever level it is shown, including inside an entry
    // and among fixed rows; the rest goes to level_key.
    if (cursor < rows.size() && rows[cursor].kind == Row::Kind::Setting && rows[cursor].setting) {
        return setting_key(s, *rows[cursor].setting, rows[cursor].key, key);
    }
    return level_key(s, rows, key);
}

}  // namespace parlox::cli::tui::config_screen
