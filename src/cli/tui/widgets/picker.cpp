/*
 * Narrows a list of options by the words of a query, moves a cursor over what remains, turns keys
 * into outcomes and draws the result in a box. picker_filtered is the centre: key handling, height
 * and drawing each work the entries out again from the options and the query, so no entry list is
 * stored. The cursor is an index into that derived list, not into the items, which is why a
 * changed query or a new option list has to place it again. Entries point back to their items by
 * index.
 */
#include "cli/tui/widgets/picker.hpp"

#include <algorithm>

#include "cli/tui/widgets/dialog.hpp"
#include "unitext/utf8.hpp"
#include "unitext/width.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Modifier;
using tuikit::Rect;

// How far PageUp and PageDown move. It is fixed and does not follow the number of rows on screen.
constexpr std::size_t kPage = 8;
// Upper bound for the label column in draw_picker, so that one long label leaves room for the
// details in a wide box.
constexpr std::size_t kMaxLabelColumn = 34;

// Testing single bytes is enough for UTF-8 text: the bytes of a multi-byte character are all above
// the ASCII range and match none of these.
bool is_separator(char c) { return c == ' ' || c == '-' || c == '_' || c == '.' || c == '/' || c == ':'; }

// Adds to `out` without clearing it, so words_match can pool the words of several texts in one
// list.
void append_words(std::string_view text, std::vector<std::string>& out) {
    std::size_t start = 0;
    // Runs one step past the end: the end of the text closes the last word just as a separator
    // would.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_separator(text[i])) continue;
        // Nothing lies between two neighbouring separators, so "a--b" gives "a" and "b" without an
        // empty word, which would be a prefix of everything.
        if (i > start) out.push_back(unitext::to_lower(text.substr(start, i - start)));
        start = i + 1;
    }
}

// A query of white space alone comes out empty and so filters nothing.
std::string trimmed_query(const Picker& picker) {
    return std::string(unitext::trim_white_space(text_input_value(picker.query)));
}

// Null for the unset and typed entries, and for an index past the items. The pointer leads into
// the picker's own items and lasts only until they are replaced.
const OptionItem* entry_item(const Picker& picker, const PickerEntry& entry) {
    if (entry.kind != PickerEntry::Kind::Item || entry.item >= picker.options.items.size()) return nullptr;
    return &picker.options.items[entry.item];
}

// With duplicate values each matching item holds the current one, while picker_current_position
// settles on the first. A typed entry has no item and never does.
bool holds_current(const Picker& picker, const PickerEntry& entry) {
    if (entry.kind == PickerEntry::Kind::Unset) return !picker.current;
    const OptionItem* item = entry_item(picker, entry);
    return item && picker.current && item->value == *picker.current;
}

// An empty list gives 0 instead of wrapping round, so a cursor of 0 may point at nothing;
// picker_key checks for that on Enter.
std::size_t last_index(std::size_t count) { return count == 0 ? 0 : count - 1; }

struct Message {
    std::string text;
    Role role = Role::Dim;
};

// Loading and failure are reported even while entries are listed; a ready list gets a message only
// when it has no entries.
std::optional<Message> message_line(const Picker& picker, std::size_t entries, const DrawContext& context) {
    switch (picker.options.state) {
        case ListState::Loading: return Message{"looking...", Role::Dim};
        case ListState::Failed:
            return Message{std::string(context.glyphs.warning) + " " + picker.options.error, Role::Warning};
        case ListState::Ready: break;
    }
    if (entries > 0) return std::nullopt;
    return Message{picker.options.typed_allowed ? "nothing listed: type a value" : "nothing matches", Role::Dim};
}

