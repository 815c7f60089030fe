// What the terminal tells the program: keys, pasted text, mouse, focus and
// size changes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tuikit {

enum class KeyCode : std::uint8_t {
    Char,  // `ch` holds the character
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    Function,  // `function` holds its number, 1 for F1
    Esc,
};

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    std::uint8_t function = 0;
    KeyModifiers modifiers;
    KeyKind kind = KeyKind::Press;
    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct PasteEvent {
    std::string text;
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

enum class MouseKind : std::uint8_t { Press, Release, Drag, Move, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
    MouseKind kind = MouseKind::Press;
    MouseButton button = MouseButton::None;
    std::uint16_t column = 0;  // from 0
    std::uint16_t row = 0;     // from 0
    KeyModifiers modifiers;
    friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct FocusEvent {
    bool gained = false;
    friend constexpr bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, PasteEvent, MouseEvent, FocusEvent, ResizeEvent>;

// A short readable form for probes and test messages: "Ctrl+c", "Shift+Left",
// "F5", "Paste(12 bytes)", "Resize(80x24)".
std::string describe(const Event& event);
std::string describe(const KeyEvent& key);

}  // namespace tuikit
