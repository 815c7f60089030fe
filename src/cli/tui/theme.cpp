/*
 * Settles how much colour a terminal gets, what is known of its background, and which styles and
 * glyphs follow from that. The ColorLevel comes from the environment, while a ColorQuestion packs
 * what COLORFGBG and the terminal's own answers say into one ColorFlags word, at once or after
 * later calls to settle(). theme_from_env combines both with the overlay settings into a Theme,
 * and the styling functions then map a StyleKind to one of its styles. The glyph set is chosen
 * apart from the colours, from the locale variables.
 */
#include "cli/tui/theme.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/choices.hpp"
#include "config/overlay_palette.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Color;
using tuikit::Modifier;
using tuikit::Named;
using tuikit::Rgb;
using tuikit::Style;

struct Ansi16 {
    Named name;
    Rgb rgb;
};

// The order has to follow Named's numeric values, because readable_on_any uses a colour's name as
// an index here. It also settles ties in nearest_named, which keeps the first entry of equal
// distance.
constexpr std::array<Ansi16, 16> ansi16{{
    {Named::Black, {0, 0, 0}},         {Named::Red, {205, 0, 0}},         {Named::Green, {0, 205, 0}},
    {Named::Yellow, {205, 205, 0}},    {Named::Blue, {0, 0, 238}},        {Named::Magenta, {205, 0, 205}},
    {Named::Cyan, {0, 205, 205}},      {Named::Gray, {229, 229, 229}},    {Named::DarkGray, {127, 127, 127}},
    {Named::LightRed, {255, 0, 0}},    {Named::LightGreen, {0, 255, 0}},  {Named::LightYellow, {255, 255, 0}},
    {Named::LightBlue, {92, 92, 255}}, {Named::LightMagenta, {255, 0, 255}}, {Named::LightCyan, {0, 255, 255}},
    {Named::White, {255, 255, 255}},
}};

Style fg(Named n) { return Style{}.with_fg(Color::named(n)); }
Style fg(Rgb c) { return Style{}.with_fg(Color::rgb(c.r, c.g, c.b)); }
Style modifier(Modifier m) { return Style{}.add_modifier(m); }

// Rounds and clamps before the cast, since converting a double outside the target's range is
// undefined: 0.42 becomes 107.1 and then 107.
std::uint8_t to_channel(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::round(v * 255.0), 0.0, 255.0));
}

