/*
 * Delivers text to the focused application by typing it, by pasting it with a key chord, or by
 * leaving it on the clipboard. One key injector sits in a breakable lock, is opened on first need
 * and is dropped after a send error, so the next delivery opens a new one. Typing and the paste
 * chord hold that lock while they wait for modifier keys and send. If a modifier stays held, the
 * undelivered text goes to the clipboard instead. After a paste, a background job puts the old
 * clipboard content back.
 */
#include "daemon/injection/injection_front.hpp"

#include <system_error>

#include "daemon/injection/terminal_text.hpp"
#include "daemon/injection/typing_error.hpp"
#include "log/log.hpp"
#include "notify/notification.hpp"
#include "notify/notifier.hpp"
#include "typing/host.hpp"
#include "xkbtype/uinput.hpp"
#include "xkbtype/wayland_vk.hpp"

namespace parlox::daemon::injection {
namespace {

constexpr const char* kInjectionInjectionFrontLog = "parloxd::injection";

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The clipboard must hold the text before the chord asks for it.
constexpr auto kPasteSettle = 50ms;
constexpr auto kRestoreDelay = 500ms;
// How much longer the pasted text waits for a target that has not read it.
constexpr auto kRestoreReadLimit = 2s;

// Modifiers come first and the letter last, the order in which a chord has to be pressed.
constexpr std::uint16_t kCtrlV[] = {xkbtype::evdev::left_ctrl, xkbtype::evdev::v};
constexpr std::uint16_t kCtrlShiftV[] = {xkbtype::evdev::left_ctrl, xkbtype::evdev::left_shift, xkbtype::evdev::v};

template <typename T>
InjectorResult as_injector(xkbtype::Result<std::unique_ptr<T>> made) {
    if (!made) return std::unexpected(made.error());
    return KeyInjectorPtr(std::move(*made));
}

// The message says which step failed; the typing library's error stays attached as its cause.
std::unexpected<Error> failure(std::string message, const xkbtype::Error& cause) {
    return std::unexpected(Error(std::move(message)).with_cause(from_typing_error(cause)));
}

void warn_copied_instead(const InjectionSettings& settings, const std::string& copied) {
    log::warn(kInjectionInjectionFrontLog, "a modifier key was still held after {} ms; copied {} chars to the clipboard instead of typing them",
              settings.modifier_wait.count(), copied.size());
}

// The text from byte `offset` on; all of it when `offset` does not start a
// character inside it.
std::string rest_from(const std::string& text, std::size_t offset) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them.
    // In "éa" (C3 A9 61), offset 2 gives 0x61 & 0xC0 = 0x40 and returns "a"; offset 1 hits A9,
    // gives 0x80 and returns the whole text rather than half a character. An offset equal to the
    // size also returns the whole text.
    const bool boundary = offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
    return boundary ? text.substr(offset) : text;
}

}  // namespace

InjectionSettings InjectionSettings::from(const config::InputConfig& input) {
    return {std::chrono::milliseconds(input.key_delay_ms), std::chrono::milliseconds(input.modifier_wait_ms),
            input.backend};
}

Delivery Delivery::from(const config::InputConfig& input, bool terminal) {
    return {.terminal = terminal,
            .paste = input.paste,
            .keep_on_clipboard = input.clipboard_fallback,
            .clipboard_only = input.clipboard_only};
}

// Each opener captures its own copy of `host`, so the result outlives this call. `uinput_sink` may
// be empty; when set, it is called on every opening, so that a reopened keyboard gets a fresh
// sink. `startup` asks for the long settle and matters to uinput alone.
InjectorOpeners system_injector_openers(xkbtype::Host host,
                                        std::function<std::unique_ptr<xkbtype::UinputSink>()> uinput_sink) {
    InjectorOpeners openers;
    openers.env = host.env;
    openers.uinput = [host, uinput_sink](nanoseconds key_delay, bool startup) {
        xkbtype::UinputOptions options;
        options.long_settle = startup;
        if (uinput_sink) options.sink = uinput_sink();
        return as_injector(xkbtype::open_uinput_keyboard(host, key_delay, std::move(options)));
    };
    openers.wayland_vk = [host](nanoseconds key_delay) {
        return as_injector(xkbtype::connect_wayland_vk(host, key_delay));
    };
    openers.xtest = [host](nanoseconds key_delay) { return as_injector(xkbtype::connect_xtest(host, key_delay)); };
    return openers;
}

