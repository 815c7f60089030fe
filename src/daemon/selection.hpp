#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "daemon/injection/modifier_wait.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"
#include "xkbtype/clipboard.hpp"
#include "xkbtype/keyboard.hpp"
#include "xkbtype/uinput.hpp"

namespace parlox::window {
class WindowTracker;
}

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

    bool operator==(const SelectionError&) const = default;
};

// "no text selected — select some text first", "failed to copy selection: ...".
std::string selection_refusal_message(const SelectionError& error);

using SelectionResult = std::expected<std::string, SelectionError>;

// The pauses of a simulated copy; tests shorten them.
struct SelectionTimings {
    std::chrono::milliseconds before_copy{250};   // after the clipboard is saved
    std::chrono::milliseconds device_settle{200};  // the desktop picks the new keyboard up
    std::chrono::milliseconds after_event{2};
    std::chrono::milliseconds before_read{100};    // the window answers the copy
};

// Where a capture reads and copies; tests hand in fakes.
struct SelectionSources {
    std::function<std::shared_ptr<xkbtype::Clipboard>()> clipboard;
    // A fresh uinput device for each copy.
    std::function<std::unique_ptr<xkbtype::UinputSink>()> uinput;
    // On X11: the XTEST keyboard, for a copy when no uinput device can be
    // made, and for every copy when `prefer_xtest` ([input] backend xtest).
    std::function<xkbtype::Result<std::unique_ptr<xkbtype::KeyInjector>>()> xtest;
    bool prefer_xtest = false;
    injection::WaitSources modifiers;
    // The blocking pauses of the copy device.
    std::function<void(std::chrono::nanoseconds)> sleep;
    SelectionTimings timings;
};

// The desktop's clipboard (the injection front's when there is one), the
// kernel's uinput, the daemon's keyboard cache and real pauses.
SelectionSources system_selection_sources(const DaemonContext& ctx);

inline constexpr const char* kCopyDeviceName = "parlox command";

enum class CopyOutcome : std::uint8_t { Copied, ModifierHeld };

// Blocking: waits for held modifiers (at most `modifier_wait`), then sends
// Ctrl+C, or Ctrl+Shift+C to a terminal, through a one-shot device (or XTEST
// on X11, see SelectionSources).
Result<CopyOutcome> copy_selection(std::span<const std::string> terminal_classes,
                                   std::chrono::milliseconds modifier_wait, window::WindowTracker* tracker,
                                   const SelectionSources& sources);
Result<CopyOutcome> send_copy_chord(std::chrono::milliseconds modifier_wait, const SelectionSources& sources);
Result<CopyOutcome> send_terminal_copy_chord(std::chrono::milliseconds modifier_wait, const SelectionSources& sources);
// True when the copy may go ahead; false (with a warning) when a modifier
// stayed held past the limit.
bool warn_modifier_still_held(std::chrono::milliseconds modifier_wait, const injection::WaitSources& sources);

// The text selected in the focused window: the primary selection, else a
// simulated copy whose clipboard is put back afterwards.
runtime::Task<SelectionResult> get_selected_text(const DaemonContext& ctx);
// The same over `sources`.
runtime::Task<SelectionResult> capture_selected_text(const DaemonContext& ctx, SelectionSources sources);

}  // namespace parlox::daemon
