// Terminal targets and the text transformations of the injection paths.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace xkbtype {
class KeyInjector;
}
namespace parlox::window {
class WindowTracker;
}

namespace parlox::daemon::injection {

// Whether a window class or app id belongs to a terminal: the built-in names,
// then the user's [input] terminal_classes, then the part after the last
// ".". Every decision is logged at debug level.
bool is_terminal_class(std::string_view window_class, std::span<const std::string> user_entries);

// Whether the focused window is a terminal (blocking); no class: not one.
bool focused_window_is_terminal(window::WindowTracker& tracker, std::span<const std::string> user_entries);

// Each run of line-break characters becomes one space.
std::string fold_line_breaks(std::string_view text);
bool has_line_break(std::string_view text);

// The dictation's final text: folded when the target is a terminal. With
// `known` the caller already knows `terminal`; otherwise the focused window
// is asked (blocking).
std::string fold_line_breaks_for_terminal(std::string_view text, bool known, bool terminal,
                                          window::WindowTracker& tracker, std::span<const std::string> user_entries);

// Control characters dropped, CR, CR LF, VT, FF and NEL made line feeds; tab
// and line feed stay.
std::string strip_control_chars(std::string_view text);

struct ReplyReady {
    std::string text;
    bool operator==(const ReplyReady&) const = default;
};
struct ReplyEmpty {
    bool operator==(const ReplyEmpty&) const = default;
};
// More than one line for a terminal: typing it would run its lines.
struct ReplyMultiLineForTerminal {
    std::string text;
    bool operator==(const ReplyMultiLineForTerminal&) const = default;
};
using ReplyText = std::variant<ReplyReady, ReplyEmpty, ReplyMultiLineForTerminal>;

ReplyText prepare_reply_text(std::string_view reply, bool terminal, bool clipboard_only);

// Ctrl+A, then Ctrl+K. A failure is logged at warn level and not passed on:
// the caller goes on with its text.
void clear_terminal_line(xkbtype::KeyInjector& injector);

// Whether a streaming session's target is a terminal, asked of the focused
// window once, however many threads ask.
class SessionTerminalFlag {
public:
    bool get(window::WindowTracker& tracker, std::span<const std::string> user_entries);

private:
    std::once_flag once_;
    bool terminal_ = false;
};

}  // namespace parlox::daemon::injection
