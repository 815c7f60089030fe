// Asking the terminal for its own foreground and background colours
// (OSC 10 and 11), followed by a device-attributes request (DA1) that every
// terminal answers, so that the wait ends as soon as the answers are in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
//
// `through_tmux`: the program runs in a tmux pane. tmux answers the colour
// questions itself only once it knows the outer terminal's colours (3.3
// never does), and answers the device attributes at once; so the query also
// goes, in tmux's passthrough sequence, to the terminal tmux runs in, whose
// answers come after tmux's own (when tmux's allow-passthrough is off they
// never come, and the wait takes its limit).
std::optional<TerminalColors> query_terminal_colors(int in_fd, int out_fd,
                                                    std::chrono::milliseconds limit = std::chrono::milliseconds(100),
                                                    bool through_tmux = false);

// For a program that has the terminal in raw mode already and reads its
// input itself: the query written to `out_fd`, then its answers read from
// `in_fd` until they settle it (color_answers_settled) or, under tmux, until
// tmux's own answer has come, at most until `deadline`. Whatever of the
// outer terminal's answers comes later is for the caller to read with the
// rest of the input and add to `answers`.
struct ColorAnswers {
    std::string answers;
    bool settled = false;
};
ColorAnswers ask_terminal_colors(int in_fd, int out_fd, std::chrono::steady_clock::time_point deadline,
                                 bool through_tmux);
// Whether the answers read so far end the wait: one device-attributes
// answer per request, or under tmux tmux's own once the colours read (it
// knew them).
bool color_answers_settled(std::string_view answers, bool through_tmux);
// Answers longer than this are not the terminal's answers to the query.
inline constexpr std::size_t color_answers_limit = 4096;

// The bytes of the query, in the order they are sent.
inline constexpr std::string_view color_query_bytes = "\x1b]10;?\x07\x1b]11;?\x07\x1b[c";
// The same asked of tmux and, through it, of the terminal it runs in.
std::string tmux_color_query_bytes();
// `bytes` in tmux's passthrough sequence, every ESC in them doubled.
std::string tmux_passthrough(std::string_view bytes);

// Reading the answers: both colours from what came back, and how many
// device-attributes answers, which end the wait, are among it.
std::optional<TerminalColors> parse_color_answers(std::string_view bytes);
int device_attributes_count(std::string_view bytes);

// Relative luminance (sRGB, as for contrast ratios), 0 to 1.
double relative_luminance(Rgb color);
// Relative luminance above one half.
bool is_light(Rgb color);

}  // namespace tuikit