Result<KeyInjectorPtr> create_uinput_keyboard(const InjectorOpeners& openers, nanoseconds key_delay, bool startup) {
    auto made = openers.uinput(key_delay, startup);
    if (made) return std::move(*made);
    const std::string text = made.error().full_text();
    // The cause is recognised by its text, not by an error code. A match replaces the whole error
    // with the advice below and drops the cause; other failures keep theirs.
    if (text.find("Permission denied") != std::string::npos || text.find("permission") != std::string::npos) {
        return fail("Cannot open /dev/uinput \u2014 permission denied.\nFix: sudo usermod -aG input $USER");
    }
    return failure("failed to create virtual keyboard", made.error());
}

// A backend named in the settings is tried alone and its error goes to the caller, so a deliberate
// choice is never swapped silently. Auto leaves the switch: it tries the Wayland keyboard when
// WAYLAND_DISPLAY is set, and uses uinput when that fails or the variable is missing. Auto does
// not try XTEST.
Result<KeyInjectorPtr> create_injector(const InjectorOpeners& openers, nanoseconds key_delay, bool startup,
                                       config::InjectorBackend backend) {
    using config::InjectorBackend;
    switch (backend) {
        case InjectorBackend::Uinput:
            return create_uinput_keyboard(openers, key_delay, startup);
        case InjectorBackend::WaylandVk: {
            auto made = openers.wayland_vk(key_delay);
            if (!made) return std::unexpected(from_typing_error(made.error()));
            log::info(kInjectionInjectionFrontLog, "using wayland virtual-keyboard injection backend");
            return std::move(*made);
        }
        case InjectorBackend::Xtest: {
            auto made = openers.xtest(key_delay);
            if (!made) return std::unexpected(from_typing_error(made.error()));
            log::info(kInjectionInjectionFrontLog, "using X11 XTEST injection backend");
            return std::move(*made);
        }
        case InjectorBackend::Auto:
            break;
    }
    // Present even when empty: the session says it is a Wayland one.
    if (openers.env && openers.env("WAYLAND_DISPLAY")) {
        auto made = openers.wayland_vk(key_delay);
        if (made) {
            log::info(kInjectionInjectionFrontLog, "using wayland virtual-keyboard injection backend");
            return std::move(*made);
        }
        log::warn(kInjectionInjectionFrontLog, "wayland virtual-keyboard unavailable, falling back to uinput: {}",
                  made.error().full_text());
    }
    return create_uinput_keyboard(openers, key_delay, startup);
}

// Three values in the notice call's order: the summary is the title here, and
// the text is cut at 77 bytes (on a character boundary), as every notice is.
void notify_copied_instead(notify::Notifier& notifier, std::string_view text) {
    notifier.send({"Modifier key held: text copied to clipboard", notify::truncate_for_notice(text, notify::kNoticeTextBytes),
                   notify::kDefaultTimeoutMs});
}

// WAYLAND_DISPLAY rules X11 out even when it is empty, matching the test in create_injector. A
// Wayland desktop running XWayland usually sets both variables and so counts as Wayland here.
// DISPLAY, by contrast, must have a value.
bool is_x11_session(const EnvLookup& env) {
    if (!env || env("WAYLAND_DISPLAY")) return false;
    const auto display = env("DISPLAY");
    return display && !display->empty();
}

// Builds the notice from where the text ended up and a hint that depends on what was tried. On X11
// with Auto or Uinput the hint is xtest; with Xtest, or with WaylandVk outside X11, it is auto;
// Auto or Uinput elsewhere gets the uinput permission advice. `in_history` counts only when the
// text is not on the clipboard.
std::string not_typed_notice(bool on_clipboard, bool in_history, bool x11, config::InjectorBackend backend) {
    using config::InjectorBackend;
    std::string text = "Could not type the text";
    if (on_clipboard) {
        text += ": it is on the clipboard.";
    } else {
        text += in_history ? ", nor put it on the clipboard: parlox log shows it." : ", nor put it on the clipboard.";
    }
    text += " To type next time, ";
    if (x11 && backend != InjectorBackend::Xtest) {
        text += "set [input] backend = \"xtest\" (no permission needed) or run parlox setup for /dev/uinput.";
    } else if (backend == InjectorBackend::Xtest || backend == InjectorBackend::WaylandVk) {
        // The chosen keyboard failed: the one that works on every desktop.
        text += "set [input] backend = \"auto\" and run parlox setup for /dev/uinput.";
    } else {
        text += "run parlox setup for /dev/uinput (or: sudo usermod -aG input $USER, then log in again).";
    }
    return text;
}