Rgb mix(Rgb a, double wa, Rgb b, double wb) {
    const auto channel = [&](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::clamp(std::round(wa * x + wb * y), 0.0, 255.0));
    };
    return Rgb{channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

std::optional<Rgb> custom_color(const config::OverlayConfig& overlay, bool recording) {
    if (!overlay.colors) return std::nullopt;
    const auto& entry = recording ? overlay.colors->recording : overlay.colors->speaking;
    if (!entry) return std::nullopt;
    const auto c = config::parse_overlay_colors(*entry);
    if (!c) return std::nullopt;
    return Rgb{c->r, c->g, c->b};
}

// The overlay's palette for a theme name; a name it does not know is ember's
// without the overlay's warning, since the theme is built for every frame.
config::Palette palette_of(const config::OverlayConfig& overlay) {
    const std::string& name = overlay.theme;
    if (name == "ember" || name == "carbon" || name == "cyan" || name == "custom") {
        return config::palette_for_theme(overlay);
    }
    return config::ember_palette();
}

// Not to be told from a white or from a black background: a contrast under
// 1.5 to 1 with either (White, Gray, the light green, yellow and cyan, and
// Black among the named colours; carbon's near-white accent).
bool lost_on_white_or_black(Rgb c) {
    // The two tests trip at a luminance above 0.65 and below 0.025. Named Yellow, near 0.57,
    // passes both and keeps its colour; White, at 1, fails the first.
    const double l = tuikit::relative_luminance(c);
    return 1.05 / (l + 0.05) < 1.5 || (l + 0.05) / 0.05 < 1.5;
}

// With the background unknown, a foreground that one of the two usual
// backgrounds would hide is drawn in the terminal's own colour in bold:
// readable on both (carbon's accent at sixteen colours is White
// on a dark background and Black on a light one, so unknown it is the
// default colour in bold). Known backgrounds keep the theme's colours.
Style readable_on_any(Style style) {
    if (!style.fg) return style;
    const Color& c = *style.fg;
    // Stays empty for a colour kind that is neither named nor RGB, and such a style is returned
    // unchanged.
    std::optional<Rgb> rgb;
    if (c.kind == Color::Kind::Named) rgb = ansi16[static_cast<std::size_t>(c.name())].rgb;
    if (c.kind == Color::Kind::Rgb) rgb = Rgb{c.r, c.g, c.b};
    if (rgb && lost_on_white_or_black(*rgb)) {
        style.fg.reset();
        style = style.add_modifier(Modifier::Bold);
    }
    return style;
}

// One channel of the usual HSL to RGB conversion, with hue measured in turns from 0 to 1. The
// caller shifts the hue by a third at most, so one wrap in either direction brings t back into
// range.
double hue_to_channel(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

}  // namespace

// The terminal's answer replaces `light` altogether: with `colors` present, what COLORFGBG said is
// not looked at. Without either the word is 0, which theme_from_env reads as an unknown
// background.
ColorFlags color_flags(std::optional<bool> light, const std::optional<tuikit::TerminalColors>& colors) {
    if (!colors) {
        if (!light) return 0;
        return background_known_flag | (*light ? light_background_flag : 0);
    }
    ColorFlags f = colors_known_flag | background_known_flag;
    if (colors->light_background) f |= light_background_flag;
    const auto put = [&](Rgb c, unsigned shift) {
        // Each channel is widened to 64 bits before the shift; as a plain int it could not be
        // moved to bits 32 and up. With shift 40, blue lands in bits 56 to 63, the top of the
        // word.
        f |= ColorFlags{c.r} << shift | ColorFlags{c.g} << (shift + 8) | ColorFlags{c.b} << (shift + 16);
    };
    put(colors->foreground, 16);
    put(colors->background, 40);
    return f;
}

bool background_known(ColorFlags f) {
    return (f & (light_background_flag | background_known_flag | colors_known_flag)) != 0;
}

// The casts keep the low eight bits of each shifted word. Without colors_known_flag the bits are 0
// and read as black, so test that flag first.
tuikit::Rgb flags_foreground(ColorFlags f) {
    return Rgb{static_cast<std::uint8_t>(f >> 16), static_cast<std::uint8_t>(f >> 24), static_cast<std::uint8_t>(f >> 32)};
}

tuikit::Rgb flags_background(ColorFlags f) {
    return Rgb{static_cast<std::uint8_t>(f >> 40), static_cast<std::uint8_t>(f >> 48), static_cast<std::uint8_t>(f >> 56)};
}

ColorLevel color_level(const EnvSnapshot& env) {
    if (env.empty()) return ColorLevel::Ansi16;
    // NO_COLOR is tested ahead of COLORTERM, so it wins when both are set; an empty NO_COLOR does
    // not count.
    if (env_non_empty(env, "NO_COLOR")) return ColorLevel::None;
    if (const std::string* colorterm = env_value(env, "COLORTERM")) {
        return *colorterm == "24bit" || *colorterm == "truecolor" ? ColorLevel::TrueColor : ColorLevel::Ansi16;
    }
    return ColorLevel::Ansi16;
}

// "0;15" yields the field 15 and so light, "15;0" yields 0 and so dark. A field that is empty, is
// not a number or exceeds 255 leaves the matter undecided.
std::optional<bool> colorfgbg_is_light(const EnvSnapshot& env) {
    const std::string* value = env_value(env, "COLORFGBG");
    if (!value || value->empty()) return std::nullopt;
    std::string_view field = *value;
    if (const std::size_t semi = field.rfind(';'); semi != std::string_view::npos) field.remove_prefix(semi + 1);
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    unsigned n = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so n never grows past 2559 and a long run of digits cannot
        // overflow it.
        if (n > 255) return std::nullopt;
    }
    return n == 7 || (n >= 9 && n <= 15);
}

