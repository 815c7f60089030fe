/*
 * Chooses how the focused window is tracked and holds the helpers that work on whichever tracker
 * was chosen. The environment is tested in a fixed order, and the first match wins: Hyprland,
 * niri, Sway, an X11 session, then GNOME or KDE by desktop name. Only the X11 branch can fail to
 * give a tracker, after which the tests go on; the no-op tracker ends the line. refocus uses
 * nothing but the common interface, so it serves each kind.
 */
#include "window/tracker.hpp"

#include "log/log.hpp"
#include "util/utf8.hpp"
#include "window/dbus.hpp"
#include "window/hyprland.hpp"
#include "window/niri.hpp"
#include "window/noop.hpp"
#include "window/sway.hpp"
#include "window/x11.hpp"

namespace parlox::window {

namespace {

constexpr const char* kTrackerLog = "parlox::window";

// Set: present and valid UTF-8; an empty value counts.
std::optional<std::string> set_value(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

// A substring test, because the value can be a list: "ubuntu:GNOME" is matched through
// "ubuntu:gnome".
bool names_limited_desktop(const std::string& desktop) {
    const std::string lower = utf8::to_lower(desktop);
    return lower.find("gnome") != std::string::npos || lower.find("kde") != std::string::npos;
}

}  // namespace

std::string timed_out_text(std::chrono::milliseconds limit) {
    // 2000 gives "2 s"; 1500 is no whole number of seconds and stays "1500 ms".
    if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
    return fmt::format("timed out after {} ms", limit.count());
}

Result<bool> refocus(WindowTracker& tracker, std::string_view id) {
    // Asked first because the stub trackers' focus_window succeeds without moving anything, which
    // would be reported as true below.
    if (!tracker.can_move_focus()) return false;
    if (auto focused = tracker.focused_window(); focused && *focused == id) return false;
    if (auto moved = tracker.focus_window(id); !moved) return std::unexpected(std::move(moved.error()));
    return true;
}

std::unique_ptr<WindowTracker> create_window_tracker(const EnvLookup& env, const TrackerOptions& options) {
    if (set_value(env, "HYPRLAND_INSTANCE_SIGNATURE")) {
        log::info(kTrackerLog, "detected Hyprland compositor for window tracking");
        return std::make_unique<HyprlandTracker>(options.hyprctl, options.limit);
    }
    if (set_value(env, "NIRI_SOCKET")) {
        log::info(kTrackerLog, "detected Niri compositor for window tracking");
        return std::make_unique<NiriTracker>(options.niri, options.limit);
    }
    if (auto sock = set_value(env, "SWAYSOCK")) {
        log::info(kTrackerLog, "detected Sway compositor for window tracking");
        return std::make_unique<SwayTracker>(std::move(*sock), options.limit);
    }
    if (env("XDG_SESSION_TYPE") == "x11") {
        log::info(kTrackerLog, "detected X11 session for window tracking");
        auto x11 = new_x11_tracker(env("DISPLAY"), options.limit);
        // Without a tracker there is no return, so an X11 session on GNOME or KDE still ends with
        // the D-Bus stub.
        if (x11) return std::move(*x11);
        log::warn(kTrackerLog, "failed to initialize X11 tracker: {}; falling back to noop", x11.error().full_text());
    }
    if (auto desktop = set_value(env, "XDG_CURRENT_DESKTOP"); desktop && names_limited_desktop(*desktop)) {
        log::info(kTrackerLog, "detected {} desktop — window tracking is limited; using D-Bus stub", *desktop);
        return new_dbus_tracker(std::move(*desktop));
    }
    log::warn(kTrackerLog, "could not detect compositor — window tracking disabled (using noop)");
    return std::make_unique<NoopTracker>();
}

}  // namespace parlox::window
