#include "daemon/selection.hpp"

namespace parlox::daemon {

std::string selection_refusal_message(const SelectionError& error) {
    using K = SelectionError::Kind;
    switch (error.kind) {
        case K::NothingCopied:
        case K::ClipboardUnchanged: return "no text selected \u2014 select some text first";
        case K::ModifierHeld: return "a modifier key was held, so the selection was not copied";
        case K::CopyFailed: return "failed to copy selection: " + error.detail;
        case K::CopyTaskPanicked: return "copy task panicked: " + error.detail;
        case K::ClipboardReadFailed: return "failed to read clipboard: " + error.detail;
    }
    return "failed to copy selection: " + error.detail;
}

// Until the typing side can copy, every capture fails the way a failed copy does.
runtime::Task<SelectionResult> get_selected_text(const DaemonContext&) {
    co_return std::unexpected(
        SelectionError{SelectionError::Kind::CopyFailed, "reading the selection is not built into parloxd yet"});
}

}  // namespace parlox::daemon
