/*
 * Moves each blocking tracker call onto the pool and suspends the calling coroutine until the
 * job's result is back.
 */
#include "window/tracker_front.hpp"

namespace parlox::window {

runtime::Task<Result<std::string>> TrackerFront::focused_window() const {
    auto job = runtime::run_blocking(pool_, [tracker = tracker_] { return tracker->focused_window(); });
    co_return co_await std::move(job);
}

runtime::Task<Status> TrackerFront::focus_window(std::string id) const {
    // `id` moves into the job, so the string lives as long as the lambda that passes it on.
    auto job = runtime::run_blocking(pool_, [tracker = tracker_, id = std::move(id)] { return tracker->focus_window(id); });
    co_return co_await std::move(job);
}

runtime::Task<std::optional<std::string>> TrackerFront::focused_window_class() const {
    auto job = runtime::run_blocking(pool_, [tracker = tracker_] { return tracker->focused_window_class(); });
    co_return co_await std::move(job);
}

}  // namespace parlox::window
