// Colours, text modifiers and styles. A style is a patch: the colours it sets
// and the modifiers it adds or removes are laid over what a cell already has.
#pragma once

#include <cstdint>
#include <optional>

namespace tuikit {

// The terminal's sixteen named colours, in SGR order (30-37, then 90-97).
enum class Named : std::uint8_t {
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
};

struct Color {
    enum class Kind : std::uint8_t { Default, Named, Rgb };
    Kind kind = Kind::Default;
    std::uint8_t r = 0;  // the Named value for a named colour
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static constexpr Color reset() { return Color{}; }
    static constexpr Color named(Named n) { return Color{Kind::Named, static_cast<std::uint8_t>(n), 0, 0}; }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return Color{Kind::Rgb, red, green, blue};
    }
    constexpr bool is_default() const { return kind == Kind::Default; }
    constexpr Named name() const { return static_cast<Named>(r); }

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Bit set of text modifiers.
enum class Modifier : std::uint8_t {
    None = 0,
    Bold = 1,
    Dim = 2,
    Reversed = 4,
};
constexpr Modifier operator|(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifier operator~(Modifier a) {
    return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x07);
}
constexpr bool has(Modifier set, Modifier m) { return (set & m) != Modifier::None; }

struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    Modifier add = Modifier::None;
    Modifier sub = Modifier::None;

    static constexpr Style plain() { return Style{}; }
    constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Color c) const {
        Style s = *this;
        s.bg = c;
        return s;
    }
    // Adds `m` (and stops removing it).
    constexpr Style add_modifier(Modifier m) const {
        Style s = *this;
        s.add = s.add | m;
        s.sub = s.sub & ~m;
        return s;
    }
    // Removes `m` (and stops adding it).
    constexpr Style remove_modifier(Modifier m) const {
        Style s = *this;
        s.sub = s.sub | m;
        s.add = s.add & ~m;
        return s;
    }
    // `other` laid over this one.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.fg) s.fg = other.fg;
        if (other.bg) s.bg = other.bg;
        s.add = (s.add & ~other.sub) | other.add;
        s.sub = (s.sub & ~other.add) | other.sub;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace tuikit
