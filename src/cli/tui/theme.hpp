// Colours and glyphs. How much colour the terminal gets and whether its
// background is light are decided once at start from the environment; the
// theme follows the [overlay] settings of the configuration on screen, so the
// interface wears the overlay's palette; every widget asks for its styles by
// role and draws with the glyph set the locale allows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/env_snapshot.hpp"
#include "tuikit/color_query.hpp"
#include "tuikit/style.hpp"
#include "tuikit/text.hpp"
#include "tuikit/widgets.hpp"

namespace parlox::config {
struct OverlayConfig;
}

namespace parlox::cli::tui {

// 0 true colour, 1 the sixteen named colours, 2 none. There is no 256-colour level.
enum class ColorLevel : std::uint8_t { TrueColor = 0, Ansi16 = 1, None = 2 };

// Bit 0: the background is light. Bit 1: whether it is light or dark is
// known (bits 0 and 8 say so too). Bit 8: the terminal's own colours are
// known, the foreground in bits 16-39 and the background in 40-63 (red,
// green, blue from the low bits up). 0 when nothing is known.
using ColorFlags = std::uint64_t;
inline constexpr ColorFlags light_background_flag = 1;
inline constexpr ColorFlags background_known_flag = 1u << 1;
inline constexpr ColorFlags colors_known_flag = 1u << 8;
// `light`: what COLORFGBG said, none when it said nothing; the terminal's
// own answer, when there is one, decides.
ColorFlags color_flags(std::optional<bool> light, const std::optional<tuikit::TerminalColors>& colors);
bool background_known(ColorFlags flags);
tuikit::Rgb flags_foreground(ColorFlags flags);
tuikit::Rgb flags_background(ColorFlags flags);

ColorLevel color_level(const EnvSnapshot& env);
// COLORFGBG's last field: light, dark, or none when undecided.
std::optional<bool> colorfgbg_is_light(const EnvSnapshot& env);
// The terminal on (`in_fd`, `out_fd`), which the caller has in raw mode,
// asked for its colours, except over SSH, where the question would cross
// the network; asked only when the level is not 2. Its answer is awaited
// while it comes at once, at most until `deadline`. In a tmux pane (TMUX
// set) the terminal tmux runs in is asked too and answers after tmux: the
// question then stays open, and the caller adds what the terminal sends
// next to answers() until settle() gives the flags.
class ColorQuestion {
public:
    ColorQuestion(const EnvSnapshot& env, int in_fd, int out_fd, std::chrono::steady_clock::time_point deadline);
    // What the answers so far say.
    ColorFlags flags() const { return flags_; }
    bool open() const { return open_; }
    std::string& answers() { return answers_; }
    // The flags once the answers settle the question or it is `over`; the
    // question is closed then.
    std::optional<ColorFlags> settle(bool over);

private:
    std::optional<bool> light_;
    bool through_tmux_ = false;
    bool open_ = false;
    std::string answers_;
    ColorFlags flags_ = 0;
};

// The one-byte style kind of every styled text: 0 plain, 1 dim, 2 faint,
// 3 accent, 4 success, 5 warning, 6 error, 7 a colour carried in the kind's
// three further bytes (red in bits 8-15, green 16-23, blue 24-31).
enum class Role : std::uint8_t { Plain = 0, Dim = 1, Faint = 2, Accent = 3, Success = 4, Warning = 5, Error = 6, Color = 7 };

struct StyleKind {
    std::uint32_t value = 0;

    constexpr StyleKind() = default;
    constexpr StyleKind(Role role) : value(static_cast<std::uint8_t>(role)) {}
    static constexpr StyleKind color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        StyleKind k(Role::Color);
        k.value |= std::uint32_t{r} << 8 | std::uint32_t{g} << 16 | std::uint32_t{b} << 24;
        return k;
    }
    constexpr Role role() const { return static_cast<Role>(value & 0xFF); }
    constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(value >> 8); }
    constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(value >> 16); }
    constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(value >> 24); }
    friend constexpr bool operator==(StyleKind, StyleKind) = default;
};

struct Theme {
    tuikit::Style accent;   // role 3
    tuikit::Style success;  // role 4
    tuikit::Style dim;      // role 1
    tuikit::Style faint;    // role 2
    tuikit::Style warning;  // role 5
    tuikit::Style error;    // role 6
    ColorLevel level = ColorLevel::Ansi16;
    bool colored = true;    // false only at level 2
    friend bool operator==(const Theme&, const Theme&) = default;
};

Theme theme_from_env(const config::OverlayConfig& overlay, ColorLevel level, ColorFlags flags);
// Appends the theme as bytes that are equal exactly when the themes are.
void append_theme_bytes(std::string& out, const Theme& theme);
tuikit::Style theme_style(const Theme& theme, StyleKind kind);
// A foreground for an RGB colour at the theme's level: itself, the nearest
// named colour, or no colour at all.
tuikit::Style nearest_ansi16(const Theme& theme, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The named colour at the smallest squared distance; ties go to the earlier one.
tuikit::Named nearest_named(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// An accent darkened for a light background (hue and saturation kept).
tuikit::Rgb adjust_for_light_background(tuikit::Rgb color);

tuikit::Span styled_span(const Theme& theme, std::string text, StyleKind kind);
std::vector<tuikit::Span> styled_spans(const Theme& theme, const std::vector<std::string>& texts, StyleKind kind);

struct GlyphSet {
    tuikit::BorderSet border;        // rounded
    tuikit::BorderSet thick_border;  // heavy
    std::string_view selection_bar;
    std::string_view bar_low;
    std::string_view bar_mid;
    std::string_view bar_high;
    std::string_view dot_on;
    std::string_view dot_off;
    std::string_view arrow_left;
    std::string_view arrow_right;
    std::string_view separator;
    std::string_view ellipsis;
    std::string_view bullet;
    std::string_view warning;
    std::string_view chevron;
    std::string_view mark;
    std::string_view progress_full;
    std::string_view progress_empty;
    std::string_view block;
    std::string_view arrow_up;
    std::string_view arrow_down;
    std::string_view meter_fill;
    std::string_view meter_dashed;
    std::string_view meter_line;
    std::array<std::string_view, 4> spinner;
    std::string_view arrow;
    bool ascii = false;
};

const GlyphSet& unicode_glyphs();
const GlyphSet& ascii_glyphs();
// The Unicode set when the locale (LC_ALL, LC_CTYPE, LANG: the first set and
// not empty) names UTF-8, else the ASCII set.
const GlyphSet& glyph_set(const EnvSnapshot& env);

}  // namespace parlox::cli::tui
