/*
 * Fetches the text the user has selected in whatever window has the focus. capture_selected_text
 * tries the primary selection first; if that gives nothing, it saves the clipboard, sends a copy
 * shortcut, reads the clipboard and puts the old text back. copy_selection picks the shortcut by
 * window class, and send_chord delivers it through a short-lived uinput device or XTEST.
 * Clipboard, device, key state and pauses all come from SelectionSources, and the blocking calls
 * run on the context's pool. The order of save, copy, read and restore must hold, or the user's
 * clipboard is lost.
 */
#include "daemon/selection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/context.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "daemon/injection/typing_error.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "typing/host.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kSelectionLog = "parloxd::selection";
constexpr const char* kUinputPath = "/dev/uinput";

namespace key {
// Linux input event codes, which stand for key positions and go to the device unchanged.
constexpr std::uint16_t left_ctrl = 29, left_shift = 42, c = 46;
}

struct KeyEvent {
    std::uint16_t code;
    bool down;
};

// The modifier goes down before the letter and up after it, so the letter is seen with Ctrl held.
// Each press has its release, or a key would stay down.
constexpr std::array<KeyEvent, 4> kCopyEvents{{{key::left_ctrl, true}, {key::c, true}, {key::c, false},
                                               {key::left_ctrl, false}}};
// Terminals need Shift as well, since plain Ctrl+C there interrupts the running program.
constexpr std::array<KeyEvent, 6> kTerminalCopyEvents{{{key::left_ctrl, true}, {key::left_shift, true},
                                                       {key::c, true}, {key::c, false}, {key::left_shift, false},
                                                       {key::left_ctrl, false}}};

// Blocks the calling thread, so it belongs on a pool thread and not in the event loop.
void pause(const SelectionSources& sources, std::chrono::nanoseconds d) {
    if (sources.sleep) {
        sources.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

Error device_error(std::string what, const xkbtype::Error& cause) {
    Error e(std::move(what));
    e.with_cause(injection::from_typing_error(cause));
    return e;
}

// A one-shot device declaring the shortcut's keys, settled and ready.
Result<std::unique_ptr<xkbtype::UinputSink>> make_copy_device(std::span<const KeyEvent> events,
                                                              const SelectionSources& sources) {
    std::unique_ptr<xkbtype::UinputSink> sink = sources.uinput ? sources.uinput() : nullptr;
    if (!sink) return fail("failed to create VirtualDeviceBuilder");
    if (auto s = sink->open(kUinputPath); !s) return std::unexpected(device_error("failed to create VirtualDeviceBuilder", s.error()));
    std::vector<std::uint16_t> declared;
    // Each key occurs in a press and a release but is declared once: the four events of
    // kCopyEvents declare two codes. Declaring comes before create(), because a uinput device's
    // keys are fixed once it exists.
    for (const KeyEvent& e : events) {
        if (std::find(declared.begin(), declared.end(), e.code) != declared.end()) continue;
        declared.push_back(e.code);
        if (auto s = sink->enable_keys(e.code, e.code); !s) {
            sink->destroy();
            return std::unexpected(device_error("failed to register key events", s.error()));
        }
    }
    auto built = sink->setup(kCopyDeviceName);
    // Runs only when setup succeeded, so `built` holds the first error of the two steps.
    if (built) built = sink->create();
    if (!built) {
        sink->destroy();
        return std::unexpected(device_error("failed to build uinput device", built.error()));
    }
    // The desktop needs a moment to pick up a new input device, and keys sent before that would be
    // lost.
    pause(sources, sources.timings.device_settle);
    return sink;
}

// The shortcut's keys pressed in order and let go in reverse, through XTEST.
Status xtest_chord(std::span<const KeyEvent> events, const SelectionSources& sources) {
    // Callers check that `sources.xtest` is set; calling an empty function would throw.
    auto keyboard = sources.xtest();
    if (!keyboard) return std::unexpected(device_error("failed to connect the XTEST keyboard", keyboard.error()));
    std::vector<std::uint16_t> codes;
    for (const KeyEvent& e : events) {
        // Only the presses are collected, since the keyboard's send_chord does the releases
        // itself. The terminal shortcut becomes 29, 42, 46.
        if (e.down) codes.push_back(e.code);
    }
    if (auto sent = (*keyboard)->send_chord(codes); !sent) {
        return std::unexpected(device_error("failed to send the copy shortcut through XTEST", sent.error()));
    }
    return {};
}

// One device for one shortcut: made, used and destroyed here. On X11 XTEST
// stands in when no device can be made, so that the copy works wherever
// typing does.
Result<CopyOutcome> send_chord(std::span<const KeyEvent> events, std::chrono::milliseconds modifier_wait,
                               const SelectionSources& sources) {
    // A modifier the user still holds would join the shortcut, turning Ctrl+C into Ctrl+Alt+C, for
    // example. This ends as an outcome and not as an error, before any device is made.
    if (!warn_modifier_still_held(modifier_wait, sources.modifiers)) return CopyOutcome::ModifierHeld;
    // With XTEST preferred, its failure is final and uinput is not tried.
    if (sources.xtest && sources.prefer_xtest) {
        if (auto sent = xtest_chord(events, sources); !sent) return std::unexpected(sent.error());
        return CopyOutcome::Copied;
    }
    auto device = make_copy_device(events, sources);
    if (!device) {
        // XTEST stands in only when the device could not be made. A write that fails later is not
        // repeated through it, as part of the shortcut may have been sent by then.
        if (!sources.xtest) return std::unexpected(device.error());
        log::info(kSelectionLog, "no uinput device for the copy ({}); sending it through XTEST", device.error().full_text());
        if (auto sent = xtest_chord(events, sources); !sent) {
            return std::unexpected(Error("no uinput device (" + device.error().full_text() + "), and XTEST failed too")
                                       .with_cause(sent.error()));
        }
        return CopyOutcome::Copied;
    }
    std::unique_ptr<xkbtype::UinputSink>& sink = *device;
    for (const KeyEvent& e : events) {
        // The value is 1 for a press and 0 for a release. The sync event closes the report, and
        // each key change gets a report of its own, so their order is kept.
        const std::array<xkbtype::InputEvent, 2> report{{{xkbtype::ev_key, e.code, e.down ? 1 : 0},
                                                         {xkbtype::ev_syn, 0, 0}}};
        if (auto s = sink->write(report); !s) {
            sink->destroy();
            return std::unexpected(injection::from_typing_error(s.error()));
        }
        pause(sources, sources.timings.after_event);
    }
    sink->destroy();
    return CopyOutcome::Copied;
}

// Step 7: puts the saved text back unless someone else wrote the clipboard meanwhile.
void restore_clipboard(xkbtype::Clipboard& clipboard, const std::string& saved, const std::string& copied) {
    auto now = clipboard.get_text();
    // A failed read may mean that the clipboard now holds something other than text, which a
    // restore would overwrite.
    if (!now) {
        log::warn(kSelectionLog, "failed to read clipboard before restore, skipping restore: {}", now.error().full_text());
        return;
    }
    if (*now != copied) {
        log::debug(kSelectionLog, "clipboard changed during selection capture; skipping restore");
        return;
    }
    if (auto s = clipboard.set_text(saved); !s) {
        log::warn(kSelectionLog, "failed to restore clipboard after selection capture: {}", s.error().full_text());
    }
}

// Shortens the refusals in capture_selected_text; `detail` stays empty for kinds whose message
// does not use it.
SelectionResult unexpected(SelectionError::Kind kind, std::string detail = {}) {
    return std::unexpected(SelectionError{kind, std::move(detail)});
}

}  // namespace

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
    // Reached only by a value outside the enumerators, as each case above returns.
    return "failed to copy selection: " + error.detail;
}

