/*
 * Decides whether a window is a terminal and shapes text to suit it. A window class is matched
 * against built-in names and the user's own entries; line breaks are then folded to spaces for a
 * terminal, where a break could submit a half-finished command. Model replies take another path:
 * control characters are stripped, and a reply of several lines bound for a terminal is reported
 * as its own kind instead of being folded. All scanning works on UTF-8 bytes.
 */
#include "daemon/injection/terminal_text.hpp"

#include <algorithm>
#include <cstdint>

#include "daemon/injection/typing_error.hpp"
#include "llm/reply_text.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "window/tracker.hpp"
#include "xkbtype/keyboard.hpp"

namespace parlox::daemon::injection {
namespace {

constexpr const char* kInjectionTerminalTextLog = "parloxd::injection";

// Compared with a lowercased class, so an entry with a capital letter would never match.
constexpr std::string_view kWholeIdentifiers[] = {
    "alacritty", "blackbox-terminal", "contour", "cool-retro-term", "deepin-terminal", "foot", "footclient",
    "ghostty", "ghostty-debug", "gnome-terminal", "gnome-terminal-server", "guake", "hyper", "kgx", "kitty",
    "koi8rxterm", "konsole", "lxterminal", "mate-terminal", "mlterm", "ptyxis", "qterminal", "rio", "roxterm",
    "rxvt", "rxvt-unicode", "sakura", "st", "st-16color", "st-256color", "st-direct", "st-mono", "tabby",
    "terminator", "terminology", "termite", "tilix", "urxvt", "urxvtc", "uxterm", "waveterm", "wezterm",
    "xfce4-terminal", "xterm", "yakuake",
    // Wayland application ids.
    "com.gexperts.tilix", "com.mitchellh.ghostty", "com.mitchellh.ghostty-debug", "com.raggesilver.blackbox",
    "dev.warp.warp", "io.elementary.terminal", "org.contourterminal.contour", "org.gnome.console",
    "org.gnome.console.devel", "app.devsuite.ptyxis", "org.gnome.terminal", "org.kde.konsole", "org.kde.yakuake",
    "org.wezfurlong.wezterm", "org.xfce.terminal",
};

// Matched against the part after the last dot, whatever precedes it. Short or common names from
// the list above, such as "st", "foot" or "hyper", are absent here, so an unrelated application id
// ending in one of them does not count as a terminal.
constexpr std::string_view kLeaves[] = {
    "alacritty", "cool-retro-term", "ghostty", "ghostty-debug", "guake", "kitty", "konsole",
    "ptyxis", "qterminal", "tilix", "waveterm", "wezterm", "yakuake",
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

std::string ascii_lower(std::string_view text) {
    // Changes ASCII letters only and ignores the locale, so multi-byte characters pass through
    // intact.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The byte length of the line-break character at `i`, 0 when none starts
// there: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
std::size_t line_break_at(std::string_view text, std::size_t i) {
    // Reading past the end gives 0, so a sequence cut off at the end of the text matches nothing.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<std::uint8_t>(text[k]) : 0u; };
    const auto b = byte(i);
    // CR LF counts as two breaks of one byte each; callers that want one must join them.
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (b == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (b == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

// C1 controls are U+0080 to U+009F, two bytes each: C2 80 to C2 9F.
bool c1_at(std::string_view text, std::size_t i) {
    return static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<std::uint8_t>(text[i + 1]) >= 0x80 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
}

bool needs_stripping(std::string_view text) {
    // Going byte by byte is sound because C2 is a lead byte in UTF-8 and does not occur inside
    // another character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F || c1_at(text, i)) return true;
    }
    return false;
}

Status send_line_clear(xkbtype::KeyInjector& injector) {
    // The order matters: Ctrl+K removes only what follows the cursor, so the cursor must be at the
    // start for the whole line to go. If the first chord fails, the second is not sent.
    const std::uint16_t start_of_line[] = {xkbtype::evdev::left_ctrl, 30};
    const std::uint16_t kill_to_end[] = {xkbtype::evdev::left_ctrl, 37};
    if (auto sent = injector.send_chord(start_of_line); !sent) {
        return std::unexpected(
            Error("failed to send Ctrl+A (move to start of line)").with_cause(from_typing_error(sent.error())));
    }
    if (auto sent = injector.send_chord(kill_to_end); !sent) {
        return std::unexpected(Error("failed to send Ctrl+K (kill to end of line)").with_cause(from_typing_error(sent.error())));
    }
    return {};
}

}  // namespace

bool is_terminal_class(std::string_view window_class, std::span<const std::string> user_entries) {
    const std::string_view trimmed = utf8::trim(window_class);
    if (trimmed.empty()) {
        log::debug(kInjectionTerminalTextLog, "is_terminal_class({}): false (empty class)", window_class);
        return false;
    }
    const std::string lower = ascii_lower(trimmed);
    if (listed(kWholeIdentifiers, lower)) {
        log::debug(kInjectionTerminalTextLog, "is_terminal_class({}): true (built-in whole identifier)", window_class);
        return true;
    }
    // A user entry has to equal the whole class, ignoring ASCII case; it is not tried against the
    // leaf. Blank entries are skipped.
    for (const auto& entry : user_entries) {
        const std::string_view wanted = utf8::trim(entry);
        if (!wanted.empty() && utf8::equals_ascii_nocase(wanted, lower)) {
            log::debug(kInjectionTerminalTextLog, "is_terminal_class({}): true (user terminal_classes entry)", window_class);
            return true;
        }
    }
    // For "org.example.Kitty" the whole name is not listed, but its leaf "kitty" is, so the class
    // counts as a terminal.
    if (const auto dot = lower.rfind('.'); dot != std::string::npos) {
        const std::string_view leaf = std::string_view(lower).substr(dot + 1);
        if (listed(kLeaves, leaf)) {
            log::debug(kInjectionTerminalTextLog, "is_terminal_class({}): true (built-in leaf {})", window_class, leaf);
            return true;
        }
    }
    log::debug(kInjectionTerminalTextLog, "is_terminal_class({}): false (no match in built-in list, user list, or built-in leaves)",
               window_class);
    return false;
}

bool focused_window_is_terminal(window::WindowTracker& tracker, std::span<const std::string> user_entries) {
    const auto window_class = tracker.focused_window_class();
    // An unknown window class counts as no terminal.
    return window_class && is_terminal_class(*window_class, user_entries);
}

bool has_line_break(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (line_break_at(text, i)) return true;
    return false;
}

std::string fold_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto n = line_break_at(text, i)) {
            // A run of breaks gives one space, so "a\r\n\nb" becomes "a b". Spaces already beside
            // a break stay: "a \nb" ends up with two.
            if (!in_run) out += ' ';
            in_run = true;
            i += n;
        } else {
            in_run = false;
            out += text[i++];
        }
    }
    return out;
}

std::string fold_line_breaks_for_terminal(std::string_view text, bool known, bool terminal,
                                          window::WindowTracker& tracker, std::span<const std::string> user_entries) {
    // Text without a break returns before the tracker is asked, and the tracker is asked only when
    // the caller does not already know the answer.
    if (!has_line_break(text)) return std::string(text);
    const bool fold = known ? terminal : focused_window_is_terminal(tracker, user_entries);
    return fold ? fold_line_breaks(text) : std::string(text);
}

std::string strip_control_chars(std::string_view text) {
    // LINE SEPARATOR and PARAGRAPH SEPARATOR do not count as controls here and are kept, though
    // has_line_break still sees them.
    if (!needs_stripping(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, so "a\r\nb" becomes "a\nb" and not two breaks.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (b == 0x0B || b == 0x0C) {
            out += '\n';
        } else if (c1_at(text, i)) {
            // NEL is a line break; the other C1 controls go.
            if (static_cast<std::uint8_t>(text[i + 1]) == 0x85) out += '\n';
            // Steps over the second byte of the control; copied alone, it would leave invalid
            // UTF-8.
            ++i;
        } else if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
            // Only the control byte goes: an ESC before "[31m" is removed and "[31m" stays as
            // plain text.
            continue;
        } else {
            out += text[i];
        }
    }
    return out;
}

ReplyText prepare_reply_text(std::string_view reply, bool terminal, bool clipboard_only) {
    // Emptiness is tested on the stripped text, so a reply made only of removed controls counts as
    // empty.
    std::string text = strip_control_chars(llm::strip_reply_fences(reply));
    if (text.empty()) return ReplyEmpty{};
    // Looks for breaks after stripping, when CR, VT, FF and NEL have already become LF. A
    // clipboard-only reply may keep its lines, since nothing is sent to the terminal.
    if (terminal && !clipboard_only && has_line_break(text)) return ReplyMultiLineForTerminal{std::move(text)};
    return ReplyReady{std::move(text)};
}

void clear_terminal_line(xkbtype::KeyInjector& injector) {
    // A failure is only logged, so the caller goes on to inject, possibly after text still on the
    // line.
    if (auto cleared = send_line_clear(injector); !cleared) {
        log::warn(kInjectionTerminalTextLog, "command mode: failed to clear terminal line, injecting anyway: {}",
                  cleared.error().full_text());
    }
}

bool SessionTerminalFlag::get(window::WindowTracker& tracker, std::span<const std::string> user_entries) {
    // The first call fixes the answer for this object: later calls ignore their arguments, even if
    // the focus has moved. Concurrent callers wait for that first lookup.
    std::call_once(once_, [&] { terminal_ = focused_window_is_terminal(tracker, user_entries); });
    return terminal_;
}

}  // namespace parlox::daemon::injection
