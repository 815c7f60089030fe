#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "runtime/task.hpp"

namespace parlox::daemon {

struct DaemonContext;

// Why the selected text could not be taken.
struct SelectionError {
    enum class Kind : std::uint8_t {
        NothingCopied,
        ClipboardUnchanged,
        ModifierHeld,
        CopyFailed,
        CopyTaskPanicked,
        ClipboardReadFailed,
    };
    Kind kind = Kind::NothingCopied;
    std::string detail;  // the cause, for the last three
};

// "no text selected — select some text first", "failed to copy selection: ...".
std::string selection_refusal_message(const SelectionError& error);

using SelectionResult = std::expected<std::string, SelectionError>;

// The text selected in the focused window: the primary selection, else a
// simulated copy whose clipboard is put back afterwards.
runtime::Task<SelectionResult> get_selected_text(const DaemonContext& ctx);

}  // namespace parlox::daemon
