/*
 * Turns a terminal key event and the input mode into one Key, with no state kept between calls.
 * translate_key asks in a fixed order: Ctrl combinations go to with_ctrl alone, then everywhere
 * answers for Enter, Esc, the arrows and paging, and what is left goes to by_mode, which looks
 * characters up in a table or passes them on as typed. key_name turns a Key into text through an
 * array ordered by key code. scrolled_to applies the scrolling keys to a view's position.
 */
#include "cli/tui/keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "tuikit/event.hpp"
#include "unitext/utf8.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::KeyCode;

// One row of a mode's table. Characters are compared with their case, so U'g' and U'G' are
// separate rows with separate keys.
struct CharKey {
    char32_t c;
    Key key;
};

// Looks `c` up in a mode's table of characters.
template <std::size_t N>
Key from_table(const std::array<CharKey, N>& table, char32_t c) {
    // The first match wins, so a second row for the same character would never be reached.
    for (const CharKey& entry : table) {
        if (entry.c == c) return entry.key;
    }
    return key::None;
}

// The size is written out and must grow with the rows: one row too many does not compile.
constexpr std::array<CharKey, 20> normal_chars{{
    {U' ', key::Space},      {U'/', key::Filter},     {U'?', key::Help},  {U'g', key::First},
    {U'G', key::Last},       {U'h', key::Left},       {U'j', key::Down},  {U'k', key::Up},
    {U'l', key::Right},      {U'H', key::ShiftLeft},  {U'L', key::ShiftRight}, {U'a', key::Add},
    {U'd', key::Delete},     {U'e', key::OpenEditor}, {U'q', key::Quit},  {U'r', key::Restart},
    {U's', key::Skip},       {U't', key::Test},       {U'w', key::Write},  {U'x', key::ResetValue},
}};

// U't' comes out as the typed character, not as key::Test, so a comparison with key::Test does not
// match here.
constexpr std::array<CharKey, 8> capture_chars{{
    {U' ', key::Space}, {U'?', key::Help},       {U'h', key::Left}, {U'j', key::Down}, {U'k', key::Up},
    {U'l', key::Right}, {U'x', key::ResetValue}, {U't', key::ch(U't')},
}};

// Letters differ from normal_chars: U'r' is Retry here and Restart there.
constexpr std::array<CharKey, 13> list_chars{{
    {U'/', key::Filter}, {U'?', key::Help}, {U'g', key::First}, {U'G', key::Last},  {U'j', key::Down},
    {U'k', key::Up},     {U'c', key::Copy}, {U'C', key::Clear}, {U'd', key::Delete}, {U'n', key::Name},
    {U'q', key::Quit},   {U'r', key::Retry}, {U'S', key::Summarize},
}};

// U'n' is New here but Name in list_chars, and U'l' has a key while U'h' has none.
constexpr std::array<CharKey, 10> profile_list_chars{{
    {U'?', key::Help}, {U'g', key::First},      {U'G', key::Last}, {U'j', key::Down}, {U'k', key::Up},
    {U'l', key::Right}, {U'd', key::Delete}, {U'e', key::OpenEditor}, {U'n', key::New}, {U'q', key::Quit},
}};

// The answer is final: translate_key asks nobody else once Ctrl is held, so Ctrl+Enter and
// Ctrl+Left give None.
Key with_ctrl(const tuikit::KeyEvent& event, InputMode mode) {
    if (event.code != KeyCode::Char) return key::None;
    // Compared as delivered: Ctrl with a capital C is no key.
    switch (event.ch) {
    case U'c': return key::Quit;
    // Browsing too: the wizard's review scrolls by half pages.
    case U'd': return mode == InputMode::ListKeys || mode == InputMode::Normal ? key::HalfPageDown : key::None;
    // Plain letters are typed text in a picker, so moving by letter needs Ctrl.
    case U'n': return mode == InputMode::PickerOpen ? key::Down : key::None;
    case U'p': return mode == InputMode::PickerOpen ? key::Up : key::None;
    case U'u':
        if (mode == InputMode::Typing || mode == InputMode::PickerOpen) return key::ClearLine;
        return mode == InputMode::ListKeys || mode == InputMode::Normal ? key::HalfPageUp : key::None;
    default: return key::None;
    }
}

// The keys that mean the same in every mode.
std::optional<Key> everywhere(const tuikit::KeyEvent& event, InputMode mode) {
    // The modes in which PageUp and PageDown mean something.
    const bool pages = mode == InputMode::Normal || mode == InputMode::PickerOpen || mode == InputMode::ListKeys ||
                       mode == InputMode::ProfileListKeys;
    switch (event.code) {
    case KeyCode::Enter: return key::Enter;
    case KeyCode::Left:
        return mode == InputMode::Normal && event.modifiers.shift ? key::ShiftLeft : key::Left;
    case KeyCode::Right:
        return mode == InputMode::Normal && event.modifiers.shift ? key::ShiftRight : key::Right;
    case KeyCode::Up: return key::Up;
    case KeyCode::Down: return key::Down;
    case KeyCode::Esc: return key::Esc;
    // None is an answer here and ends the search; only std::nullopt passes the event on to
    // by_mode.
    case KeyCode::PageUp: return pages ? key::PageUp : key::None;
    case KeyCode::PageDown: return pages ? key::PageDown : key::None;
    default: return std::nullopt;
    }
}