// Builds the real sources from the context. The input settings are copied here, so a later change
// of the configuration does not reach sources already built.
SelectionSources system_selection_sources(const DaemonContext& ctx) {
    SelectionSources sources;
    if (ctx.injection) {
        sources.clipboard = [front = ctx.injection] { return front->make_clipboard(); };
    } else {
        sources.clipboard = [host = typing::make_typing_host(ctx.env)] { return xkbtype::system_clipboard(host); };
    }
    sources.uinput = [] { return xkbtype::kernel_uinput_sink(); };
    // Outside X11 `xtest` stays empty, and send_chord reads that as having no substitute for
    // uinput.
    if (injection::is_x11_session(ctx.env)) {
        sources.xtest = [host = typing::make_typing_host(ctx.env),
                         delay = std::chrono::milliseconds(ctx.config.input.key_delay_ms)] {
            return injection::system_injector_openers(host).xtest(delay);
        };
        sources.prefer_xtest = ctx.config.input.backend == config::InjectorBackend::Xtest;
    }
    sources.modifiers = injection::process_wait_sources();
    return sources;
}

// True means that the shortcut may be sent. Only the StillHeld outcome stops it; any other way for
// the wait to end counts as released.
bool warn_modifier_still_held(std::chrono::milliseconds modifier_wait, const injection::WaitSources& sources) {
    const auto outcome = injection::wait_for_modifier_release(injection::LimitedWait{modifier_wait}, sources);
    if (outcome.kind != injection::ModifierWaitOutcome::Kind::StillHeld) return true;
    log::warn(kSelectionLog, "a modifier key was still held after {} ms; skipped the selection copy", modifier_wait.count());
    return false;
}

Result<CopyOutcome> send_copy_chord(std::chrono::milliseconds modifier_wait, const SelectionSources& sources) {
    return send_chord(kCopyEvents, modifier_wait, sources);
}

Result<CopyOutcome> send_terminal_copy_chord(std::chrono::milliseconds modifier_wait, const SelectionSources& sources) {
    return send_chord(kTerminalCopyEvents, modifier_wait, sources);
}

