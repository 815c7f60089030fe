/*
 * Asks a terminal for its text and background colours and works out whether the background is
 * light. The query is written, then ask gathers the answer bytes until a device attributes reply
 * marks the end, the deadline passes or too much has arrived; parse_color_answers picks the two
 * colours out of what was gathered. Behind tmux both tmux and the outer terminal may reply, so
 * color_answers_settled counts the replies. query_terminal_colors switches the terminal's modes
 * itself, while ask_terminal_colors leaves them to its caller.
 */
#include "tuikit/color_query.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <cmath>
#include <string>

#include "tuikit/tty.hpp"

namespace tuikit {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One component of "rgb:R/G/B": 1 to 4 hex digits, scaled to 16 bits, then
// to 8 by dividing by 257.
std::optional<std::uint8_t> component(std::string_view digits) {
    // The shift and the division below need 1 to 4 digits. An empty component is also how
    // answer_for notices a missing one, as in "rgb:ff/ff".
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(v);
    }
    // Dividing by the largest value of that length makes all-f digits full intensity at any
    // length: "f" gives 15 * 65535 / 15 = 65535, then 255; "80" gives 128 * 65535 / 255 = 32896,
    // then 128.
    const unsigned max = (1u << (4 * digits.size())) - 1;
    const unsigned wide = static_cast<unsigned>(std::lround(value * 65535.0 / max));
    return static_cast<std::uint8_t>(wide / 257);
}

// The colour answered for OSC `number`, as "ESC ] number ; rgb:... BEL|ST".
std::optional<Rgb> answer_for(std::string_view bytes, std::string_view number) {
    const std::string intro = "\x1b]" + std::string(number) + ";";
    // The first answer for this number is the one used, so behind tmux an answer of its own comes
    // before the outer terminal's.
    const std::size_t at = bytes.find(intro);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = bytes.substr(at + intro.size());
    // Without its terminator the answer is still arriving: taking it now could read a component
    // cut short as a smaller number of digits.
    std::size_t end = rest.find_first_of("\x07\x1b");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = rest.substr(0, end);
    if (value.starts_with("rgba:")) {
        value.remove_prefix(5);
    } else if (value.starts_with("rgb:")) {
        value.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    std::optional<std::uint8_t> parts[3];
    // Three components are read; the alpha of "rgba:" is left over and ignored. Once the slashes
    // run out, value is empty and the next round fails in component.
    for (int i = 0; i < 3; ++i) {
        const std::size_t slash = value.find('/');
        parts[i] = component(value.substr(0, slash));
        if (!parts[i]) return std::nullopt;
        value = slash == std::string_view::npos ? std::string_view{} : value.substr(slash + 1);
    }
    return Rgb{*parts[0], *parts[1], *parts[2]};
}

// Undoes the sRGB curve, a straight line near black and a power above it, so that channels can be
// added as light.
double linear(std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double relative_luminance(Rgb color) {
    return 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
}

// The limit applies to linear light, not to channel values: grey 187 gives about 0.497 and is
// dark, grey 188 gives about 0.503 and is light.
bool is_light(Rgb color) { return relative_luminance(color) > 0.5; }

std::optional<TerminalColors> parse_color_answers(std::string_view bytes) {
    const auto fg = answer_for(bytes, "10");
    const auto bg = answer_for(bytes, "11");
    if (!fg || !bg) return std::nullopt;
    return TerminalColors{*fg, *bg, is_light(*bg)};
}

// Counts complete replies of the form ESC [ ? digits and semicolons c. "ESC [ ? 62 ; 22 c" counts,
// one still lacking its 'c' does not, nor does a sequence with another final byte.
int device_attributes_count(std::string_view bytes) {
    int count = 0;
    for (std::size_t at = bytes.find("\x1b[?"); at != std::string_view::npos; at = bytes.find("\x1b[?", at + 1)) {
        std::size_t i = at + 3;
        while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
        if (i < bytes.size() && bytes[i] == 'c') ++count;
    }
    return count;
}

// Each ESC inside is doubled, as tmux requires: a single one followed by a backslash would end the
// wrapper early.
std::string tmux_passthrough(std::string_view bytes) {
    std::string out = "\x1bPtmux;";
    for (const char c : bytes) {
        if (c == '\x1b') out += '\x1b';
        out += c;
    }
    return out + "\x1b\\";
}

// tmux's own answers first (it may know the colours), then the outer
// terminal's through the passthrough, which come later, then tmux's device
// attributes, which tmux sends back at once.
std::string tmux_color_query_bytes() {
    return "\x1b]10;?\x07\x1b]11;?\x07" + tmux_passthrough(color_query_bytes) + "\x1b[c";
}

// Behind tmux the first attributes reply may be tmux's own, with the outer terminal's colours
// still on the way; it settles the matter only if both colours are already there.
bool color_answers_settled(std::string_view answers, bool through_tmux) {
    const int attributes = device_attributes_count(answers);
    if (!through_tmux) return attributes >= 1;
    return attributes >= 2 || (attributes >= 1 && parse_color_answers(answers));
}

namespace {

using Clock = std::chrono::steady_clock;

// The query written, then its answers read until `enough` or the deadline.
std::string ask(int in_fd, int out_fd, Clock::time_point deadline, bool through_tmux,
                const std::function<bool(std::string_view)>& enough) {
    const std::string query = through_tmux ? tmux_color_query_bytes() : std::string(color_query_bytes);
    std::string answers;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (limit.count() <= 0 || !write_all(out_fd, query, limit)) return answers;
    while (!enough(answers)) {
        // Worked out afresh each round, so that interrupted calls and answers arriving in pieces
        // cannot stretch the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{in_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char bytes[512];
        const ssize_t got = ::read(in_fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answers.append(bytes, static_cast<std::size_t>(got));
        if (answers.size() > color_answers_limit) break;  // not an answer of ours
    }
    return answers;
}

}  // namespace

ColorAnswers ask_terminal_colors(int in_fd, int out_fd, Clock::time_point deadline, bool through_tmux) {
    ColorAnswers out;
    // Behind tmux the wait ends at the first attributes reply even without colours; settled is
    // then false, telling the caller that more answers may follow.
    out.answers = ask(in_fd, out_fd, deadline, through_tmux, [&](std::string_view answers) {
        return color_answers_settled(answers, through_tmux) ||
               (through_tmux && device_attributes_count(answers) >= 1);
    });
    out.settled = color_answers_settled(out.answers, through_tmux);
    return out;
}

std::optional<TerminalColors> query_terminal_colors(int in_fd, int out_fd, std::chrono::milliseconds limit,
                                                    bool through_tmux) {
    termios saved{};
    if (!::isatty(in_fd) || ::tcgetattr(in_fd, &saved) != 0) return std::nullopt;
    termios raw = saved;
    // Without ICANON off, read would hold the answers back until a newline, which they do not
    // contain; with ECHO on they would show on the screen.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return std::nullopt;
    const std::string answers = ask(in_fd, out_fd, Clock::now() + limit, through_tmux, [&](std::string_view a) {
        return color_answers_settled(a, through_tmux);
    });
    ::tcsetattr(in_fd, TCSANOW, &saved);
    return parse_color_answers(answers);
}

}  // namespace tuikit
