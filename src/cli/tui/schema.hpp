// Every setting the interface edits, described once: its dotted key, label,
// the kind of value it takes (with bounds, choices, suggestions and the words
// shown when it is unset), a tag byte and its help text, on the 14 pages of
// the configuration screen. The table is constant data; nothing of it is
// built at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tomldoc/value.hpp>

namespace parlox::cli::tui {

// Where a picker's entries come from; the numbers are those the rows carry.
enum class OptionSource : std::uint8_t {
    Own = 0,            // the row's own pairs
    Languages = 1,
    TtsModels = 2,
    TtsVoices = 3,
    SidecarModels = 4,
    LlmModels = 5,
    InputDevices = 6,
    SystemSources = 7,  // monitors of the outputs
    ModelFiles = 8,
    None = 9,           // no list: the value is typed
};

// The value checks rows name.
enum class Check : std::uint8_t { None, Language, LanguageStrict, Url };

struct ChoicePair {
    std::string_view value;
    std::string_view description;
};

// A number shown in words ("off" for 0).
struct NumberWord {
    std::int64_t value;
    std::string_view text;
};

namespace row_kind {
struct Toggle {};
struct OptionalToggle {
    std::string_view unset;
};
struct Choice {
    std::span<const ChoicePair> choices;
};
struct OptionalChoice {
    std::string_view unset;
    std::span<const ChoicePair> choices;
};
struct Number {
    std::string_view unit;
    std::span<const NumberWord> words;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t step = 1;
    std::int64_t big_step = 1;
};
struct Fraction {
    double min = 0;
    double max = 1;
    double step = 0;
    double big_step = 0;
    std::uint8_t flag = 0;  // set on the one row of this kind: drawn as a level
};
struct Text {
    Check check = Check::None;
    std::optional<std::string_view> unset;
};
struct Value {
    std::optional<std::string_view> unset;
    Check check = Check::None;
    OptionSource source = OptionSource::Own;
    bool offers_auto = false;  // a language list that starts with `auto`
    std::span<const ChoicePair> suggestions;
};
struct Path {
    bool folder = false;
    std::optional<std::string_view> unset;
    OptionSource source = OptionSource::None;
};
struct Colour {};
struct Hotkey {
    std::optional<std::string_view> unset;
};
struct ApiKey {};
struct WordList {
    std::string_view empty;
    OptionSource items = OptionSource::None;
    Check item_check = Check::None;
};
}  // namespace row_kind

// The alternative's index is the kind's tag byte (0 Toggle ... 12 WordList).
using RowKind = std::variant<row_kind::Toggle, row_kind::OptionalToggle, row_kind::Choice, row_kind::OptionalChoice,
                             row_kind::Number, row_kind::Fraction, row_kind::Text, row_kind::Value, row_kind::Path,
                             row_kind::Colour, row_kind::Hotkey, row_kind::ApiKey, row_kind::WordList>;

struct SettingRow {
    RowKind kind;
    std::string_view key;  // dotted; for entry rows the field alone
    std::string_view label;
    std::string_view help;
    std::uint8_t tag = 5;
};

// The text shown for an unset value (or an empty list), when the kind has one.
std::optional<std::string_view> unset_text(const SettingRow& row);

// An array of tables edited entry by entry (`[[agents]]`, `[[llm_commands]]`).
struct EntryList {
    std::string_view section;
    std::string_view noun;
    std::span<const SettingRow> rows;
    std::span<const std::string_view> new_entry_keys;  // written for a new entry
    std::span<const std::string_view> second_keys;
};

enum class PageKind : std::uint8_t { Rows = 0, Entries = 1, Replacements = 2 };

struct SettingsPage {
    std::string_view title;
    PageKind kind = PageKind::Rows;
    std::span<const SettingRow> rows;   // a page of rows
    const EntryList* entries = nullptr; // a page of entries
    bool entry_hotkeys = false;         // the entries' hotkeys are listed here too
    std::uint8_t tag = 5;
};

struct ReplacementsPage {
    std::string_view section;
    std::string_view phrase_column;
    std::string_view replacement_column;
    std::string_view help;
};

std::span<const SettingsPage> settings_pages();
std::span<const EntryList> entry_lists();
const ReplacementsPage& replacements_page();

// The row of a full dotted key on the pages of rows (exact match); entry
// rows are not found here.
const SettingRow* setting_hint(std::string_view key);
// As setting_hint, for keys the code itself names: a miss is a programming
// error, thrown as std::logic_error "no row " + key.
const SettingRow& setting_row(std::string_view key);
// The row of `key` in the entry list of `section`; a miss throws
// std::logic_error "no " + section + " row " + key.
const SettingRow& entry_row(std::string_view section, std::string_view key);

// One hotkey of one entry, listed on the Hotkeys page: "agents.1.hotkey".
struct EntryHotkeyRow {
    std::string key;
    const SettingRow* row = nullptr;
};
// The hotkey rows of every entry of the entry lists in `document`: the lists
// in page order, the entries in array order, the hotkey fields in row order.
// With a filter, a row stays when the filter's words match "hotkeys", the
// row's label or its key.
std::vector<EntryHotkeyRow> entry_hotkey_rows(const tomldoc::Table& document, std::string_view filter = {});

// Value checks: the value to store, or the message that refuses the text.
using CheckResult = std::expected<std::string, std::string>;
// A code the configuration's normaliser accepts and whisper.cpp knows (its
// region aside), or auto, or multi.
CheckResult check_language(std::string_view text);
// As check_language, but auto and multi are refused.
CheckResult check_language_strict(std::string_view text);
// An http or https URL; the text trimmed.
CheckResult check_url(std::string_view text);
// A colour row's text: trimmed, when it is a hex colour ("#" kept as typed).
CheckResult hex_colour_check(std::string_view text);
// The text unchanged for Check::None.
CheckResult run_check(Check check, std::string_view text);

}  // namespace parlox::cli::tui
