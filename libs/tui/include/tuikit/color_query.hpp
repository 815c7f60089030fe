// Asking the terminal for its own foreground and background colours
// (OSC 10 and 11), followed by a device-attributes request (DA1) that every
// terminal answers, so that the wait ends as soon as the answers are in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tuikit {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

struct TerminalColors {
    Rgb foreground;
    Rgb background;
    bool light_background = false;
    friend constexpr bool operator==(const TerminalColors&, const TerminalColors&) = default;
};

// Writes the query to `out_fd` and reads the answers from `in_fd` (switched
// to raw mode for the while) for at most `limit`. None when `in_fd` is no
// terminal, nothing answers in time, or an answer does not read.
std::optional<TerminalColors> query_terminal_colors(int in_fd, int out_fd,
                                                    std::chrono::milliseconds limit = std::chrono::milliseconds(100));

// The bytes of the query, in the order they are sent.
inline constexpr std::string_view color_query_bytes = "\x1b]10;?\x07\x1b]11;?\x07\x1b[c";

// Reading the answers: both colours from what came back, and whether the
// device-attributes answer, which ends the wait, is among it.
std::optional<TerminalColors> parse_color_answers(std::string_view bytes);
bool has_device_attributes(std::string_view bytes);

// Relative luminance (sRGB, as for contrast ratios) above one half.
bool is_light(Rgb color);

}  // namespace tuikit
