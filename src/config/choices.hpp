// Choices that the configuration keeps as the text the user wrote and that
// the rest of the system interprets: the speech detector, the overlay
// placement settings and the custom overlay colours. Every reader here trims
// Unicode white space; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlox::config {

struct AudioConfig;

enum class VadKind : std::uint8_t { Earshot, Rms };

enum class OverlayPosition : std::uint8_t {
    BottomLeft,
    BottomCenter,
    BottomRight,
    TopLeft,
    TopCenter,
    TopRight,
};

enum class AgentOverlayStyle : std::uint8_t { Orb, Face };

enum class AgentOverlayCorner : std::uint8_t { BottomRight, BottomLeft, TopRight, TopLeft };

// An overlay colour: four 8-bit channels, alpha 255 opaque.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// "earshot" or "rms" after trimming and ASCII lower-casing; none otherwise.
std::optional<VadKind> parse_vad_kind(std::string_view text);
// Rms only for a text that reads as rms; every other text means Earshot.
VadKind vad_kind(const AudioConfig& audio);

// Hex colour: any number of leading "#", then 3 (rgb), 6 (rrggbb) or 8
// (rrggbbaa) hex digits.
std::optional<Rgba> parse_overlay_colors(std::string_view text);
// Whether the text reads as such a colour.
bool is_hex_colour(std::string_view text);

// Trimmed and ASCII lower-cased, then matched against the spellings
// ("bottom-middle" and "top-middle" are accepted for the centre positions).
std::optional<OverlayPosition> parse_overlay_position(std::string_view text);
std::optional<AgentOverlayStyle> parse_agent_overlay_style(std::string_view text);
std::optional<AgentOverlayCorner> parse_agent_overlay_corner(std::string_view text);
// The spellings back: "bottom-center", "orb", "top-left", ...
std::string_view overlay_position_name(OverlayPosition position);
std::string_view agent_overlay_style_name(AgentOverlayStyle style);
std::string_view agent_overlay_corner_name(AgentOverlayCorner corner);

}  // namespace parlox::config
