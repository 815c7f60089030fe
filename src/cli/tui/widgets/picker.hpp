// The list a value is chosen from: a box over the screen with a query line
// that filters by words, a cursor, an optional "unset" entry and an entry
// that takes the typed text as it is. The screens own the picker and act on
// the outcome each key reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/options.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/mod.hpp"

namespace parlox::cli::tui {

enum class ListState : std::uint8_t { Ready, Loading, Failed };

struct OptionList {
    std::vector<OptionItem> items;
    // When present, the unset entry is offered with this as its description.
    std::optional<std::string> unset_description;
    ListState state = ListState::Ready;
    std::string error;  // when Failed
    bool typed_allowed = false;
};

struct Picker {
    std::string title;
    OptionList options;
    TextInput query;
    std::optional<std::string> current;  // the setting's value now; none when unset
    std::size_t cursor = 0;
    bool completion = false;  // Tab asks the screen to complete the query as a path
};

// One line of the list, worked out afresh from the picker whenever needed.
struct PickerEntry {
    enum class Kind : std::uint8_t { Unset, Item, Typed };
    Kind kind = Kind::Item;
    std::size_t item = 0;  // Item: index into the items
    std::string typed;     // Typed: the trimmed query
    friend bool operator==(const PickerEntry&, const PickerEntry&) = default;
};

enum class PickerOutcomeKind : std::uint8_t {
    Unset = 0,     // the unset entry was chosen
    Item = 1,      // text: the item's value
    Typed = 2,     // text: the typed text
    Nothing = 3,   // the picker stays open
    Unusable = 5,  // text: the item's reason
    Cancelled = 6,
    Complete = 7,  // completion asked
};

struct PickerOutcome {
    PickerOutcomeKind kind = PickerOutcomeKind::Nothing;
    std::string text;
    friend bool operator==(const PickerOutcome&, const PickerOutcome&) = default;
};

Picker picker_from_options(std::string title, OptionList options, std::optional<std::string> current,
                           bool completion);
std::vector<PickerEntry> picker_filtered(const Picker& picker);
// The unset entry when there is no current value, else the first item whose
// value equals it; none when that is not listed.
std::optional<std::size_t> picker_current_position(const Picker& picker);
void picker_set_items(Picker& picker, OptionList options);
PickerOutcome picker_key(Picker& picker, Key key);
// The rows the picker would take with room for every entry.
std::size_t picker_height(const Picker& picker, const DrawContext& context);
// Draws the picker at the top of `area`, as tall as its entries ask while
// the area has rows; a mark on the bottom border says when some are hidden.
void draw_picker(const Picker& picker, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

// A text's words: its pieces between " ", "-", "_", ".", "/" and ":",
// lower-cased. True when every word of the query begins a word of the texts
// (a query without words matches everything; texts without words nothing).
bool words_match(std::string_view query, std::initializer_list<std::string_view> texts);
// 0 when the value or label equals the trimmed query (letters in lower
// case), 1 when one starts with it, else 2; every item is 2 for an empty query.
int item_score(std::string_view query, const OptionItem& item);
std::string entry_label(const Picker& picker, const PickerEntry& entry);
// The widest label of the unset and item entries.
std::size_t entry_label_width(const Picker& picker, const std::vector<PickerEntry>& entries);

}  // namespace parlox::cli::tui
