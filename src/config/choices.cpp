/*
 * Converts the configuration's free-text choices to enum values and back, and overlay colours to
 * RGBA bytes. The enum parsers share one normalising step and answer nullopt for unknown text,
 * which leaves the fallback to the caller; vad_kind applies its own. The spellings returned by the
 * name functions are ones the parsers accept, so a value survives a round trip, though
 * "top-middle" comes back as "top-center".
 */
#include "config/choices.hpp"

#include <string>

#include "config/types.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// Trim Unicode white space, then lower-case ASCII letters only.
std::string normalised(std::string_view text) {
    // Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass unchanged
    // whatever the locale.
    std::string out(utf8::trim(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The -1 for other characters doubles as the validity test in parse_overlay_colors.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<VadKind> parse_vad_kind(std::string_view text) {
    const std::string t = normalised(text);
    if (t == "earshot") return VadKind::Earshot;
    if (t == "rms") return VadKind::Rms;
    return std::nullopt;
}

VadKind vad_kind(const AudioConfig& audio) {
    // An empty optional never equals Rms, so unknown text falls back to Earshot.
    return parse_vad_kind(audio.vad) == VadKind::Rms ? VadKind::Rms : VadKind::Earshot;
}

std::optional<Rgba> parse_overlay_colors(std::string_view text) {
    // Trimming happens once, before the '#' signs are dropped: "##fff" is accepted, but "# fff"
    // fails on its inner space.
    std::string_view digits = utf8::trim(text);
    while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
    // Must precede the arithmetic below, where a -1 would turn into a wrong colour byte without
    // any error.
    for (char c : digits) {
        if (hex_value(c) < 0) return std::nullopt;
    }
    auto pair = [&](std::size_t i) {
        return static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
    };
    // Repeats the digit, as 17 is 16 + 1: '8' gives 136, the same as "88", and 'f' gives 255.
    auto doubled = [&](std::size_t i) { return static_cast<std::uint8_t>(hex_value(digits[i]) * 17); };
    // "#1e90ff80" gives 30, 144, 255 and alpha 128. Three or six digits mean fully opaque, and
    // other lengths, including empty text, are refused.
    switch (digits.size()) {
        case 3: return Rgba{doubled(0), doubled(1), doubled(2), 255};
        case 6: return Rgba{pair(0), pair(2), pair(4), 255};
        case 8: return Rgba{pair(0), pair(2), pair(4), pair(6)};
        default: return std::nullopt;
    }
}

bool is_hex_colour(std::string_view text) { return parse_overlay_colors(text).has_value(); }

std::optional<OverlayPosition> parse_overlay_position(std::string_view text) {
    const std::string t = normalised(text);
    if (t == "bottom-left") return OverlayPosition::BottomLeft;
    if (t == "bottom-center" || t == "bottom-middle") return OverlayPosition::BottomCenter;
    if (t == "bottom-right") return OverlayPosition::BottomRight;
    if (t == "top-left") return OverlayPosition::TopLeft;
    if (t == "top-center" || t == "top-middle") return OverlayPosition::TopCenter;
    if (t == "top-right") return OverlayPosition::TopRight;
    return std::nullopt;
}

std::optional<AgentOverlayStyle> parse_agent_overlay_style(std::string_view text) {
    const std::string t = normalised(text);
    if (t == "orb") return AgentOverlayStyle::Orb;
    if (t == "face") return AgentOverlayStyle::Face;
    return std::nullopt;
}

std::optional<AgentOverlayCorner> parse_agent_overlay_corner(std::string_view text) {
    const std::string t = normalised(text);
    if (t == "bottom-right") return AgentOverlayCorner::BottomRight;
    if (t == "bottom-left") return AgentOverlayCorner::BottomLeft;
    if (t == "top-right") return AgentOverlayCorner::TopRight;
    if (t == "top-left") return AgentOverlayCorner::TopLeft;
    return std::nullopt;
}

std::string_view overlay_position_name(OverlayPosition position) {
    switch (position) {
        case OverlayPosition::BottomLeft: return "bottom-left";
        case OverlayPosition::BottomCenter: return "bottom-center";
        case OverlayPosition::BottomRight: return "bottom-right";
        case OverlayPosition::TopLeft: return "top-left";
        case OverlayPosition::TopCenter: return "top-center";
        case OverlayPosition::TopRight: return "top-right";
    }
    // Reached only by a value outside the enumerators; without it the function would run off its
    // end, which is undefined behaviour.
    return "bottom-center";
}

std::string_view agent_overlay_style_name(AgentOverlayStyle style) {
    return style == AgentOverlayStyle::Face ? "face" : "orb";
}

std::string_view agent_overlay_corner_name(AgentOverlayCorner corner) {
    switch (corner) {
        case AgentOverlayCorner::BottomRight: return "bottom-right";
        case AgentOverlayCorner::BottomLeft: return "bottom-left";
        case AgentOverlayCorner::TopRight: return "top-right";
        case AgentOverlayCorner::TopLeft: return "top-left";
    }
    return "bottom-right";
}

}  // namespace parlox::config
