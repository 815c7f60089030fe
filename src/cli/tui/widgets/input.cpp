/*
 * Edits one line of text as code points and draws the part of it around the cursor. UTF-8 is
 * decoded when the input is made and encoded again by text_input_value, so in between the cursor
 * counts characters. text_input_key settles the selection and then leaves the edit to
 * apply_input_edit, whose result says whether the key was used.
 */
#include "cli/tui/widgets/input.hpp"

#include <algorithm>

#include "unitext/utf8.hpp"

namespace parlox::cli::tui {

TextInput text_input_with(std::string_view text, bool masked) {
    TextInput input;
    input.masked = masked;
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        // An invalid byte becomes U+FFFD for good: text_input_value returns the replacement, not
        // the byte that came in.
        input.chars.push_back(step.valid ? step.value : U'\uFFFD');
        pos += step.size;
    }
    input.cursor = input.chars.size();
    return input;
}

TextInput text_input_selecting(std::string_view text) {
    TextInput input = text_input_with(text);
    input.selected = !input.chars.empty();
    return input;
}

namespace {

bool apply_input_edit(TextInput& input, Key key) {
    if (key.is_char()) {
        input.chars.insert(input.chars.begin() + static_cast<std::ptrdiff_t>(input.cursor), key.ch());
        ++input.cursor;
        return true;
    }
    // At either end the cursor stays put, yet the key still counts as used, so the caller does not
    // give it another meaning.
    if (key == key::Left) {
        if (input.cursor > 0) --input.cursor;
    } else if (key == key::Right) {
        if (input.cursor < input.chars.size()) ++input.cursor;
    } else if (key == key::Backspace) {
        if (input.cursor > 0) {
            input.chars.erase(input.chars.begin() + static_cast<std::ptrdiff_t>(input.cursor - 1));
            --input.cursor;
        }
    } else if (key == key::DeleteForward) {
        if (input.cursor < input.chars.size()) {
            input.chars.erase(input.chars.begin() + static_cast<std::ptrdiff_t>(input.cursor));
        }
    } else if (key == key::LineStart) {
        input.cursor = 0;
    } else if (key == key::LineEnd) {
        input.cursor = input.chars.size();
    } else if (key == key::ClearLine) {
        input.chars.clear();
        input.cursor = 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool text_input_key(TextInput& input, Key key) {
    // The fields are open to callers, and a cursor past the end would make the iterators in the
    // edit below invalid.
    input.cursor = std::min(input.cursor, input.chars.size());
    // Only a typed character replaces the selected text; Backspace merely drops the selection and
    // removes the one character before the cursor.
    if (input.selected && key.is_char()) {
        input.chars.clear();
        input.cursor = 0;
    }
    const bool used = apply_input_edit(input, key);
    // A key that is not an editing key leaves the selection as it was.
    if (used) input.selected = false;
    return used;
}

std::string text_input_value(const TextInput& input) {
    std::string out;
    for (const char32_t c : input.chars) unitext::append_utf8(out, c);
    return out;
}

std::array<tuikit::Span, 3> draw_text_input(const TextInput& input, const DrawContext& context, std::size_t width) {
    const std::size_t n = input.chars.size();
    const std::size_t cursor = std::min(input.cursor, n);
    const auto cell = [&](std::size_t i) {
        if (input.masked) return std::string(context.glyphs.bullet);
        std::string s;
        unitext::append_utf8(s, input.chars[i]);
        return s;
    };
    const std::size_t w = std::max<std::size_t>(width, 1);
    // The window starts at 0 until the cursor passes its last cell, then scrolls to keep the
    // cursor there: with width 10, cursor 9 gives start 0 and cursor 14 gives start 5, showing 5
    // to 14.
    const std::size_t start = cursor + 1 <= w ? 0 : cursor + 1 - w;
    const std::size_t end = std::min(start + w, n);
    std::string before;
    for (std::size_t i = start; i < cursor; ++i) before += cell(i);
    std::string after;
    for (std::size_t i = cursor + 1; i < end; ++i) after += cell(i);
    const tuikit::Style style = context.theme.accent;
    const tuikit::Style before_style = input.selected ? style.add_modifier(tuikit::Modifier::Reversed) : style;
    // At the end of the text there is no character under the cursor, so a space carries the
    // reverse video.
    return {tuikit::Span(std::move(before), before_style),
            tuikit::Span(cursor < n ? cell(cursor) : std::string(" "), style.add_modifier(tuikit::Modifier::Reversed)),
            tuikit::Span(std::move(after), style)};
}

}  // namespace parlox::cli::tui
