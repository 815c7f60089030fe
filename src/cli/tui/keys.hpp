// The interface's key values and the translation of terminal keys into them.
// Screens and widgets compare Key values only; what a terminal key means
// depends on the input mode, which follows what is on screen.
#pragma once

#include <cstdint>
#include <string>

namespace tuikit {
struct KeyEvent;
}

namespace parlox::cli::tui {

// Below 0x110000 a typed character; from there the named keys; 0x110029 no key.
struct Key {
    std::uint32_t code = 0x110029;

    constexpr bool is_char() const { return code < 0x110000; }
    constexpr char32_t ch() const { return static_cast<char32_t>(code); }
    friend constexpr bool operator==(Key, Key) = default;
};

namespace key {
constexpr Key ch(char32_t c) { return Key{static_cast<std::uint32_t>(c)}; }
inline constexpr Key Up{0x110000};
inline constexpr Key Down{0x110001};
inline constexpr Key First{0x110002};
inline constexpr Key Last{0x110003};
inline constexpr Key Left{0x110004};
inline constexpr Key Right{0x110005};
inline constexpr Key ShiftLeft{0x110006};
inline constexpr Key ShiftRight{0x110007};
inline constexpr Key PageUp{0x110008};
inline constexpr Key PageDown{0x110009};
inline constexpr Key NextField{0x11000A};
inline constexpr Key Enter{0x11000B};
inline constexpr Key Space{0x11000C};
inline constexpr Key Esc{0x11000D};
inline constexpr Key Quit{0x11000E};
inline constexpr Key Write{0x11000F};
inline constexpr Key OpenEditor{0x110010};
inline constexpr Key Filter{0x110011};
inline constexpr Key Help{0x110012};
inline constexpr Key ResetValue{0x110013};
inline constexpr Key Add{0x110014};
inline constexpr Key Delete{0x110015};
inline constexpr Key Restart{0x110016};
inline constexpr Key Test{0x110017};
inline constexpr Key Skip{0x110018};
inline constexpr Key Previous{0x110019};
inline constexpr Key HalfPageDown{0x11001A};
inline constexpr Key HalfPageUp{0x11001B};
inline constexpr Key Retry{0x11001C};
inline constexpr Key Copy{0x11001D};
inline constexpr Key Name{0x11001E};
inline constexpr Key Summarize{0x11001F};
inline constexpr Key Clear{0x110020};
inline constexpr Key New{0x110021};
// 0x110022 is no key's: the codes after it keep their numbers.
inline constexpr Key Backspace{0x110023};
inline constexpr Key DeleteForward{0x110024};
inline constexpr Key LineStart{0x110025};
inline constexpr Key LineEnd{0x110026};
inline constexpr Key ClearLine{0x110027};
inline constexpr Key Complete{0x110028};
inline constexpr Key None{0x110029};
}  // namespace key

enum class InputMode : std::uint8_t {
    Normal = 0,
    Typing = 1,
    DialogOpen = 2,
    PickerOpen = 3,
    CaptureOpen = 4,
    ListKeys = 5,
    ProfileListKeys = 6,
};

// Pure; every key that means nothing in the mode gives key::None. The key's
// kind (press, repeat, release) is the loop's business, not looked at here.
Key translate_key(const tuikit::KeyEvent& event, InputMode mode);

// "Up", "ShiftLeft", "None", or the character itself in quotes ('q').
std::string key_name(Key key);

// Where a long view's first shown line goes for `key` (by 1, by half a
// `page` or a whole one, or to an end), held within 0..`most`; `at` for
// keys that do not scroll.
std::size_t scrolled_to(std::size_t at, std::size_t most, std::size_t page, Key key);

}  // namespace parlox::cli::tui
