// Finished text into the focused window: typing, pasting with the previous
// clipboard put back, or clipboard only, each after held modifiers are let go.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/types.hpp"
#include "daemon/injection/breakable_lock.hpp"
#include "daemon/injection/keyboard_cache.hpp"
#include "daemon/injection/modifier_wait.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "xkbtype/clipboard.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/keyboard.hpp"

namespace parlox::notify {
class Notifier;
}

namespace parlox::daemon::injection {

// From the loaded [input] section.
struct InjectionSettings {
    std::chrono::milliseconds key_delay{2};
    std::chrono::milliseconds modifier_wait{10000};
    config::InjectorBackend backend = config::InjectorBackend::Auto;

    static InjectionSettings from(const config::InputConfig& input);
};

// How one text is delivered.
struct Delivery {
    bool terminal = false;           // paste with Ctrl+Shift+V
    bool paste = false;              // [input] paste
    bool keep_on_clipboard = false;  // [input] clipboard_fallback
    bool clipboard_only = false;     // [input] clipboard_only
    bool clear_line_first = false;   // command mode into a terminal only

    static Delivery from(const config::InputConfig& input, bool terminal);
};

// Success with none: the text went where it was meant to. Success with a
// text: a modifier stayed held and that text went to the clipboard instead.
using InjectResult = Result<std::optional<std::string>>;

using KeyInjectorPtr = std::unique_ptr<xkbtype::KeyInjector>;
using InjectorResult = xkbtype::Result<KeyInjectorPtr>;

// How each kind of injector is made; tests hand in their own.
struct InjectorOpeners {
    EnvLookup env;  // WAYLAND_DISPLAY steers `auto`
    std::function<InjectorResult(std::chrono::nanoseconds key_delay, bool startup)> uinput;
    std::function<InjectorResult(std::chrono::nanoseconds key_delay)> wayland_vk;
    std::function<InjectorResult(std::chrono::nanoseconds key_delay)> xtest;
};

// The real injectors over `host`. `uinput_sink`, when set, makes the uinput
// device's sink in place of the kernel's.
InjectorOpeners system_injector_openers(xkbtype::Host host,
                                        std::function<std::unique_ptr<xkbtype::UinputSink>()> uinput_sink = {});

// A uinput failure that mentions permission becomes the usermod advice.
Result<KeyInjectorPtr> create_uinput_keyboard(const InjectorOpeners& openers, std::chrono::nanoseconds key_delay,
                                              bool startup);
// `auto` tries the Wayland virtual keyboard when WAYLAND_DISPLAY is present,
// else (or after a warning) uinput; it never chooses XTEST.
Result<KeyInjectorPtr> create_injector(const InjectorOpeners& openers, std::chrono::nanoseconds key_delay,
                                       bool startup, config::InjectorBackend backend);

// The modifier warning's notice: summary "Modifier key held: text copied to
// clipboard", the copied text cut for a notice, 2000 ms.
void notify_copied_instead(notify::Notifier& notifier, std::string_view text);

// An X11 session: DISPLAY names a display and WAYLAND_DISPLAY is absent.
bool is_x11_session(const EnvLookup& env);

// The notice for a text that could not be typed: where the text is now, and
// what makes the next one type (XTEST on X11, else the uinput permission).
std::string not_typed_notice(bool on_clipboard, bool in_history, bool x11, config::InjectorBackend backend);

struct InjectionFrontOptions {
    InjectorOpeners openers;
    // None: the daemon's keyboard cache.
    std::shared_ptr<ModifierProbe> probe;
    WaitClock clock = WaitClock::system();
    // How the clipboard for a call is made (system_clipboard of the typing
    // host); none: the X11 or Wayland clipboard of `openers.env`.
    std::function<std::shared_ptr<xkbtype::Clipboard>()> clipboard;
    // Runs a clipboard restore off the caller's thread; an error when it
    // cannot be started. None: a thread the front owns.
    std::function<Status(std::function<void()>)> start_restore;
};

// The daemon's one shared injector behind the keyboard lock, and the
// injection operations. All of them block; callers run them on blocking
// threads. Every injection is serialised by the keyboard lock.
class InjectionFront {
public:
    explicit InjectionFront(InjectionFrontOptions options);
    // Waits for the restores still running.
    ~InjectionFront();
    InjectionFront(const InjectionFront&) = delete;
    InjectionFront& operator=(const InjectionFront&) = delete;

    // Start-up: makes the injector unless one is there; logs the outcome.
    void init_virtual_keyboard(std::chrono::nanoseconds key_delay, config::InjectorBackend backend);

    InjectResult inject_text(std::string_view text, const InjectionSettings& settings, const Delivery& delivery,
                             std::shared_ptr<xkbtype::Clipboard> clipboard);
    // inject_text with a clipboard made for this call.
    InjectResult inject_text(std::string_view text, const InjectionSettings& settings, const Delivery& delivery);

    // The typing step of inject_text: waits for the modifiers, then types
    // with the stop check over the same wait.
    Result<xkbtype::TypeOutcome> type_with_modifier_guard(std::string_view text, const InjectionSettings& settings,
                                                          bool clear_line_first);
    // The streaming worker's typing: a cancellable wait, no clipboard.
    Result<xkbtype::TypeOutcome> inject_plain_text(std::string_view text, const InjectionSettings& settings,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   std::shared_ptr<ModifierWaitState> state);

    std::shared_ptr<xkbtype::Clipboard> make_clipboard() const;
    // Whether an injector exists now (false while the lock is broken).
    bool has_injector();

    // The restore that runs after a paste: `delay` later it puts `saved`
    // back, unless the clipboard no longer holds `pasted`.
    static void restore_clipboard_after_paste(std::chrono::nanoseconds delay, const std::string& saved,
                                              const std::string& pasted, xkbtype::Clipboard& clipboard,
                                              const WaitClock& clock);

private:
    using Slot = std::optional<KeyInjectorPtr>;
    using SlotGuard = BreakableLock<Slot>::Guard;

    Result<SlotGuard> lock_with_injector(const InjectionSettings& settings);
    WaitSources wait_sources() const;
    Result<xkbtype::TypeOutcome> guarded_typing(std::string_view text, const InjectionSettings& settings,
                                                const ModifierWait& how, bool clear_line_first);
    InjectResult paste(const std::string& text, const InjectionSettings& settings, const Delivery& delivery,
                       const std::shared_ptr<xkbtype::Clipboard>& clipboard);
    InjectResult type_or_copy(const std::string& text, const InjectionSettings& settings, const Delivery& delivery,
                              bool keep_on_clipboard, xkbtype::Clipboard& clipboard);
    void start_restore(std::string saved, std::string pasted, std::shared_ptr<xkbtype::Clipboard> clipboard);
    Status start_owned_thread(std::function<void()> job);

    InjectionFrontOptions options_;
    BreakableLock<Slot> keyboard_;
    std::mutex threads_m_;
    struct Restore {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Restore> restores_;
};

// The daemon's front: the real injectors and clipboards of the desktop that
// `env` names, and the daemon's keyboard cache.
std::shared_ptr<InjectionFront> make_injection_front(EnvLookup env);

}  // namespace parlox::daemon::injection
