#pragma once

// The window a voice feature types into: remembered when it starts, given the
// focus back before the text goes in. Failures are warnings under the
// caller's log target; typing then goes wherever the focus is.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// None without a tracker or when it cannot tell.
runtime::Task<std::optional<std::string>> focused_window_now(const SharedContext& ctx, std::string_view log_target);

// Focuses `window`, then lets it take the keyboard for 100 ms; nothing when
// it still has the focus.
runtime::Task<void> refocus_window(const SharedContext& ctx, const std::string& window, std::string_view log_target);

}  // namespace parlox::daemon