Result<CopyOutcome> copy_selection(std::span<const std::string> terminal_classes,
                                   std::chrono::milliseconds modifier_wait, window::WindowTracker* tracker,
                                   const SelectionSources& sources) {
    // Without a tracker, or when it reports no class, the window is treated as no terminal and
    // gets plain Ctrl+C.
    std::optional<std::string> cls = tracker ? tracker->focused_window_class() : std::nullopt;
    if (cls && injection::is_terminal_class(*cls, terminal_classes)) {
        return send_terminal_copy_chord(modifier_wait, sources);
    }
    return send_copy_chord(modifier_wait, sources);
}

runtime::Task<SelectionResult> get_selected_text(const DaemonContext& ctx) {
    // Sources set in the context win. Otherwise they are built anew for each capture, which picks
    // up the current input settings.
    auto capturing = capture_selected_text(ctx, ctx.selection ? *ctx.selection : system_selection_sources(ctx));
    co_return co_await std::move(capturing);
}

// `sources` is taken by value because the copy step on the pool refers to it in this coroutine's
// frame. `ctx` is a reference and must outlive the capture.
runtime::Task<SelectionResult> capture_selected_text(const DaemonContext& ctx, SelectionSources sources) {
    using K = SelectionError::Kind;
    std::shared_ptr<xkbtype::Clipboard> clipboard = sources.clipboard();

    // Each pool call holds its own share of the clipboard, so the object lives until that call has
    // returned.
    auto reading_primary = runtime::run_blocking(ctx.blocking, [clipboard] { return clipboard->get_primary_text(); });
    xkbtype::Result<std::string> primary = co_await std::move(reading_primary);
    // A primary selection ends the capture with the clipboard untouched. An error here is treated
    // like an empty selection and leads on to the simulated copy.
    if (primary && !primary->empty()) co_return std::move(*primary);

    auto saving = runtime::run_blocking(ctx.blocking, [clipboard] { return clipboard->get_text(); });
    xkbtype::Result<std::string> saved_read = co_await std::move(saving);
    // Stays unset when the clipboard could not be read as text; the restore and the comparison at
    // the end are then both skipped.
    std::optional<std::string> saved;
    if (saved_read) {
        saved = std::move(*saved_read);
    } else {
        log::warn(kSelectionLog,
                  "clipboard holds non-text content (image, files, ...); the simulated copy will overwrite it and it "
                  "cannot be restored");
    }

    co_await runtime::sleep_for(sources.timings.before_copy);

    // These copies stay in the coroutine's frame while the pool thread reads them, so the thread
    // does not touch the configuration.
    const std::vector<std::string> terminal_classes = ctx.config.input.terminal_classes;
    const std::chrono::milliseconds modifier_wait(ctx.config.input.modifier_wait_ms);
    std::shared_ptr<window::WindowTracker> tracker = ctx.window_tracker;
    auto copying = runtime::run_blocking(ctx.blocking, [&terminal_classes, modifier_wait, tracker, &sources] {
        return copy_selection(terminal_classes, modifier_wait, tracker.get(), sources);
    });
    // Three layers: an empty optional means that the copy threw, an error inside it that the copy
    // failed, and a value tells whether the keys were sent.
    std::optional<Result<CopyOutcome>> copied;
    std::string panic;
    try {
        copied.emplace(co_await std::move(copying));
    } catch (const std::exception& e) {
        panic = e.what();
    }
    if (!copied) co_return unexpected(K::CopyTaskPanicked, std::move(panic));
    if (!*copied) co_return unexpected(K::CopyFailed, copied->error().full_text());
    // No key was sent in this case, so the clipboard still holds what it did and needs no restore.
    if (**copied == CopyOutcome::ModifierHeld) co_return unexpected(K::ModifierHeld);

    // The focused program handles the shortcut in its own time. Read too early, the clipboard
    // would still show the old text and the capture would end as ClipboardUnchanged.
    co_await runtime::sleep_for(sources.timings.before_read);
    auto reading = runtime::run_blocking(ctx.blocking, [clipboard] { return clipboard->get_text(); });
    xkbtype::Result<std::string> text = co_await std::move(reading);
    if (!text) co_return unexpected(K::ClipboardReadFailed, text.error().full_text());

    // Comes before the checks below, so the old text returns even when the capture is refused:
    // with "old" saved and "" read, "old" is put back and the result is NothingCopied. A restore
    // that fails is only logged, and the selection is still returned.
    if (saved && *text != *saved) {
        auto restoring = runtime::run_blocking(ctx.blocking, [clipboard, &saved, &text] {
            restore_clipboard(*clipboard, *saved, *text);
        });
        co_await std::move(restoring);
    }
    if (text->empty()) co_return unexpected(K::NothingCopied);
    // Text equal to the saved one is taken to mean that the shortcut copied nothing.
    if (saved && *text == *saved) co_return unexpected(K::ClipboardUnchanged);
    co_return std::move(*text);
}

}  // namespace parlox::daemon