// Fills in the probe and clipboard factory when the options leave them empty, so the other methods
// call them without checking. The members are read from `options_`, since the parameter has been
// moved from.
InjectionFront::InjectionFront(InjectionFrontOptions options) : options_(std::move(options)) {
    if (!options_.probe) {
        // The daemon's cache lives as long as the process: nothing to own.
        options_.probe = std::shared_ptr<ModifierProbe>(std::shared_ptr<void>(), &process_keyboard_cache());
    }
    if (!options_.clipboard) {
        options_.clipboard = [host = typing::make_typing_host(options_.openers.env)] {
            return xkbtype::system_clipboard(host);
        };
    }
}

// Destroying a std::thread that is still joinable ends the process, so each one is joined. This
// can hold up destruction for the restore delay plus the wait for a reader. The jobs never take
// `threads_m_`, so joining under it cannot deadlock.
InjectionFront::~InjectionFront() {
    std::lock_guard lk(threads_m_);
    for (auto& restore : restores_) restore.thread.join();
}

std::shared_ptr<xkbtype::Clipboard> InjectionFront::make_clipboard() const { return options_.clipboard(); }

// Waits while another call is typing, since that call holds the same lock. A broken lock also
// answers false.
bool InjectionFront::has_injector() {
    auto slot = keyboard_.lock();
    return slot && (*slot)->has_value();
}

WaitSources InjectionFront::wait_sources() const {
    return {.modifier_held = [probe = options_.probe] { return probe->any_modifier_held(); },
            .clock = options_.clock};
}

// Opens the keyboard ahead of the first delivery, with the long settle where uinput is used.
// Failure is only logged: the slot stays empty and lock_with_injector tries again on the next
// delivery.
void InjectionFront::init_virtual_keyboard(nanoseconds key_delay, config::InjectorBackend backend) {
    auto slot = keyboard_.lock();
    if (!slot) {
        log::warn(kInjectionInjectionFrontLog, "failed to initialize virtual keyboard: keyboard mutex poisoned");
        return;
    }
    // An injector that is already open stays, whatever `backend` says.
    if ((*slot)->has_value()) return;
    auto made = create_injector(options_.openers, key_delay, true, backend);
    if (!made) {
        log::warn(kInjectionInjectionFrontLog, "failed to initialize virtual keyboard: {}", made.error().full_text());
        return;
    }
    **slot = std::move(*made);
    log::info(kInjectionInjectionFrontLog, "virtual keyboard initialized");
}

// Returns the guard itself, so the caller keeps the lock for as long as it uses the injector. An
// open injector is reused even if `settings.backend` has changed since; the backend counts only
// when the slot is empty. The key delay has no such limit, because callers set it again before
// sending.
Result<InjectionFront::SlotGuard> InjectionFront::lock_with_injector(const InjectionSettings& settings) {
    auto slot = keyboard_.lock();
    if (!slot) return fail("keyboard mutex poisoned");
    if (!(*slot)->has_value()) {
        auto made = create_injector(options_.openers, settings.key_delay, false, settings.backend);
        if (!made) return std::unexpected(made.error());
        **slot = std::move(*made);
    }
    return std::move(*slot);
}

Result<xkbtype::TypeOutcome> InjectionFront::guarded_typing(std::string_view text, const InjectionSettings& settings,
                                                            const ModifierWait& how, bool clear_line_first) {
    auto locked = lock_with_injector(settings);
    if (!locked) return std::unexpected(locked.error());
    Slot& slot = **locked;
    // Refreshed under the lock, which may have been long in coming, so the wait below starts from
    // the current keyboards.
    options_.probe->refresh();
    const WaitSources sources = wait_sources();
    // Nothing has been typed yet, so the stop offset is 0 and a caller that copies the rest copies
    // the whole text.
    if (wait_for_modifier_release(how, sources).blocked()) return xkbtype::TypeOutcome::stopped(0);
    xkbtype::KeyInjector& injector = **slot;
    injector.set_key_delay(settings.key_delay);
    // Comes after the wait, because a modifier still held would combine with the clearing keys and
    // turn them into shortcuts.
    if (clear_line_first) clear_terminal_line(injector);
    // The same rule is checked again during typing, since the user can press a modifier halfway
    // through. That ends in an outcome that is not completed, not in an error.
    auto typed = injector.type_text(text, [&](std::size_t) { return modifier_stop_check(how, sources); });
    if (!typed) {
        // The injector may be unusable after an error. Emptying the slot makes the next
        // lock_with_injector open another.
        slot.reset();
        return failure("failed to type text", typed.error());
    }
    return *typed;
}

