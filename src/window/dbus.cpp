/*
 * Answers window-tracking calls with fixed results and log lines, without contacting any desktop
 * service. The factory warns once; the three calls then log at debug level, and the only state is
 * the desktop name used in those messages.
 */
#include "window/dbus.hpp"

#include "log/log.hpp"

namespace parlox::window {

namespace {
constexpr const char* kDbusLog = "parlox::window::dbus";
}

std::unique_ptr<DbusTracker> new_dbus_tracker(std::string desktop) {
    // The warning has to come before the return, which moves `desktop` away.
    log::warn(kDbusLog,
              "{} exposes no unprivileged focused-window query, so window tracking is off: focus is not restored "
              "after recording (text goes wherever focus ends up), and terminal detection never fires, which leaves "
              "the terminal-aware selection copy, the multi-line LLM guard, dictation's line-break folding and "
              "[input] terminal_classes inactive",
              desktop);
    return std::make_unique<DbusTracker>(std::move(desktop));
}

Result<std::string> DbusTracker::focused_window() {
    log::debug(kDbusLog, "{} window tracking not supported; returning a stub id", desktop_);
    return std::string("dbus-stub");
}

// Success here does not mean that focus moved; refocus asks can_move_focus first for that reason.
Status DbusTracker::focus_window(std::string_view) {
    log::debug(kDbusLog, "{} focus restoration not supported; skipping", desktop_);
    return {};
}

std::optional<std::string> DbusTracker::focused_window_class() {
    log::debug(kDbusLog, "{} focused window class not supported; terminal detection stays off", desktop_);
    return std::nullopt;
}

}  // namespace parlox::window
