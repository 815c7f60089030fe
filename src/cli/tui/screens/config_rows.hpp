// What the agent's view and its plans read of a configuration editor: the
// rows of its current level with their texts, where each value comes from,
// the open input's title, and where its cursor and focus are. Read only;
// the editor's inner records stay its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/screens/config.hpp"
#include "cli/tui/widgets/row.hpp"

namespace parlox::cli::tui {

// One row of the current level (or of the fixed row list).
struct ConfigRowView {
    enum class Kind : std::uint8_t { Setting, Entry, Pair, Item, Heading };
    Kind kind = Kind::Setting;
    std::string key;                      // Setting: its dotted key; Pair: the phrase; Heading: its text
    const SettingRow* setting = nullptr;  // Setting
    std::size_t index = 0;                // Entry: in its array; Pair: in the table; Item: in its list
};
std::vector<ConfigRowView> config_current_rows(const ConfigScreen& editor);

// The row's label and its value as drawn, without a key test's verdict.
struct RowTexts {
    std::string label;
    StyledText value;
};
RowTexts row_texts(const ConfigScreen& editor, const ConfigRowView& row, const DrawContext& context);
// Where an API key row's key comes from, in words: "from $PARLOX_GROQ_API_KEY",
// "uses the [openai] key", "not needed", "not set", "not set, optional", "set".
std::string api_key_source_words(const ConfigScreen& editor, std::string_view key);
// "profile", "base only", "base", "work sets this"; none when the editor
// cannot tell (no profile involved).
std::optional<std::string> value_origin_label(const ConfigScreen& editor, const ConfigRowView& row);

// The open text editor: its title and what is typed.
struct InputTitle {
    std::string title;
    const TextInput* input = nullptr;
    bool filter = false;  // the filter is being typed
};
std::optional<InputTitle> input_title(const ConfigScreen& editor);

// The top level's cursor, headings counted.
std::size_t config_row_cursor(const ConfigScreen& editor);
// The rows pane, not the page list, has the focus.
bool config_rows_focused(const ConfigScreen& editor);
std::size_t config_current_page(const ConfigScreen& editor);
// The open picker takes a value its list does not hold.
bool config_picker_free_text(const ConfigScreen& editor);
// A key test of `key` runs now.
bool config_key_test_running(const ConfigScreen& editor, std::string_view key);
// The words of `key`'s key test: "testing" while it runs, else its verdict
// ("valid", "rejected", ...); none without a test.
std::optional<std::string> config_key_test_words(const ConfigScreen& editor, std::string_view key);

}  // namespace parlox::cli::tui