ColorQuestion::ColorQuestion(const EnvSnapshot& env, int in_fd, int out_fd,
                             std::chrono::steady_clock::time_point deadline)
    : light_(colorfgbg_is_light(env)), through_tmux_(env_non_empty(env, "TMUX")) {
    // Set before anything is asked, so that the early return for SSH leaves the flags COLORFGBG
    // allows and a closed question.
    flags_ = color_flags(light_, std::nullopt);
    if (env_non_empty(env, "SSH_TTY") || env_non_empty(env, "SSH_CONNECTION")) return;
    tuikit::ColorAnswers asked = tuikit::ask_terminal_colors(in_fd, out_fd, deadline, through_tmux_);
    answers_ = std::move(asked.answers);
    open_ = !asked.settled && std::chrono::steady_clock::now() < deadline;
    flags_ = color_flags(light_, tuikit::parse_color_answers(answers_));
}

// Empty means keep waiting: the question is open, not over, under the size limit and not settled.
// Any other state closes it, and later calls return the same flags again.
std::optional<ColorFlags> ColorQuestion::settle(bool over) {
    if (open_ && !over && answers_.size() < tuikit::color_answers_limit &&
        !tuikit::color_answers_settled(answers_, through_tmux_)) {
        return std::nullopt;
    }
    // Parsed again because the caller may have added to answers_ since the constructor ran; a
    // closed question skips this and keeps its flags.
    if (open_) flags_ = color_flags(light_, tuikit::parse_color_answers(answers_));
    open_ = false;
    return flags_;
}

// For 240, 180, 40 the squared distance to Yellow is 1225 + 625 + 1600 = 3450 and to LightYellow
// 7450, so Yellow is returned. The largest possible distance, 195075, fits any long.
tuikit::Named nearest_named(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Named best = Named::Black;
    long best_distance = std::numeric_limits<long>::max();
    for (const Ansi16& entry : ansi16) {
        const long dr = long{r} - entry.rgb.r;
        const long dg = long{g} - entry.rgb.g;
        const long db = long{b} - entry.rgb.b;
        const long d = dr * dr + dg * dg + db * db;
        if (d < best_distance) {
            best_distance = d;
            best = entry.name;
        }
    }
    return best;
}

// Goes to HSL, changes the lightness alone and comes back. For 255, 128, 0 lightness falls from
// 0.5 to 0.42, q is 0.84 and p is 0, giving 214, 108, 0.
tuikit::Rgb adjust_for_light_background(tuikit::Rgb color) {
    const double r = color.r / 255.0;
    const double g = color.g / 255.0;
    const double b = color.b / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    double lightness = (max + min) / 2;
    const double chroma = max - min;
    double hue = 0;
    double saturation = 0;
    if (chroma > 0) {
        // Neither divisor can be 0 here: max + min is 0 only for black and 2 only for white, and
        // both have no chroma.
        saturation = lightness > 0.5 ? chroma / (2 - max - min) : chroma / (max + min);
        if (max == r) {
            hue = (g - b) / chroma + (g < b ? 6 : 0);
        } else if (max == g) {
            hue = (b - r) / chroma + 2;
        } else {
            hue = (r - g) / chroma + 4;
        }
        hue /= 6;
    }
    // Strong colours only darken; greys and pale colours turn over.
    lightness = chroma >= 0.25 ? std::min(lightness, 0.42) : 1 - lightness;
    if (saturation == 0) return Rgb{to_channel(lightness), to_channel(lightness), to_channel(lightness)};
    const double q = lightness < 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
    const double p = 2 * lightness - q;
    return Rgb{to_channel(hue_to_channel(p, q, hue + 1.0 / 3)), to_channel(hue_to_channel(p, q, hue)),
               to_channel(hue_to_channel(p, q, hue - 1.0 / 3))};
}

