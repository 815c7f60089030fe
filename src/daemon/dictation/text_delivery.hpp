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
// clipboard instead is told to the user when notices are on. A text that
// could not be typed goes to the clipboard and is always told, with the fix;
// `in_history`: the caller keeps it in the history as well. False when the
// text could not be typed.
runtime::Task<bool> type_prepared_text(const SharedContext& ctx, std::string text, bool terminal,
                                       bool clear_line_first, TypingLog log, bool in_history);

// Puts a text that could not be typed on the clipboard and tells the user
// where it is and what to fix, whatever [general] notify says: a failure
// that stays silent loses the text.
runtime::Task<void> keep_untyped_text(const SharedContext& ctx, std::string text, bool in_history,
                                      std::string_view log_target);
// The notice alone, for a text that is already where `on_clipboard` says.
void tell_text_not_typed(const DaemonContext& ctx, bool on_clipboard, bool in_history);

}  // namespace parlox::daemon