// Narrows to the buffer's 16-bit coordinates by clamping, where a bare cast would wrap: 65537
// would turn into 1.
std::uint16_t column(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

// One list line: the cursor bar, the label in its column, the details while
// room is left, and the mark of the current value at the right edge.
void draw_entry(const Picker& picker, const PickerEntry& entry, bool under_cursor, const Rect& row,
                std::size_t label_column, tuikit::Buffer& buffer, const DrawContext& context) {
    const Theme& theme = context.theme;
    // Four columns are set aside: the bar and a space on the left, a gap and the current mark on
    // the right. A row of 40 leaves 36 for text.
    const std::size_t text_width = row.width >= 4 ? row.width - 4u : 0u;
    std::uint16_t x = row.x;
    x = buffer.set_string(x, row.y, under_cursor ? context.glyphs.selection_bar : " ",
                          under_cursor ? theme.accent : tuikit::Style{}, row.width);
    x = buffer.set_string(x, row.y, " ", tuikit::Style{}, column(row.x + row.width - x));

    const OptionItem* item = entry_item(picker, entry);
    // A tag marks an item that can be seen but not chosen; picker_key answers Enter on it with
    // Unusable.
    const bool dimmed = item && item->tag;
    const bool typed = entry.kind == PickerEntry::Kind::Typed;
    tuikit::Style label_style;
    if (dimmed) {
        label_style = theme.faint;
    } else if (under_cursor) {
        label_style = theme.accent.add_modifier(Modifier::Bold);
    }
    // The typed entry may use the whole text width, since entry_label_width leaves it out when the
    // column is sized.
    const std::string label = truncate_to_width(entry_label(picker, entry), context.glyphs.ellipsis,
                                                typed ? text_width : label_column);
    const std::size_t label_width = unitext::display_width(label);
    buffer.set_string(x, row.y, label, label_style, column(row.x + row.width - x));
    // Short labels count as the full column, so the details of all items start at the same place.
    std::size_t used = typed ? label_width : std::max(label_width, label_column);

    // Each detail begins after the last one, because `used` grows with what was drawn. With 36
    // text columns and 20 used, the gap takes 2 and the text is cut to 14.
    const auto add_detail = [&](const std::string& text, const tuikit::Style& style) {
        // Two columns or fewer would hold the gap alone; returning here also keeps the subtraction
        // below from wrapping.
        if (text.empty() || used >= text_width || text_width - used <= 2) return;
        const std::string cut = truncate_to_width(text, context.glyphs.ellipsis, text_width - used - 2);
        buffer.set_string(column(x + used), row.y, "  " + cut, style, column(row.x + row.width - (x + used)));
        used += 2 + unitext::display_width(cut);
    };
    if (dimmed) {
        // The tag comes before the description so that it is the last to be cut in a narrow box.
        // The item's `detail` is not shown here.
        std::string text = *item->tag;
        if (!item->description.empty()) {
            text += " " + std::string(context.glyphs.separator) + " " + item->description;
        }
        add_detail(text, theme.faint);
    } else if (entry.kind == PickerEntry::Kind::Unset) {
        add_detail(picker.options.unset_description.value_or(""), theme.dim);
    } else if (item) {
        add_detail(item->description, theme.dim);
        if (item->detail) add_detail(*item->detail, theme.warning);
    }

    // Drawn last and one column wide, in the column kept free of text at the right edge.
    if (holds_current(picker, entry) && row.width > 0) {
        buffer.set_string(column(row.x + row.width - 1u), row.y, context.glyphs.mark, theme.accent, 1);
    }
}

}  // namespace

// The order of words does not matter, and they may come from different texts: "fi op" matches a
// label "open" with a description "file list".
bool words_match(std::string_view query, std::initializer_list<std::string_view> texts) {
    std::vector<std::string> wanted;
    append_words(query, wanted);
    // Also reached by a query made only of separators, such as "--".
    if (wanted.empty()) return true;
    std::vector<std::string> words;
    for (const std::string_view text : texts) append_words(text, words);
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return word.starts_with(w); });
    });
}

// Ranks by the start of the whole string, not of its words: for the value "open-file", "open"
// scores 1 but "file" scores 2, though words_match lets both through.
int item_score(std::string_view query, const OptionItem& item) {
    const std::string_view q = unitext::trim_white_space(query);
    // Tested first because every string starts with the empty one, which would otherwise score 1.
    if (q.empty()) return 2;
    const std::string ql = unitext::to_lower(q);
    const std::string value = unitext::to_lower(item.value);
    const std::string label = unitext::to_lower(item.label);
    if (value == ql || label == ql) return 0;
    if (value.starts_with(ql) || label.starts_with(ql)) return 1;
    return 2;
}

