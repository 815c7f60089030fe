/*
 * Asks the window tracker which window has the focus, and later asks it to give that focus back.
 * Both coroutines run the tracker call on the blocking executor and await its result, so the
 * calling task is suspended meanwhile. Without a tracker they finish at once.
 */
#include "daemon/dictation/window_focus.hpp"

#include <chrono>
#include <utility>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {

namespace {
// Lets the refocused window take the keyboard before the first key.
constexpr std::chrono::milliseconds kRefocusSettle{100};
}  // namespace

runtime::Task<std::optional<std::string>> focused_window_now(const SharedContext& ctx, std::string_view log_target) {
    auto tracker = ctx->window_tracker;
    if (!tracker) co_return std::nullopt;
    auto query = runtime::run_blocking(ctx->blocking, [tracker] { return tracker->focused_window(); });
    Result<std::string> focused = co_await std::move(query);
    if (!focused) {
        log::warn(log_target, "failed to capture focused window: {}", focused.error().full_text());
        co_return std::nullopt;
    }
    co_return std::move(*focused);
}

runtime::Task<void> refocus_window(const SharedContext& ctx, const std::string& window, std::string_view log_target) {
    auto tracker = ctx->window_tracker;
    if (!tracker) co_return;
    // `window` and the tracker handle are copied into the job, which runs on the blocking executor
    // and so does not depend on the caller's reference staying valid.
    auto focusing = runtime::run_blocking(ctx->blocking, [tracker, window] { return window::refocus(*tracker, window); });
    Result<bool> moved = co_await std::move(focusing);
    if (!moved) {
        log::warn(log_target, "failed to restore window focus: {}", moved.error().full_text());
        co_return;
    }
    // A window that kept the focus has the keyboard already.
    if (*moved) co_await runtime::sleep_for(kRefocusSettle);
}

}  // namespace parlox::daemon