Key by_mode(const tuikit::KeyEvent& event, InputMode mode) {
    const bool is_char = event.code == KeyCode::Char;
    const char32_t c = event.ch;
    const bool alt = event.modifiers.alt;
    switch (mode) {
    case InputMode::Normal:
        switch (event.code) {
        case KeyCode::Backspace: return key::Previous;
        case KeyCode::Home: return key::First;
        case KeyCode::End: return key::Last;
        case KeyCode::Tab:
        case KeyCode::BackTab: return key::NextField;
        // With or without Alt or Shift: Alt+q is Quit.
        case KeyCode::Char: return from_table(normal_chars, c);
        default: return key::None;
        }
    case InputMode::Typing:
        switch (event.code) {
        case KeyCode::Backspace: return key::Backspace;
        case KeyCode::Delete: return key::DeleteForward;
        case KeyCode::Home: return key::LineStart;
        case KeyCode::End: return key::LineEnd;
        case KeyCode::Tab: return key::Complete;
        // A character with Alt is dropped, so Alt+x does not type an x.
        case KeyCode::Char: return alt ? key::None : key::ch(c);
        default: return key::None;
        }
    case InputMode::DialogOpen:
        if (!is_char) return key::None;
        // A to Z are folded so that a dialog can compare small letters only: U'Y' is 0x59 - 0x41 +
        // 0x61 = 0x79, U'y'. Other characters pass unchanged.
        return c >= U'A' && c <= U'Z' ? key::ch(c - U'A' + U'a') : key::ch(c);
    case InputMode::PickerOpen:
        switch (event.code) {
        case KeyCode::Backspace: return key::Backspace;
        case KeyCode::Home: return key::First;
        case KeyCode::End: return key::Last;
        case KeyCode::Tab: return key::Complete;
        case KeyCode::Char:
            // Tested before Alt, so "?" means Help with or without it and cannot be typed into a
            // picker.
            if (c == U'?') return key::Help;
            return alt ? key::None : key::ch(c);
        default: return key::None;
        }
    case InputMode::CaptureOpen:
        switch (event.code) {
        case KeyCode::Tab: return key::Down;
        case KeyCode::BackTab: return key::Up;
        case KeyCode::Char: return from_table(capture_chars, c);
        default: return key::None;
        }
    case InputMode::ListKeys:
        switch (event.code) {
        case KeyCode::Home: return key::First;
        case KeyCode::End: return key::Last;
        case KeyCode::Char: return from_table(list_chars, c);
        default: return key::None;
        }
    case InputMode::ProfileListKeys:
        switch (event.code) {
        case KeyCode::Home: return key::First;
        case KeyCode::End: return key::Last;
        case KeyCode::Char: return from_table(profile_list_chars, c);
        default: return key::None;
        }
    }
    // Every case above returns, so only a value outside the enumerators gets here.
    return key::None;
}

// Indexed by code - 0x110000, so the order must follow the codes in keys.hpp. "(unused)" holds
// index 34 for 0x110022; without it Backspace, 0x110023, would not be at 35.
constexpr std::array<std::string_view, 42> names{
    "Up",        "Down",         "First",      "Last",       "Left",      "Right",         "ShiftLeft",
    "ShiftRight", "PageUp",      "PageDown",   "NextField",  "Enter",     "Space",         "Esc",
    "Quit",      "Write",        "OpenEditor", "Filter",     "Help",      "ResetValue",    "Add",
    "Delete",    "Restart",      "Test",       "Skip",       "Previous",  "HalfPageDown",  "HalfPageUp",
    "Retry",     "Copy",         "Name",       "Summarize",  "Clear",     "New",           "(unused)",
    "Backspace", "DeleteForward", "LineStart", "LineEnd",    "ClearLine", "Complete",      "None",
};

}  // namespace

Key translate_key(const tuikit::KeyEvent& event, InputMode mode) {
    if (event.modifiers.ctrl) return with_ctrl(event, mode);
    if (const auto k = everywhere(event, mode)) return *k;
    return by_mode(event, mode);
}

std::string key_name(Key k) {
    if (k.is_char()) {
        std::string out = "'";
        unitext::append_utf8(out, k.ch());
        return out + "'";
    }
    // Characters have returned above, so this cannot wrap. Code 0x11002A gives 42, one past the
    // table, and reads "Key(1114154)".
    const std::uint32_t n = k.code - 0x110000;
    return n < names.size() ? std::string(names[n]) : "Key(" + std::to_string(k.code) + ")";
}

std::size_t scrolled_to(std::size_t at, std::size_t most, std::size_t page, Key key) {
    // A page of 0 counts as one line, and half a page is at least one, so a paging key still moves
    // a tiny view.
    page = std::max<std::size_t>(page, 1);
    const std::size_t half = std::max<std::size_t>(page / 2, 1);
    // Clamped before any step: `down` subtracts s from `most`, which would wrap if s were larger.
    std::size_t s = std::min(at, most);
    const auto up = [&](std::size_t by) { s = s > by ? s - by : 0; };
    // Compares the room left instead of adding first, so the sum cannot overflow: from 95 with
    // most 100 and page 10, 5 < 10 gives 100.
    const auto down = [&](std::size_t by) { s = most - s < by ? most : s + by; };
    if (key == key::Up) up(1);
    else if (key == key::Down) down(1);
    else if (key == key::First) s = 0;
    else if (key == key::Last) s = most;
    else if (key == key::PageUp) up(page);
    else if (key == key::PageDown) down(page);
    else if (key == key::HalfPageUp) up(half);
    else if (key == key::HalfPageDown) down(half);
    return s;
}

}  // namespace parlox::cli::tui