// Puts the unset entry first, then the matching items by score, then the typed entry. Callers rely
// on this order being the same for the same picker, as the cursor is an index into it.
std::vector<PickerEntry> picker_filtered(const Picker& picker) {
    const std::string q = trimmed_query(picker);
    const OptionList& options = picker.options;
    std::vector<PickerEntry> out;
    // The word "unset" is searched along with the description, so typing "un" keeps the entry in
    // the list.
    if (options.unset_description && (q.empty() || words_match(q, {"unset", *options.unset_description}))) {
        out.push_back({PickerEntry::Kind::Unset});
    }
    std::vector<std::pair<int, std::size_t>> passing;
    for (std::size_t i = 0; i < options.items.size(); ++i) {
        const OptionItem& item = options.items[i];
        if (q.empty() || words_match(q, {item.value, item.label, item.description})) {
            passing.emplace_back(item_score(q, item), i);
        }
    }
    // Stability keeps items of equal score in the order they were given; with an empty query all
    // score 2 and the order is unchanged.
    std::stable_sort(passing.begin(), passing.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [score, index] : passing) out.push_back({PickerEntry::Kind::Item, index});
    // The Part folds only A to Z here, not the full Unicode mapping of the words.
    const bool offered = std::any_of(options.items.begin(), options.items.end(),
                                     [&](const OptionItem& item) { return utf8::equals_ascii_nocase(item.value, q); });
    // Looks at the values of all items, not at their labels: for a value "Alpha" the query "alpha"
    // adds no typed entry, so the item itself is what gets chosen.
    if (options.typed_allowed && !q.empty() && !offered) out.push_back({PickerEntry::Kind::Typed, 0, q});
    return out;
}

// The position is among the filtered entries, so a current value that the query hides gives none.
std::optional<std::size_t> picker_current_position(const Picker& picker) {
    const std::vector<PickerEntry> entries = picker_filtered(picker);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PickerEntry& e = entries[i];
        if (!picker.current && e.kind == PickerEntry::Kind::Unset) return i;
        if (picker.current && e.kind == PickerEntry::Kind::Item && picker.options.items[e.item].value == *picker.current) {
            return i;
        }
    }
    return std::nullopt;
}

Picker picker_from_options(std::string title, OptionList options, std::optional<std::string> current,
                           bool completion) {
    Picker picker{.title = std::move(title),
                  .options = std::move(options),
                  .current = std::move(current),
                  .completion = completion};
    // Comes after the options and the current value are in place, as the position is worked out
    // from both. An unlisted value puts the cursor on the first entry.
    picker.cursor = picker_current_position(picker).value_or(0);
    return picker;
}

// Keeps the query. Without one the cursor goes to the current value; with one it keeps its index,
// not its entry, and is only pulled back into range: 7 becomes 2 when three entries are left.
void picker_set_items(Picker& picker, OptionList options) {
    picker.options = std::move(options);
    if (trimmed_query(picker).empty()) {
        picker.cursor = picker_current_position(picker).value_or(0);
    } else {
        picker.cursor = std::min(picker.cursor, last_index(picker_filtered(picker).size()));
    }
}

PickerOutcome picker_key(Picker& picker, Key key) {
    // Worked out before the key acts, so moves and Enter refer to the list as it stood when the
    // key came.
    const std::vector<PickerEntry> entries = picker_filtered(picker);
    const std::size_t last = last_index(entries.size());
    std::size_t& cursor = picker.cursor;
    const PickerOutcome nothing{};
    if (key == key::Up) {
        if (cursor > 0) --cursor;
    } else if (key == key::Down) {
        // Stops at the end without wrapping to the top; an empty list leaves 0.
        cursor = std::min(cursor + 1, last);
    } else if (key == key::First) {
        cursor = 0;
    } else if (key == key::Last) {
        cursor = last;
    } else if (key == key::PageUp) {
        cursor = cursor > kPage ? cursor - kPage : 0;
    } else if (key == key::PageDown) {
        cursor = std::min(cursor + kPage, last);
    } else if (key == key::Enter) {
        // True for an empty list, where the cursor is 0 and there is no entry to read.
        if (cursor >= entries.size()) return nothing;
        const PickerEntry& entry = entries[cursor];
        switch (entry.kind) {
            case PickerEntry::Kind::Unset: return {PickerOutcomeKind::Unset, {}};
            case PickerEntry::Kind::Typed: return {PickerOutcomeKind::Typed, entry.typed};
            case PickerEntry::Kind::Item: {
                const OptionItem& item = picker.options.items[entry.item];
                if (item.tag) return {PickerOutcomeKind::Unusable, item.reason};
                return {PickerOutcomeKind::Item, item.value};
            }
        }
    } else if (key == key::Esc) {
        return {PickerOutcomeKind::Cancelled, {}};
    } else if (key == key::Complete && picker.completion) {
        // Without `completion` the same key falls through to the text input below.
        return {PickerOutcomeKind::Complete, {}};
    } else {
        // The characters are compared because a key may be accepted without changing them; only a
        // changed query starts again at the top.
        const std::vector<char32_t> before = picker.query.chars;
        if (text_input_key(picker.query, key) && picker.query.chars != before) cursor = 0;
    }
    return nothing;
}

