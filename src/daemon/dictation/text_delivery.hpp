#pragma once

// The last step every voice feature shares: asking whether the target is a
// terminal and typing prepared text into it on a blocking thread.

#include <string>
#include <string_view>

#include "daemon/context.hpp"
#include "runtime/task.hpp"

namespace parlox::daemon {

// How the typing step names itself in the log: under `target`, each line
// headed by `label` ("command mode", "llm-command 'formal'"; empty: no
// head), `join_failure` naming a failed blocking task.
struct TypingLog {
    std::string_view target;
    std::string_view label;
    std::string_view join_failure;
};

// False without a window tracker.
runtime::Task<bool> target_is_terminal(const SharedContext& ctx);

// Types `text` through the shared injector; a delivery that went to the
// clipboard instead is told to the user when notices are on.
runtime::Task<void> type_prepared_text(const SharedContext& ctx, std::string text, bool terminal,
                                       bool clear_line_first, TypingLog log);

}  // namespace parlox::daemon