// The level picks the branch; the flags matter only where colour is drawn. Warning and error are
// the same in both coloured levels and are replaced when there is no colour.
Theme theme_from_env(const config::OverlayConfig& overlay, ColorLevel level, ColorFlags flags) {
    Theme t;
    t.level = level;
    t.warning = fg(Named::Yellow);
    t.error = fg(Named::Red);
    const bool light = (flags & light_background_flag) != 0;
    switch (level) {
    // Without colour, emphasis has to come from bold and dim, so success and warning look like
    // plain text and accent like error.
    case ColorLevel::None:
        t.colored = false;
        t.accent = modifier(Modifier::Bold);
        t.success = Style{};
        t.dim = modifier(Modifier::Dim);
        t.faint = modifier(Modifier::Dim);
        t.warning = Style{};
        t.error = modifier(Modifier::Bold);
        return t;
    case ColorLevel::Ansi16: {
        const std::string& name = overlay.theme;
        if (name == "cyan") {
            t.accent = fg(Named::Cyan);
            t.success = fg(Named::Green);
        } else if (name == "carbon") {
            t.accent = fg(light ? Named::Black : Named::White).add_modifier(Modifier::Bold);
            t.success = fg(Named::Cyan);
        } else if (name == "custom") {
            const auto recording = custom_color(overlay, true);
            const auto speaking = custom_color(overlay, false);
            t.accent = fg(recording ? nearest_named(recording->r, recording->g, recording->b) : Named::Yellow);
            t.success = fg(speaking ? nearest_named(speaking->r, speaking->g, speaking->b) : Named::Green);
        } else {
            t.accent = fg(Named::Yellow);
            t.success = fg(Named::Green);
        }
        // Runs after the theme's choice so it can overrule it: carbon's White accent becomes bold
        // default text, while Cyan and Green stay.
        if (!background_known(flags)) {
            t.accent = readable_on_any(t.accent);
            t.success = readable_on_any(t.success);
        }
        t.dim = modifier(Modifier::Dim);
        t.faint = fg(Named::DarkGray);
        return t;
    }
    case ColorLevel::TrueColor: {
        const config::Palette palette = palette_of(overlay);
        Rgb accent{palette.recording.r, palette.recording.g, palette.recording.b};
        Rgb success{palette.speaking.r, palette.speaking.g, palette.speaking.b};
        // A light background implies a known one, so a colour is either darkened here or checked
        // by readable_on_any below, not both.
        if (light) {
            accent = adjust_for_light_background(accent);
            success = adjust_for_light_background(success);
        }
        t.accent = fg(accent);
        t.success = fg(success);
        if (!background_known(flags)) {
            t.accent = readable_on_any(t.accent);
            t.success = readable_on_any(t.success);
        }
        if (flags & colors_known_flag) {
            const Rgb f = flags_foreground(flags);
            const Rgb b = flags_background(flags);
            // Blended from the terminal's real colours, so both shades lie between its text and
            // its background. With 229 on 0 a channel gets 142 for dim and 78 for faint.
            t.dim = fg(mix(f, 0.62, b, 0.38));
            t.faint = fg(mix(f, 0.34, b, 0.66));
        } else {
            t.dim = modifier(Modifier::Dim);
            t.faint = fg(Named::DarkGray);
        }
        return t;
    }
    }
    return t;
}

tuikit::Style nearest_ansi16(const Theme& theme, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    switch (theme.level) {
    case ColorLevel::TrueColor: return fg(Rgb{r, g, b});
    case ColorLevel::Ansi16: return fg(nearest_named(r, g, b));
    case ColorLevel::None: return Style{};
    }
    return Style{};
}

void append_theme_bytes(std::string& out, const Theme& theme) {
    const auto color = [&](const std::optional<tuikit::Color>& c) {
        // An unset colour is one 0 byte, a set one is a 1 and four more, so the first byte tells
        // the length and neighbouring fields cannot be mistaken for each other.
        if (!c) return out.push_back('\0');
        out.append({'\1', static_cast<char>(c->kind), static_cast<char>(c->r), static_cast<char>(c->g),
                    static_cast<char>(c->b)});
    };
    for (const tuikit::Style* style : {&theme.accent, &theme.success, &theme.dim, &theme.faint, &theme.warning,
                                       &theme.error}) {
        color(style->fg);
        color(style->bg);
        out.append({static_cast<char>(style->add), static_cast<char>(style->sub)});
    }
    out.append({static_cast<char>(theme.level), static_cast<char>(theme.colored)});
}

