// What the Config screen tells the user: the help under the rows, the key
// hints of the footer, where a value comes from, and key-test verdicts.
#include <cctype>

#include "cli/tui/screens/config/model.hpp"

namespace parlox::cli::tui::config_screen {

namespace {

// Only the first byte changes, so a help text can follow a colon in the middle of a sentence: "The
// name." becomes "the name.". The cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
std::string lower_first(std::string_view text) {
    std::string out(text);
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

// True while the rows are members of a collection: an opened list, or the top of a page whose kind
// is not Rows. Inside an opened entry it is false, because that level is of kind Entry and its
// rows are plain settings.
bool in_list(const ConfigScreen& s) {
    const ConfigLevel& level = top_level(s);
    return level.kind == ConfigLevel::Kind::List ||
           (level.kind == ConfigLevel::Kind::Page && current_page(s).kind != PageKind::Rows);
}

// The key that decides whether the whole list may be edited. On a page of plain rows page_list_key
// gives an empty string, so key_hints uses the result only when in_list holds.
std::string list_key_hint(const ConfigScreen& s) {
    const ConfigLevel& level = top_level(s);
    return level.kind == ConfigLevel::Kind::List ? level.key : page_list_key(s);
}

// The option note: what the current value means, from its option.
std::string option_note(const ConfigScreen& s, const SettingRow& setting, std::string_view key) {
    const std::optional<std::string> value = current_value_text(s, setting, key);
    // A boolean explains itself, so it gets no note; neither does a setting without a text value.
    if (!value || kind_of(setting) == kind::Bool || kind_of(setting) == kind::OptionalBool) return {};
    for (const OptionItem& item : options_for_setting(s, setting, key).items) {
        if (item.value != *value) continue;
        std::string description;
        // A tagged option shows its reason in place of the description and detail.
        if (item.tag) {
            description = item.reason;
        } else if (item.detail) {
            // Description "small" with detail "75 MB" gives "small, 75 MB"; without a description
            // the detail stands alone.
            description = item.description.empty() ? *item.detail : item.description + ", " + *item.detail;
        } else {
            description = item.description;
        }
        if (description.empty()) return {};
        // The leading space is there because section_help_text appends the note straight after its
        // own text.
        return " " + item.value + ": " + description + ".";
    }
    // A value that is not among the options, such as one typed by hand, gets no note.
    return {};
}

}  // namespace

// The cases run from the special to the general and the first that fits returns: an open list, a
// page with no setting selected, an entry's setting shown on a page, then a plain setting. The row
// may be null, as on an empty list.
std::string section_help_text(const ConfigScreen& s, const Row* row) {
    const ConfigLevel& level = top_level(s);
    if (level.kind == ConfigLevel::Kind::List) {
        const SettingRow* setting = setting_for_key(level.key);
        if (setting && list_items_are_picked(*setting)) {
            return "a adds an item from a list, enter picks another, d deletes it.";
        }
        return "a adds an item, enter edits it, d deletes it.";
    }
    const SettingsPage& page = current_page(s);
    if (!row || row->kind != Row::Kind::Setting || !row->setting) {
        if (page.kind == PageKind::Entries && page.entries) {
            const std::string_view noun = page.entries->noun;
            // Picks the article by the first letter, lower case only: "agent" gives "an agent" and
            // "command" gives "a command".
            const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
            return std::string("a adds ") + (vowel ? "an" : "a") + " " + std::string(noun) +
                   ", enter opens one, d deletes it.";
        }
        if (page.kind == PageKind::Replacements) {
            const ReplacementsPage& table = replacements_page();
            return std::string(table.help) + " a adds one, enter edits its " + std::string(table.replacement_column) +
                   ", d deletes it.";
        }
        return {};
    }
    const SettingRow& setting = *row->setting;
    const std::string& key = row->key;
    // At page level a key such as "agents.0.hotkey" belongs to an entry that is edited elsewhere,
    // so the text names the entry and the page that holds its other settings. It returns before
    // the profile text and the option note.
    if (level.kind == ConfigLevel::Kind::Page && !s.fixed_rows) {
        if (const auto e = entry_key(key)) {
            const bool agent = e->array == "agents";
            const bool command = e->array == "llm_commands";
            return "The " + std::string(setting.label) + " of " + (agent ? "agent" : command ? "command" : "entry") + " " +
                   entry_display_name(s, e->array, e->index) + ": " + lower_first(setting.help) +
                   " Its other settings are under " + (agent ? "Agents" : command ? "LLM commands" : "its section") + ".";
        }
    }
    std::string text(setting.help);
    if (s.profile) {
        const std::string& name = s.profile->name;
        // Asked before profile_sets_key, so a base-only key never gets the text that offers an
        // edit in the profile.
        if (auto note = base_only_note(s, key)) {
            text += " Base only: " + *note + ".";
        } else if (profile_sets_key(s, key)) {
            text += " " + name + " sets this; x puts back config.toml's value.";
        } else {
            text += " From config.toml; an edit sets it in " + name + ".";
        }
    } else if (s.active_profile && s.active_profile_keys.contains(key)) {
        // Reached only while base is being edited: the active profile overrides this key, so the
        // edit has no effect until base is active.
        text += " " + *s.active_profile + " sets this, so an edit here applies once base is active.";
    }
    return text + option_note(s, setting, key);
}

// The modes are tested in the order handle_key uses (picker, capture, input, page list, rows), so
// the hints describe the keys of the mode that will receive them. Change the two together.
std::vector<Hint> key_hints(const ConfigScreen& s, const GlyphSet& glyphs) {
    if (s.picker) {
        std::vector<Hint> hints{{"type", "to filter"}, {"enter", "pick"}, {"esc", "cancel"},
                                {std::string(glyphs.arrow_up) + "/" + std::string(glyphs.arrow_down), "move"}};
        if (s.picker->completion) hints.push_back({"tab", "complete"});
        hints.push_back({"?", "help"});
        return hints;
    }
    if (s.capture) {
        return {{"tab", "next"},   {"h/l", "change"}, {"enter", "key/save"}, {"esc", "cancel"},
                {"t", "type it"}, {"x", "unset"},    {"?", "help"}};
    }
    if (s.input) {
        std::vector<Hint> hints{{"enter", "keep"}, {"esc", "cancel"}};
        // Other kinds of edit keep a list, a table or a section in edit_key, so a setting is
        // looked up only for a value edit.
        const SettingRow* setting = s.edit_kind == config_edit::Value ? setting_for_key(s.edit_key) : nullptr;
        if (setting && kind_of(*setting) == kind::Path) hints.push_back({"tab", "complete"});
        hints.push_back({"ctrl+u", "clear"});
        return hints;
    }
    if (s.pages_focused) {
        return {{"j/k", "move"}, {"tab", "pane"}, {"enter", "open"}, {"w", "save"},
                {"e", "$EDITOR"}, {"/", "filter"}, {"?", "help"}};
    }
    const std::vector<Row> rows = current_rows(s);
    const std::size_t cursor = top_level(s).cursor;
    // Null when the level has no rows; the add and back hints of a list must still appear then.
    const Row* row = cursor < rows.size() ? &rows[cursor] : nullptr;
    std::vector<Hint> row_hints;
    const bool list = in_list(s);
    const bool list_base_only = list && base_only_note(s, list_key_hint(s)).has_value();
    if (row && row->kind == Row::Kind::Setting && row->setting) {
        // A base-only row loses its edit hints while a profile is edited, matching the refusal in
        // setting_key.
        if (!base_only_note(s, row->key)) row_hints = edit_hints(*row->setting, glyphs);
        if (s.profile && profile_sets_key(s, row->key)) row_hints.push_back({"x", "base"});
    } else if (row && row->kind == Row::Kind::Entry) {
        row_hints.push_back({"enter", "open"});
    } else if (!list_base_only && (row || list)) {
        // List items and replacement phrases land here. On an empty list there is nothing to edit,
        // so no hint is added.
        if (row) row_hints.push_back({"enter", "edit"});
    }
    std::vector<Hint> hints{{"j/k", "move"}};
    if (list) {
        if (!list_base_only) hints.push_back({"a", "add"});
        // The row's own hints go between add and delete, so the order stays the same whatever the
        // row is.
        hints.insert(hints.end(), row_hints.begin(), row_hints.end());
        if (!list_base_only) hints.push_back({"d", "delete"});
        hints.push_back({"esc", "back"});
        hints.push_back({"w", "save"});
        hints.push_back({"?", "help"});
        return hints;
    }
    hints.push_back({"tab", "pane"});
    hints.insert(hints.end(), row_hints.begin(), row_hints.end());
    hints.push_back({"w", "save"});
    hints.push_back({"e", "$EDITOR"});
    hints.push_back({"/", "filter"});
    // Uses the same test as setting_key, so the hint shows just where pressing t starts a key
    // test.
    if (row && row->kind == Row::Kind::Setting && api_key_row_section(row->key)) hints.push_back({"t", "test"});
    hints.push_back({"?", "help"});
    return hints;
}

// Finds the key that stands for the row, then tells where its value comes from. Header and list
// item rows leave the key empty and get no label.
std::optional<std::pair<std::string, StyleKind>> origin_label(const ConfigScreen& s, const Row& row) {
    std::string key;
    if (row.kind == Row::Kind::Setting) key = row.key;
    // Entry rows have no key of their own, so each shows the origin of the whole section.
    if (row.kind == Row::Kind::Entry) key = page_list_key(s);
    if (row.kind == Row::Kind::TableKey) key = std::string(replacements_page().section) + "." + row.key;
    if (key.empty()) return std::nullopt;
    if (s.profile) {
        // The profile's own keys are tested first, so a key the profile sets reads "profile" even
        // if it also has a base-only note.
        if (profile_sets_key(s, key)) return std::pair{std::string("profile"), StyleKind(Role::Accent)};
        if (base_only_note(s, key)) return std::pair{std::string("base only"), StyleKind(Role::Dim)};
        return std::pair{std::string("base"), StyleKind(Role::Dim)};
    }
    if (s.active_profile && s.active_profile_keys.contains(key)) {
        return std::pair{*s.active_profile + " sets this", StyleKind(Role::Dim)};
    }
    return std::nullopt;
}

std::pair<std::string, StyleKind> key_test_label(const KeyTestState& test, std::uint64_t tick,
                                                 const GlyphSet& glyphs) {
    // A test without a verdict is drawn as running. The remainder keeps the index in 0 to 3: tick
    // 6 shows frame 2.
    if (test.running || !test.verdict) return {std::string(glyphs.spinner[tick % 4]), Role::Dim};
    switch (test.verdict->kind) {
    case VerdictKind::Valid: return {"valid", Role::Success};
    case VerdictKind::Rejected: return {"rejected", Role::Error};
    case VerdictKind::Limited: return {"limited", Role::Warning};
    case VerdictKind::Unreachable: return {"unreachable", Role::Warning};
    case VerdictKind::Unexpected: return {"unexpected", Role::Warning};
    case VerdictKind::NoKey: return {"no key", Role::Dim};
    case VerdictKind::NotAKey: return {"not a key", Role::Error};
    case VerdictKind::Model: return {"a model", Role::Success};
    case VerdictKind::NotAModel:
    // A model file that cannot be found or read: the notice gives the words.
    case VerdictKind::ModelProblem: return {"not a model", Role::Error};
    case VerdictKind::NotTestable: return {"not testable", Role::Dim};
    }
    return {"", Role::Dim};
}

}  // namespace parlox::cli::tui::config_screen
