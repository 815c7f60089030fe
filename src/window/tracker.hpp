#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::window {

// The focused window of the desktop the daemon runs on. The id is opaque text
// in the tracker's own form; a caller only hands it back to the same tracker.
// Every implementation may be called from several threads at once; each call
// blocks its thread for at most the tracker's time limit.
class WindowTracker {
public:
    virtual ~WindowTracker() = default;
    // The window that has the keyboard focus now.
    virtual Result<std::string> focused_window() = 0;
    // Gives the focus to the window with this id.
    virtual Status focus_window(std::string_view id) = 0;
    // The focused window's application class (app id or X11 class); none on
    // every failure, which is logged at debug level.
    virtual std::optional<std::string> focused_window_class() = 0;
    // False for the trackers that cannot move the focus at all (their
    // focus_window does nothing).
    virtual bool can_move_focus() const { return true; }
};

using SharedWindowTracker = std::shared_ptr<WindowTracker>;

// The limit of every wait for a compositor, an X server or a program.
inline constexpr std::chrono::milliseconds kTrackerTimeLimit{2000};

struct TrackerOptions {
    // Name or path of the programs the Hyprland and niri trackers run.
    std::string hyprctl = "hyprctl";
    std::string niri = "niri";
    std::chrono::milliseconds limit = kTrackerTimeLimit;
};

// Chooses the tracker from the environment, logging the choice; never fails
// (the no-op tracker is the last resort).
std::unique_ptr<WindowTracker> create_window_tracker(const EnvLookup& env, const TrackerOptions& options = {});

// Gives `id` the focus unless it has it already. True when the focus was
// moved, so the window still has to take the keyboard; false when there was
// nothing to move (the window kept the focus, or the tracker cannot move it).
// A failed query of the focused window is not an answer: the focus is given.
// Blocks like the tracker's calls.
Result<bool> refocus(WindowTracker& tracker, std::string_view id);

// The cause of a wait that hit its limit: "timed out after 2 s".
std::string timed_out_text(std::chrono::milliseconds limit);

}  // namespace parlox::window