Result<xkbtype::TypeOutcome> InjectionFront::type_with_modifier_guard(std::string_view text,
                                                                      const InjectionSettings& settings,
                                                                      bool clear_line_first) {
    return guarded_typing(text, settings, LimitedWait{settings.modifier_wait}, clear_line_first);
}

// Typing without the clipboard: a stop comes back to the caller as an outcome, and nothing is
// copied. Its offset counts bytes of the text after control characters were removed, not of the
// `text` passed in.
Result<xkbtype::TypeOutcome> InjectionFront::inject_plain_text(std::string_view text,
                                                               const InjectionSettings& settings,
                                                               std::shared_ptr<std::atomic<bool>> cancel,
                                                               std::shared_ptr<ModifierWaitState> state) {
    const std::string stripped = strip_control_chars(text);
    return guarded_typing(stripped, settings, CancellableWait{std::move(cancel), std::move(state)}, false);
}

InjectResult InjectionFront::inject_text(std::string_view text, const InjectionSettings& settings,
                                         const Delivery& delivery) {
    return inject_text(text, settings, delivery, make_clipboard());
}

// Control characters are removed first, whichever way the text goes out. `clipboard_only` wins
// over `paste`, and typing is what remains. The result is nullopt when the text went out as asked,
// the copied text when a held modifier prevented that, or an error.
InjectResult InjectionFront::inject_text(std::string_view text, const InjectionSettings& settings,
                                         const Delivery& delivery, std::shared_ptr<xkbtype::Clipboard> clipboard) {
    const std::string stripped = strip_control_chars(text);
    if (delivery.clipboard_only) {
        if (auto set = clipboard->set_text(stripped); !set) {
            return failure("failed to set clipboard in clipboard-only mode", set.error());
        }
        return std::nullopt;
    }
    if (delivery.paste) return paste(stripped, settings, delivery, clipboard);
    return type_or_copy(stripped, settings, delivery, delivery.keep_on_clipboard, *clipboard);
}

InjectResult InjectionFront::type_or_copy(const std::string& text, const InjectionSettings& settings,
                                          const Delivery& delivery, bool keep_on_clipboard,
                                          xkbtype::Clipboard& clipboard) {
    // Three outcomes follow. With "hello world" stopped at byte 6, "world" is copied and returned,
    // even if `keep_on_clipboard` is off, as it would otherwise be lost. Completed typing returns
    // nullopt. An error is returned after the optional copy.
    auto typed = type_with_modifier_guard(text, settings, delivery.clear_line_first);
    if (typed && !typed->completed) {
        std::string rest = rest_from(text, typed->stopped_at);
        if (auto set = clipboard.set_text(rest); !set) {
            return failure("a modifier key was held, and copying the text to the clipboard instead failed",
                           set.error());
        }
        warn_copied_instead(settings, rest);
        return rest;
    }
    // Reached after completed and failed typing alike, so the text can still be pasted by hand. A
    // failed copy is just a warning here, because the typing result decides what the caller gets.
    if (keep_on_clipboard) {
        if (auto set = clipboard.set_text(text); !set) {
            log::warn(kInjectionInjectionFrontLog, "failed to set clipboard fallback: {}", set.error().full_text());
        }
    }
    if (!typed) return std::unexpected(typed.error());
    return std::nullopt;
}

