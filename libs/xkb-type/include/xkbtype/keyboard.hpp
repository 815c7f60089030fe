#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xkbtype/clipboard.hpp"
#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/layout.hpp"
// UinputOptions owns a sink: its destructor needs the complete type.
#include "xkbtype/uinput.hpp"

namespace xkbtype {

class XtestKeyboard;

struct TypeOutcome {
    bool completed = true;
    std::size_t stopped_at = 0;  // byte offset of the first piece not sent

    static TypeOutcome done() { return {}; }
    static TypeOutcome stopped(std::size_t offset) { return {false, offset}; }
    bool operator==(const TypeOutcome&) const = default;
};

// Receives the byte offset about to be typed; true stops there.
using StopCheck = std::function<bool(std::size_t offset)>;

// Types into the focused window. Every operation starts by releasing the
// modifiers and leaves every key it pressed released.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    virtual Result<TypeOutcome> type_text(std::string_view text, const StopCheck& should_stop) = 0;
    virtual Status backspace(std::size_t count) = 0;
    virtual Status send_chord(std::span<const std::uint16_t> codes) = 0;
    virtual void set_key_delay(std::chrono::nanoseconds delay) = 0;
};

namespace evdev {
inline constexpr std::uint16_t left_shift = 42, right_shift = 54, left_ctrl = 29, right_ctrl = 97,
                               left_alt = 56, right_alt = 100, left_super = 125, right_super = 126,
                               backspace = 14, v = 47;
}

struct TypeStep {
    std::size_t offset;
    KeySequence keys;
    bool operator==(const TypeStep&) const = default;
};
struct PasteStep {
    std::size_t begin;
    std::size_t end;
    bool operator==(const PasteStep&) const = default;
};
using TypeSegment = std::variant<TypeStep, PasteStep>;

// Characters the layout has are typed; each run of the others is pasted.
std::vector<TypeSegment> plan_segments(std::string_view text, const LayoutKeymap& layout);

// Where key events go: a uinput device or the XTEST keyboard.
class KeyDevice {
public:
    virtual ~KeyDevice() = default;
    virtual Status send(std::uint16_t evdev_code, bool pressed) = 0;
    virtual Status flush() = 0;
    // Waits until the receiver has handled what was sent (XTEST only).
    virtual Status round_trip() = 0;
    virtual std::chrono::nanoseconds pause_after_event(std::chrono::nanoseconds key_delay) const = 0;
};

class VirtualKeyboard : public KeyInjector {
public:
    VirtualKeyboard(std::unique_ptr<KeyDevice> device, LayoutKeymap layout, std::shared_ptr<Clipboard> clipboard,
                    Host host, std::chrono::nanoseconds key_delay, bool allow_layout_switch);

    Result<TypeOutcome> type_text(std::string_view text, const StopCheck& should_stop) override;
    Status backspace(std::size_t count) override;
    Status send_chord(std::span<const std::uint16_t> codes) override;
    void set_key_delay(std::chrono::nanoseconds delay) override { key_delay_ = delay; }

    const LayoutKeymap& layout() const { return layout_; }
    // Carries out a plan for `text` with `layout` (also used for other
    // input sources of the desktop).
    Result<TypeOutcome> run_segments(std::string_view text, const std::vector<TypeSegment>& plan,
                                     std::uint16_t level3_key, const StopCheck& should_stop);

private:
    Status key_event(std::uint16_t code, bool pressed);
    Status release_modifiers(std::uint16_t level3_key);
    Status tap_stroke(const KeyStroke& stroke, std::uint16_t level3_key);
    Status paste(std::string_view run, std::uint16_t level3_key);

    std::unique_ptr<KeyDevice> device_;
    std::chrono::nanoseconds key_delay_;
    LayoutKeymap layout_;
    std::shared_ptr<Clipboard> clipboard_;
    Host host_;
    bool allow_layout_switch_;
};

struct UinputOptions {
    std::string device_path = "/dev/uinput";
    bool long_settle = false;  // 1 s for the device to be picked up, else 200 ms
    std::unique_ptr<UinputSink> sink;  // none: the kernel's
    std::shared_ptr<Clipboard> clipboard;  // none: system_clipboard
};

// A uinput device declaring keys 1 to 247, ready after the settle time.
Result<std::unique_ptr<KeyDevice>> build_uinput_device(std::unique_ptr<UinputSink> sink, const std::string& path,
                                                       std::chrono::nanoseconds settle, const Host& host);

Result<std::unique_ptr<VirtualKeyboard>> open_uinput_keyboard(const Host& host, std::chrono::nanoseconds key_delay,
                                                              UinputOptions options = {});
Result<std::unique_ptr<VirtualKeyboard>> connect_xtest(const Host& host, std::chrono::nanoseconds key_delay,
                                                       std::shared_ptr<Clipboard> clipboard = nullptr);

// The X keycode of an evdev code, or "evdev keycode N has no X11 keycode".
Result<std::uint8_t> x11_keycode(std::uint16_t evdev_code);

}  // namespace xkbtype
