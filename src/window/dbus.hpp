#pragma once

#include <memory>
#include <string>

#include "window/tracker.hpp"

namespace parlox::window {

// GNOME and KDE offer an unprivileged program no focused-window query: this
// tracker says so once at creation and answers every call with a stub.
class DbusTracker final : public WindowTracker {
public:
    explicit DbusTracker(std::string desktop) : desktop_(std::move(desktop)) {}
    Result<std::string> focused_window() override;
    Status focus_window(std::string_view id) override;
    std::optional<std::string> focused_window_class() override;
    bool can_move_focus() const override { return false; }

private:
    std::string desktop_;  // XDG_CURRENT_DESKTOP as found
};

// Logs the warning about what stays off on this desktop.
std::unique_ptr<DbusTracker> new_dbus_tracker(std::string desktop);

}  // namespace parlox::window
