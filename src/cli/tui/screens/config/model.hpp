// The Config screen's inner workings, shared by its files: the rows of the
// current level, the filter, entry names, the profile rules, row values and
// their parsing, the edits, the help texts and key hints. The public face is
// screens/config.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/screens/config.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "cli/tui/widgets/row.hpp"

namespace parlox::cli::tui::config_screen {

// Schema codes of the row kinds (the variant's index).
namespace kind {
inline constexpr std::size_t Bool = 0, OptionalBool = 1, Choice = 2, ChoiceWithExtras = 3, Integer = 4, Float = 5,
                             Text = 6, SuggestedText = 7, Path = 8, Colour = 9, Hotkey = 10, ApiKey = 11, List = 12;
}
inline std::size_t kind_of(const SettingRow& s) { return s.kind.index(); }

// An outcome that only tells something.
inline ConfigOutcome notice(Notice n) {
    ConfigOutcome out;
    out.notice = std::move(n);
    return out;
}

// One row of a level.
struct Row {
    enum class Kind : std::uint8_t { Setting, Entry, TableKey, Item, Header };
    Kind kind = Kind::Setting;
    std::string key;                      // Setting: dotted key; TableKey: the phrase
    const SettingRow* setting = nullptr;  // Setting
    std::size_t index = 0;                // Entry, Item
    std::string text;                     // Header: its title
};

// ---- model.cpp ----
// A program in a folder of `path` (the snapshot's PATH, never the live one).
bool on_path(std::string_view program, std::string_view path);
const SettingsPage& current_page(const ConfigScreen& s);
ConfigLevel& top_level(ConfigScreen& s);
const ConfigLevel& top_level(const ConfigScreen& s);
bool rows_focus(const ConfigScreen& s);

// "agents.2.hotkey" → (agents, 2, hotkey).
struct EntryKey {
    std::string array;
    std::size_t index = 0;
    std::string field;
};
std::optional<EntryKey> entry_key(std::string_view key);
// The setting of a dotted key: a page row, or an entry's field.
const SettingRow* setting_for_key(std::string_view key);
const EntryList* entry_list_of(std::string_view array);

std::vector<Row> current_rows(const ConfigScreen& s);
void rebuild_levels(ConfigScreen& s);
std::optional<std::pair<const SettingRow*, std::string>> selected_setting(const ConfigScreen& s);
std::string entry_display_name(const ConfigScreen& s, std::string_view array, std::size_t index);
std::string entry_title(const ConfigScreen& s, std::size_t index);
std::string level_title(const ConfigScreen& s, std::string_view separator);
bool setting_matches_filter(std::string_view filter, std::string_view title, const SettingRow& setting,
                            std::string_view key);
bool page_matches_filter(const ConfigScreen& s, std::size_t page);
std::vector<std::size_t> matching_pages(const ConfigScreen& s);
void set_filter(ConfigScreen& s, std::string text);
std::vector<Row> entry_hotkey_rows(const ConfigScreen& s);
std::string hotkey_row_label(const ConfigScreen& s, const SettingRow& setting, std::string_view key);
std::vector<std::pair<std::string, std::string>> other_hotkeys(const ConfigScreen& s, std::string_view key);
std::optional<std::size_t> page_item_count(const ConfigScreen& s, std::size_t page);
std::optional<std::string> current_value_text(const ConfigScreen& s, const SettingRow& setting, std::string_view key);
// The texts of the list at `key` (values, else defaults).
std::vector<std::string> list_texts(const ConfigScreen& s, std::string_view key);
std::optional<std::string> base_only_note(const ConfigScreen& s, std::string_view key);
bool level_list_editable(const ConfigScreen& s);
bool profile_sets_key(const ConfigScreen& s, std::string_view key);
void track_profile_key(ConfigScreen& s, std::string_view key);
void push_entry_level(ConfigScreen& s, std::size_t index);
// Which coding-agent programs the environment's PATH holds, for the agents'
// harness rows.
void find_harnesses(ConfigScreen& s);
void push_list_level(ConfigScreen& s, std::string key);
void clear_edit_state(ConfigScreen& s);
// The list key of the current entries or table page ("agents", "replacements").
std::string page_list_key(const ConfigScreen& s);

// The source list a row's options need, if any.
OptionSource option_source(const SettingRow& setting);
std::optional<ChoiceKind> source_list_kind(OptionSource source);
// Marks the list loading; whether a listing job should start.
bool begin_source_load(ConfigScreen& s, ChoiceKind which);
// After a cursor move: the listing the selected row needs, once.
std::optional<ChoiceKind> prefetch_sources(ConfigScreen& s);

// ---- options (values.cpp) ----
bool is_picked(const SettingRow& setting);
bool list_items_are_picked(const SettingRow& setting);
OptionList options_for_setting(const ConfigScreen& s, const SettingRow& setting, std::string_view key);

// ---- values.cpp ----
struct TypedValue {
    enum class Kind : std::uint8_t { Nothing, Refused, Value, Unset };
    Kind kind = Kind::Nothing;
    tomldoc::Value value;
    std::string error;
};
TypedValue parse_typed_value(const SettingRow& setting, std::string_view text);
StyledText row_value_parts(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                           const DrawContext& context);
// The same, given the key's effective value (effective_value_at).
StyledText row_value_parts(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                           const tomldoc::Value* v, const DrawContext& context);
// Where an API key row's key comes from.
struct ApiKeyState {
    enum class Kind : std::uint8_t { Set, FromEnvironment, UsesSection, NotNeeded, Optional, Missing };
    Kind kind = Kind::Missing;
    std::string masked;    // Set, FromEnvironment
    std::string variable;  // FromEnvironment
    std::string section;   // UsesSection: the section whose key is used
    bool needed = false;   // Missing: the chosen back end needs it
};
ApiKeyState api_key_state(const ConfigScreen& s, std::string_view key);
struct Hint {
    std::string key;
    std::string action;
};
std::vector<Hint> edit_hints(const SettingRow& setting, const GlyphSet& glyphs);
std::string float_text(double x);
// The key-test target of a row: a back-end section, "tts", "llm", or none.
std::optional<std::string> api_key_row_section(std::string_view key);
bool accepts_typed_value(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                         std::string_view text);
std::string integer_text(const row_kind::Number& n, std::int64_t value);
// The value's text in an input: a string as stored, a number in TOML form.
std::string value_input_text(const tomldoc::Value* value);

// ---- edits.cpp ----
ConfigOutcome set_value(ConfigScreen& s, std::string_view key, const SettingRow& setting, FormItem value);
ConfigOutcome finish_set(ConfigScreen& s, std::string_view key, const SettingRow& setting,
                         const std::expected<bool, std::string>& result);
ConfigOutcome set_list_item(ConfigScreen& s, std::string_view key, bool editing, std::size_t index,
                            std::string text);
ConfigOutcome set_list(ConfigScreen& s, std::string_view key, const std::vector<std::string>& texts);
ConfigOutcome set_table(ConfigScreen& s, std::string_view key, const std::vector<std::pair<std::string, std::string>>& table);
void start_text_input(ConfigScreen& s, std::uint8_t kind, std::string key, std::string text, bool masked);
ConfigOutcome open_value_picker(ConfigScreen& s, const SettingRow& setting, std::string_view key);
ConfigOutcome open_item_picker(ConfigScreen& s, const SettingRow& setting, std::string_view key, bool editing,
                               std::size_t index);
ConfigOutcome begin_hotkey_edit(ConfigScreen& s, const SettingRow& setting, std::string_view key);
ConfigOutcome input_key(ConfigScreen& s, Key key);
ConfigOutcome picker_key_pressed(ConfigScreen& s, Key key);
ConfigOutcome capture_key_pressed(ConfigScreen& s, Key key);
ConfigOutcome capture_result(ConfigScreen& s, const HotkeyOutcome& result);
std::string candidates_notice(const std::vector<std::string>& candidates);
bool accepts_list_item(const ConfigScreen& s, std::string_view text);
// The phrases and texts of the replacements table in values.
std::vector<std::pair<std::string, std::string>> table_entries(const ConfigScreen& s);

// ---- keys.cpp ----
ConfigOutcome handle_key(ConfigScreen& s, Key key);

// ---- help.cpp ----
std::string section_help_text(const ConfigScreen& s, const Row* row);
std::vector<Hint> key_hints(const ConfigScreen& s, const GlyphSet& glyphs);

// ---- cells ----
// The label and value of one row, as the detail pane draws it (panes.cpp).
struct Cell {
    std::string label;
    StyledText value;
    bool adjustable = false;
    bool at_min = false;
    bool at_max = false;
};
Cell row_cell(const ConfigScreen& s, const Row& row, const DrawContext& context);
std::optional<std::pair<std::string, StyleKind>> origin_label(const ConfigScreen& s, const Row& row);
std::pair<std::string, StyleKind> key_test_label(const KeyTestState& test, std::uint64_t tick, const GlyphSet& glyphs);

}  // namespace parlox::cli::tui::config_screen