std::string entry_label(const Picker& picker, const PickerEntry& entry) {
    switch (entry.kind) {
        case PickerEntry::Kind::Unset: return "unset";
        case PickerEntry::Kind::Typed: return "use \"" + entry.typed + "\"";
        case PickerEntry::Kind::Item: break;
    }
    const OptionItem* item = entry_item(picker, entry);
    return item ? item->label : std::string();
}

std::size_t entry_label_width(const Picker& picker, const std::vector<PickerEntry>& entries) {
    std::size_t widest = 0;
    for (const PickerEntry& e : entries) {
        // Left out so that the label column does not shift as the query grows.
        if (e.kind == PickerEntry::Kind::Typed) continue;
        widest = std::max(widest, unitext::display_width(entry_label(picker, e)));
    }
    return widest;
}

// The 3 stands for the query line and the two borders: five entries without a message need 8 rows.
// draw_picker repeats this sum, so change both together.
std::size_t picker_height(const Picker& picker, const DrawContext& context) {
    const std::size_t n = picker_filtered(picker).size();
    return n + 3 + (message_line(picker, n, context) ? 1 : 0);
}

void draw_picker(const Picker& picker, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    const std::vector<PickerEntry> entries = picker_filtered(picker);
    const std::size_t n = entries.size();
    const std::optional<Message> message = message_line(picker, n, context);

    // As many rows as the area has: a long list is cut by the terminal only.
    const std::size_t wanted = n + 3 + (message ? 1 : 0);
    const Rect box{area.x, area.y, area.width, column(std::min<std::size_t>(area.height, wanted))};
    const Rect content = draw_popup_box(buffer, box, context, picker.title);
    if (content.height == 0) return;

    std::uint16_t x = buffer.set_string(content.x, content.y, std::string(context.glyphs.chevron) + " ",
                                        context.theme.accent, content.width);
    const std::size_t query_width = content.width >= 2 ? content.width - 2u : 0u;
    for (const tuikit::Span& span : draw_text_input(picker.query, context, query_width)) {
        x = buffer.set_span(x, content.y, span, column(content.x + content.width - x));
    }

    // Rows left for entries after the query line and the message: a content height of 10 with a
    // message gives 8. At height 1 the message is given up, which keeps the result from going
    // below zero.
    const std::size_t rows = content.height - 1u - (message && content.height > 1 ? 1u : 0u);
    // Scrolls just far enough to show the cursor on the last row: with 20 entries, 8 rows and the
    // cursor at 10, the first shown is 3.
    const std::size_t first =
        n <= rows ? 0 : std::min(n - rows, picker.cursor >= rows ? picker.cursor - rows + 1 : std::size_t{0});
    // The smallest limit wins: a widest label of 40 in a content width of 60 gives min(40, 30, 56,
    // 34) = 30.
    const std::size_t label_column =
        std::min<std::size_t>({entry_label_width(picker, entries), content.width / 2u,
                               content.width >= 4 ? content.width - 4u : 0u, kMaxLabelColumn});
    std::size_t drawn = 0;
    for (std::size_t i = first; i < n && drawn < rows; ++i, ++drawn) {
        const Rect row{content.x, column(content.y + 1 + drawn), content.width, 1};
        draw_entry(picker, entries[i], i == picker.cursor, row, label_column, buffer, context);
    }

    // With 20 entries, 8 drawn from index 3 on, 3 are hidden above and 9 below.
    if (drawn < n) draw_scroll_mark(box, first, n - first - drawn, buffer, context);

    const std::size_t message_row = 1 + rows;
    // Fails at a content height of 1, where the query has taken the only line.
    if (message && message_row < content.height) {
        const std::size_t budget = content.width >= 2 ? content.width - 2u : 0u;
        buffer.set_string(content.x, column(content.y + message_row),
                          "  " + truncate_to_width(message->text, context.glyphs.ellipsis, budget),
                          theme_style(context.theme, message->role), content.width);
    }
}

}  // namespace parlox::cli::tui
