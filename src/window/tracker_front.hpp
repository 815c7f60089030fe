#pragma once

#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "window/tracker.hpp"

namespace parlox::window {

// The tracker's operations for tasks on the event loop: each call runs on
// the blocking pool (the trackers block their thread for up to their time
// limit), and the job holds a reference to the tracker while it runs.
class TrackerFront {
public:
    TrackerFront(SharedWindowTracker tracker, runtime::BlockingPool& pool) : tracker_(std::move(tracker)), pool_(pool) {}

    runtime::Task<Result<std::string>> focused_window() const;
    runtime::Task<Status> focus_window(std::string id) const;
    runtime::Task<std::optional<std::string>> focused_window_class() const;

private:
    SharedWindowTracker tracker_;
    runtime::BlockingPool& pool_;
};

}  // namespace parlox::window
