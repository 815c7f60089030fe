// The one-line editor: setting values, picker queries, filters and names. It
// holds characters rather than bytes, so that the cursor always sits between
// whole characters, and can hide what is typed for secret values.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

struct TextInput {
    std::vector<char32_t> chars;
    std::size_t cursor = 0;  // before chars[cursor]; at the end when equal to the count
    bool masked = false;     // shown as bullets; the characters stay as typed
    // The whole text is selected: the first character typed replaces it, and
    // any other editing key drops the selection before it edits.
    bool selected = false;
};

// A text input holding `text`, the cursor at its end.
TextInput text_input_with(std::string_view text, bool masked = false);
// The same with the text selected (when there is any), for a value that is
// usually typed anew.
TextInput text_input_selecting(std::string_view text);

// Applies one key; whether the key was the input's (every editing key is,
// even when it changes nothing), so the caller can give the others a
// meaning of its own.
bool text_input_key(TextInput& input, Key key);
std::string text_input_value(const TextInput& input);

// Three spans for a line: the visible text before the cursor, the cursor
// cell (a reverse-video block), and the visible text after it, in a window
// of `width` cells (at least 1) that keeps the cursor in view.
std::array<tuikit::Span, 3> draw_text_input(const TextInput& input, const DrawContext& context, std::size_t width);

}  // namespace parlox::cli::tui