tuikit::Style theme_style(const Theme& theme, StyleKind kind) {
    switch (kind.role()) {
    case Role::Plain: return Style{};
    case Role::Dim: return theme.dim;
    case Role::Faint: return theme.faint;
    case Role::Accent: return theme.accent;
    case Role::Success: return theme.success;
    case Role::Warning: return theme.warning;
    case Role::Error: return theme.error;
    case Role::Color: return nearest_ansi16(theme, kind.red(), kind.green(), kind.blue());
    }
    return Style{};  // a kind byte past 7 is plain
}

tuikit::Span styled_span(const Theme& theme, std::string text, StyleKind kind) {
    return tuikit::Span(std::move(text), theme_style(theme, kind));
}

std::vector<tuikit::Span> styled_spans(const Theme& theme, const std::vector<std::string>& texts, StyleKind kind) {
    std::vector<tuikit::Span> spans;
    spans.reserve(texts.size());
    for (const std::string& text : texts) spans.push_back(styled_span(theme, text, kind));
    return spans;
}

const GlyphSet& unicode_glyphs() {
    // Designated initialisers have to follow the order GlyphSet declares its members in. Being
    // static, the set outlives the call and callers may keep the reference.
    static constexpr GlyphSet set{
        .border = {"╭", "╮", "╰", "╯", "│", "│", "─", "─"},
        .thick_border = {"┏", "┓", "┗", "┛", "┃", "┃", "━", "━"},
        .selection_bar = "▌",
        .bar_low = "▁",
        .bar_mid = "▃",
        .bar_high = "▅",
        .dot_on = "●",
        .dot_off = "○",
        .arrow_left = "◂",
        .arrow_right = "▸",
        .separator = "·",
        .ellipsis = "…",
        .bullet = "•",
        .warning = "!",
        .chevron = "›",
        .mark = "●",
        .progress_full = "▰",
        .progress_empty = "▱",
        .block = "█",
        .arrow_up = "↑",
        .arrow_down = "↓",
        .meter_fill = "█",
        .meter_dashed = "┊",
        .meter_line = "┃",
        .spinner = {"⠋", "⠙", "⠹", "⠸"},
        .arrow = "→",
        .ascii = false,
    };
    return set;
}

const GlyphSet& ascii_glyphs() {
    static constexpr GlyphSet set{
        .border = {"+", "+", "+", "+", "|", "|", "-", "-"},
        .thick_border = {"+", "+", "+", "+", "|", "|", "=", "="},
        .selection_bar = ">",
        .bar_low = ".",
        .bar_mid = ":",
        .bar_high = "|",
        .dot_on = "*",
        .dot_off = "o",
        .arrow_left = "<",
        .arrow_right = ">",
        .separator = "|",
        .ellipsis = "~",
        .bullet = "*",
        .warning = "!",
        .chevron = ">",
        .mark = "*",
        .progress_full = "#",
        .progress_empty = "-",
        .block = "#",
        .arrow_up = "^",
        .arrow_down = "v",
        .meter_fill = "#",
        .meter_dashed = ":",
        .meter_line = "|",
        .spinner = {"|", "/", "-", "\\"},
        .arrow = ">",
        .ascii = true,
    };
    return set;
}

const GlyphSet& glyph_set(const EnvSnapshot& env) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        // The first variable that is not empty decides alone: with LC_ALL=C the result is ASCII
        // even if LANG names UTF-8.
        if (!env_non_empty(env, name)) continue;
        std::string value = *env_value(env, name);
        for (char& c : value) {
            // Lower-cases ASCII letters by hand, independent of the C locale, so "en_US.UTF-8" and
            // "en_US.utf8" both match below.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const bool utf8 = value.find("utf8") != std::string::npos || value.find("utf-8") != std::string::npos;
        return utf8 ? unicode_glyphs() : ascii_glyphs();
    }
    return ascii_glyphs();
}

}  // namespace parlox::cli::tui