// Saves the clipboard, puts the text on it, sends the chord and then schedules the restore. The
// order matters: the old content must be read before it is overwritten, and the chord must not
// come before the new content is set.
InjectResult InjectionFront::paste(const std::string& text, const InjectionSettings& settings,
                                   const Delivery& delivery, const std::shared_ptr<xkbtype::Clipboard>& clipboard) {
    auto saved = clipboard->get_text();
    if (!saved) {
        log::warn(kInjectionInjectionFrontLog, "clipboard unreadable as text, typing instead of pasting: {}", saved.error().full_text());
        // Content that cannot be read as text, such as an image, could not be put back later, so
        // the text is typed. Passing false keeps the clipboard as it is unless a held modifier
        // stops the typing.
        return type_or_copy(text, settings, delivery, false, *clipboard);
    }
    if (auto set = clipboard->set_text(text); !set) return failure("failed to set clipboard for paste injection", set.error());
    options_.clock.sleep(kPasteSettle);

    // True when a modifier stayed held and nothing was sent. The keyboard
    // lock is let go when it returns.
    const auto send_chord = [&]() -> Result<bool> {
        auto locked = lock_with_injector(settings);
        if (!locked) return std::unexpected(locked.error());
        Slot& slot = **locked;
        options_.probe->refresh();
        if (wait_for_modifier_release(LimitedWait{settings.modifier_wait}, wait_sources()).blocked()) return true;
        xkbtype::KeyInjector& injector = **slot;
        injector.set_key_delay(settings.key_delay);
        if (delivery.clear_line_first) clear_terminal_line(injector);
        // Terminals commonly paste on Ctrl+Shift+V, since Ctrl+V has another meaning there.
        const std::span<const std::uint16_t> chord = delivery.terminal ? std::span<const std::uint16_t>(kCtrlShiftV)
                                                                          : std::span<const std::uint16_t>(kCtrlV);
        if (auto sent = injector.send_chord(chord); !sent) {
            slot.reset();
            return failure("failed to send paste combo", sent.error());
        }
        return false;
    };
    // An error means the chord failed, true means a modifier blocked it, and false means it was
    // sent. The restore starts only in the last case; in the other two the clipboard must keep the
    // text.
    const auto blocked = send_chord();
    if (blocked && *blocked) {
        // The clipboard keeps the text: it is where the user finds it.
        warn_copied_instead(settings, text);
        return text;
    }
    // A paste that failed leaves its text where the user can paste it: the
    // caller says it is on the clipboard.
    if (!blocked) return std::unexpected(blocked.error());
    if (!delivery.keep_on_clipboard) start_restore(std::move(*saved), text, clipboard);
    return std::nullopt;
}

// Puts `saved` back unless the clipboard has changed meanwhile. If "A" was saved and "B" pasted, a
// clipboard still holding "B" becomes "A" again; if the user has copied "C", it stays "C". The
// result of the read wait is ignored, so a target that never reads the text does not prevent the
// restore.
void InjectionFront::restore_clipboard_after_paste(nanoseconds delay, const std::string& saved,
                                                   const std::string& pasted, xkbtype::Clipboard& clipboard,
                                                   const WaitClock& clock) {
    clock.sleep(delay);
    // A target on a busy machine may ask for the text later than that.
    (void)clipboard.wait_until_read(kRestoreReadLimit);
    auto now = clipboard.get_text();
    if (!now) {
        log::warn(kInjectionInjectionFrontLog, "failed to read clipboard before restore, skipping restore: {}", now.error().full_text());
        return;
    }
    if (*now != pasted) {
        log::debug(kInjectionInjectionFrontLog, "clipboard changed during paste injection; skipping restore");
        return;
    }
    if (auto set = clipboard.set_text(saved); !set) {
        log::warn(kInjectionInjectionFrontLog, "failed to restore clipboard: {}", set.error().full_text());
    }
}

// The job owns copies of all it uses, including the clock and a share of the clipboard, and does
// not touch this object. A starter given in the options replaces the owned thread and then has to
// run the job itself.
void InjectionFront::start_restore(std::string saved, std::string pasted,
                                   std::shared_ptr<xkbtype::Clipboard> clipboard) {
    auto job = [saved = std::move(saved), pasted = std::move(pasted), clipboard = std::move(clipboard),
                clock = options_.clock] { restore_clipboard_after_paste(kRestoreDelay, saved, pasted, *clipboard, clock); };
    const Status started = options_.start_restore ? options_.start_restore(std::move(job)) : start_owned_thread(std::move(job));
    // The clipboard then keeps the pasted text.
    if (!started) log::warn(kInjectionInjectionFrontLog, "failed to start clipboard restore: {}", started.error().full_text());
}

Status InjectionFront::start_owned_thread(std::function<void()> job) {
    std::lock_guard lk(threads_m_);
    // Finished threads are removed here, so the list does not grow with each paste. Their flag is
    // set as the last step of the thread, which keeps the join short.
    std::erase_if(restores_, [](Restore& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
    });
    // Shared by the thread and its list entry, so both can use the flag whichever of them goes
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([job = std::move(job), done] {
            job();
            done->store(true);
        });
        restores_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

// Sets only the openers; the constructor supplies the process-wide probe and a clipboard factory.
// That factory uses the same `env`, which reaches it through the openers.
std::shared_ptr<InjectionFront> make_injection_front(EnvLookup env) {
    InjectionFrontOptions options;
    options.openers = system_injector_openers(typing::make_typing_host(std::move(env)));
    return std::make_shared<InjectionFront>(std::move(options));
}

}  // namespace parlox::daemon::injection
