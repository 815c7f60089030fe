/*
 * Turns text into key events on a virtual keyboard that works through uinput or XTest behind one
 * device interface. plan_segments splits the text into characters the layout can type and runs it
 * lacks; run_segments then taps the former as key strokes and sends the latter through the
 * clipboard with Ctrl+V. Modifiers are released before a job starts, since one still down would
 * change what the strokes mean. The functions at the end detect the layout, open a device and join
 * both with a clipboard.
 */
#include "xkbtype/keyboard.hpp"


#include "xkbtype/layout_control.hpp"
#include "text.hpp"
#include "xkbtype/uinput.hpp"
#include "xkbtype/xtest.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;

constexpr char kDeviceName[] = "parlox virtual keyboard";
// The evdev codes registered with uinput. The upper end agrees with x11_keycode: 247 + 8 = 255,
// the highest keycode it accepts.
constexpr std::uint16_t kFirstKey = 1, kLastKey = 247;
// How long a pasted text waits on the clipboard for the target to read it.
constexpr auto kPasteReadLimit = std::chrono::seconds(2);

class UinputDevice : public KeyDevice {
public:
    explicit UinputDevice(std::unique_ptr<UinputSink> sink) : sink_(std::move(sink)) {}
    // The virtual device lives exactly as long as this object, so the sink handed in must be
    // non-null and already created.
    ~UinputDevice() override { sink_->destroy(); }

    Status send(std::uint16_t code, bool pressed) override {
        // The key event and its sync report go out in one write, because readers treat a key event
        // as complete only once the report closes.
        const InputEvent events[] = {{ev_key, code, pressed ? 1 : 0}, {ev_syn, 0, 0}};
        return sink_->write(events);
    }
    // send has already written a full report, so nothing is left to flush or wait for.
    Status flush() override { return {}; }
    Status round_trip() override { return {}; }
    // Never two events less than 1 ms apart: faster, some clients drop keys.
    std::chrono::nanoseconds pause_after_event(std::chrono::nanoseconds delay) const override {
        return delay <= 1ms ? std::chrono::nanoseconds(1ms) : delay;
    }

private:
    std::unique_ptr<UinputSink> sink_;
};

class XtestDevice : public KeyDevice {
public:
    explicit XtestDevice(std::unique_ptr<XtestKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}

    Status send(std::uint16_t code, bool pressed) override {
        // Codes above 247 fail here, before anything is sent to the server.
        auto keycode = x11_keycode(code);
        if (!keycode) return std::unexpected(keycode.error());
        return keyboard_->key(*keycode, pressed);
    }
    Status flush() override { return keyboard_->flush(); }
    Status round_trip() override { return keyboard_->round_trip(); }
    // No minimum here: a zero delay stays zero, and Host::pause then returns at once.
    std::chrono::nanoseconds pause_after_event(std::chrono::nanoseconds delay) const override { return delay; }

private:
    std::unique_ptr<XtestKeyboard> keyboard_;
};

Result<LayoutKeymap> detected_keymap(const Host& host) { return keymap_from_names(detect_layout(host)); }

}  // namespace

// X11 keycodes are evdev codes shifted by 8 and must fit in 8 bits. Code 30 gives 38 and 247 gives
// 255, while 248 gives 256 and is refused; the cast would otherwise wrap it to 0.
Result<std::uint8_t> x11_keycode(std::uint16_t evdev_code) {
    unsigned keycode = evdev_code + 8u;
    if (keycode > 255) return fail("evdev keycode " + std::to_string(evdev_code) + " has no X11 keycode");
    return static_cast<std::uint8_t>(keycode);
}

// Offsets are byte positions in the text. With a layout that has a and b but not 日, "a日b" becomes
// a TypeStep at 0, a PasteStep for bytes 1 to 4 and a TypeStep at 4.
std::vector<TypeSegment> plan_segments(std::string_view text, const LayoutKeymap& layout) {
    std::vector<TypeSegment> plan;
    // Where the run of characters the layout lacks began, if one is open.
    constexpr std::size_t kNoRun = std::string_view::npos;
    std::size_t run = kNoRun;
    for (const auto& c : decode_utf8(text)) {
        auto entry = layout.chars.find(c.cp);
        if (entry == layout.chars.end()) {
            if (run == kNoRun) run = c.offset;
            continue;
        }
        // A typeable character closes the open run at its own offset, so neighbouring characters
        // without a key share one paste.
        if (run != kNoRun) plan.push_back(PasteStep{run, c.offset});
        run = kNoRun;
        plan.push_back(TypeStep{c.offset, entry->second});
    }
    // A run that reaches the end of the text has no later character to close it.
    if (run != kNoRun) plan.push_back(PasteStep{run, text.size()});
    return plan;
}

// The device and the clipboard are used without a null check, so both must be set. layout has to
// describe the keymap active on the desktop, or the planned strokes give other characters.
VirtualKeyboard::VirtualKeyboard(std::unique_ptr<KeyDevice> device, LayoutKeymap layout,
                                 std::shared_ptr<Clipboard> clipboard, Host host, std::chrono::nanoseconds key_delay,
                                 bool allow_layout_switch)
    : device_(std::move(device)),
      key_delay_(key_delay),
      layout_(std::move(layout)),
      clipboard_(std::move(clipboard)),
      host_(std::move(host)),
      allow_layout_switch_(allow_layout_switch) {}

Status VirtualKeyboard::key_event(std::uint16_t code, bool pressed) {
    if (auto sent = device_->send(code, pressed); !sent) return sent;
    // Flushed before the pause; otherwise the delay could pass while the event is still queued.
    if (auto flushed = device_->flush(); !flushed) return flushed;
    host_.pause(device_->pause_after_event(key_delay_));
    return {};
}

// level3_key is a parameter because it depends on the keymap in use, which need not be layout_.
Status VirtualKeyboard::release_modifiers(std::uint16_t level3_key) {
    const std::uint16_t keys[] = {evdev::left_shift, evdev::right_shift, evdev::left_ctrl, evdev::right_ctrl,
                                  evdev::left_alt,   evdev::right_alt,   level3_key,       evdev::left_super,
                                  evdev::right_super};
    // The nine releases share one flush and one pause, unlike key_event, which pauses after each
    // event.
    for (auto key : keys)
        if (auto sent = device_->send(key, false); !sent) return sent;
    if (auto flushed = device_->flush(); !flushed) return flushed;
    host_.pause(device_->pause_after_event(key_delay_));
    return {};
}

// Modifiers go down before the key and come up after it in reverse order. A shifted character is
// four events, each followed by a pause, so a key_delay of 5 ms makes it take about 20 ms.
Status VirtualKeyboard::tap_stroke(const KeyStroke& stroke, std::uint16_t level3_key) {
    auto steps = [&]() -> Status {
        if (stroke.shift)
            if (auto s = key_event(evdev::left_shift, true); !s) return s;
        if (stroke.level3)
            if (auto s = key_event(level3_key, true); !s) return s;
        if (auto s = key_event(stroke.code, true); !s) return s;
        if (auto s = key_event(stroke.code, false); !s) return s;
        if (stroke.level3)
            if (auto s = key_event(level3_key, false); !s) return s;
        if (stroke.shift)
            if (auto s = key_event(evdev::left_shift, false); !s) return s;
        return {};
    };
    // The lambda brings each early return to this one place, where the keys are let go whichever
    // step failed. The first error is the one returned.
    auto result = steps();
    if (!result) {
        // Nothing may stay held; these releases' own errors do not matter.
        (void)device_->send(stroke.code, false);
        (void)device_->send(level3_key, false);
        (void)device_->send(evdev::left_shift, false);
        (void)device_->flush();
    }
    return result;
}

// Puts the run on the clipboard, presses Ctrl+V and then restores the earlier text. The order
// matters: restoring before the target has read the clipboard would paste the old text.
Status VirtualKeyboard::paste(std::string_view run, std::uint16_t level3_key) {
    // A read that fails (an owner offering no text) only means nothing is put
    // back; a successful one, even empty, is restored.
    auto previous = clipboard_->get_text();
    if (auto set = clipboard_->set_text(std::string(run)); !set)
        return fail("failed to set clipboard for paste", set.error());
    // Leaves the new clipboard content a moment to settle before the target is told to paste.
    host_.pause(10ms);
    // A Shift or Alt still down would turn Ctrl+V into a different shortcut.
    if (auto s = release_modifiers(level3_key); !s) return s;
    for (auto [code, pressed] : {std::pair{evdev::left_ctrl, true}, std::pair{evdev::v, true},
                                 std::pair{evdev::v, false}, std::pair{evdev::left_ctrl, false}})
        if (auto s = key_event(code, pressed); !s) return s;
    // The wait below should count from when the device has handled the keys, not from when they
    // were queued.
    if (auto s = device_->round_trip(); !s) return s;
    host_.pause(50ms);
    // A client on a busy machine may ask for the text later than that; the
    // text stays until it was read (or a limit passed), not only 50 ms.
    (void)clipboard_->wait_until_read(kPasteReadLimit);
    if (previous) (void)clipboard_->set_text(*previous);
    return {};
}

// plan offsets must refer to this text, and plan and level3_key must come from the same keymap,
// since strokes marked level3 are typed by holding that key.
Result<TypeOutcome> VirtualKeyboard::run_segments(std::string_view text, const std::vector<TypeSegment>& plan,
                                                  std::uint16_t level3_key, const StopCheck& should_stop) {
    if (auto s = release_modifiers(level3_key); !s) return std::unexpected(s.error());
    auto outcome = TypeOutcome::done();
    for (const auto& segment : plan) {
        std::size_t start = std::visit(
            [](const auto& step) {
                if constexpr (std::is_same_v<std::decay_t<decltype(step)>, TypeStep>)
                    return step.offset;
                else
                    return step.begin;
            },
            segment);
        // Asked only between segments, so a two-stroke character or a paste is never cut in half.
        // The offset reported is where the untyped rest begins. An empty should_stop means no
        // check.
        if (should_stop && should_stop(start)) {
            outcome = TypeOutcome::stopped(start);
            break;
        }
        Status status;
        if (const auto* type = std::get_if<TypeStep>(&segment)) {
            status = tap_stroke(type->keys.first, level3_key);
            // Characters built from a dead key need a second stroke, which is skipped if the first
            // one failed.
            if (status && type->keys.second) status = tap_stroke(*type->keys.second, level3_key);
        } else {
            const auto& p = std::get<PasteStep>(segment);
            status = paste(text.substr(p.begin, p.end - p.begin), level3_key);
        }
        if (!status) return std::unexpected(status.error());
    }
    // Also reached after a stop, so the segments already sent are through before the caller goes
    // on.
    if (auto s = device_->round_trip(); !s) return std::unexpected(s.error());
    return outcome;
}

// When the layout switch yields a result, that result is returned and nothing is typed here.
// Otherwise, or when switching is not allowed, the text is planned against layout_.
Result<TypeOutcome> VirtualKeyboard::type_text(std::string_view text, const StopCheck& should_stop) {
    if (allow_layout_switch_)
        if (auto switched = type_with_layout_switch(*this, host_, text, should_stop)) return std::move(*switched);
    return run_segments(text, plan_segments(text, layout_), layout_.level3_key, should_stop);
}

// A count of zero taps nothing but still releases the modifiers and makes the round trip.
Status VirtualKeyboard::backspace(std::size_t count) {
    if (auto s = release_modifiers(layout_.level3_key); !s) return s;
    for (std::size_t i = 0; i < count; ++i)
        if (auto s = tap_stroke(KeyStroke{evdev::backspace, false, false}, layout_.level3_key); !s) return s;
    return device_->round_trip();
}

// Presses the codes in the given order and releases them in reverse, so {ctrl, v} gives ctrl down,
// v down, v up, ctrl up and the modifier covers the whole key press.
Status VirtualKeyboard::send_chord(std::span<const std::uint16_t> codes) {
    if (auto s = release_modifiers(layout_.level3_key); !s) return s;
    for (auto code : codes)
        if (auto s = key_event(code, true); !s) return s;
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        if (auto s = key_event(*it, false); !s) return s;
    return device_->round_trip();
}

// Takes ownership of the sink. The steps must run in this order: open, register keys, setup,
// create. Until a UinputDevice exists there is no destructor to call destroy, so failures after
// open call it themselves.
Result<std::unique_ptr<KeyDevice>> build_uinput_device(std::unique_ptr<UinputSink> sink, const std::string& path,
                                                       std::chrono::nanoseconds settle, const Host& host) {
    if (auto s = sink->open(path); !s) return fail("failed to create VirtualDeviceBuilder", s.error());
    if (auto s = sink->enable_keys(kFirstKey, kLastKey); !s) {
        sink->destroy();
        return fail("failed to register key events", s.error());
    }
    auto built = sink->setup(kDeviceName);
    // create runs only after a successful setup; one check below then covers both errors.
    if (built) built = sink->create();
    if (!built) {
        sink->destroy();
        return fail("failed to build uinput virtual device — check /dev/uinput permissions", built.error());
    }
    // The desktop needs a moment to pick the new keyboard up.
    host.pause(settle);
    return std::make_unique<UinputDevice>(std::move(sink));
}

Result<std::unique_ptr<VirtualKeyboard>> open_uinput_keyboard(const Host& host, std::chrono::nanoseconds key_delay,
                                                              UinputOptions options) {
    // The layout is resolved first, so a failure here returns before any virtual device appears on
    // the desktop.
    auto layout = detected_keymap(host);
    if (!layout) return std::unexpected(layout.error());
    auto clipboard = options.clipboard ? options.clipboard : system_clipboard(host);
    auto sink = options.sink ? std::move(options.sink) : kernel_uinput_sink();
    std::chrono::nanoseconds settle = options.long_settle ? std::chrono::nanoseconds(1s) : 200ms;
    auto device = build_uinput_device(std::move(sink), options.device_path, settle, host);
    if (!device) return std::unexpected(device.error());
    return std::make_unique<VirtualKeyboard>(std::move(*device), std::move(*layout), std::move(clipboard), host,
                                             key_delay, true);
}

Result<std::unique_ptr<VirtualKeyboard>> connect_xtest(const Host& host, std::chrono::nanoseconds key_delay,
                                                       std::shared_ptr<Clipboard> clipboard) {
    auto layout = detected_keymap(host);
    if (!layout) return std::unexpected(layout.error());
    // Keys beyond X11's keycodes (xkbcommon's evdev keymap puts € on evdev
    // 435) can neither be checked nor pressed here: such characters are pasted.
    std::erase_if(layout->chars, [](const auto& entry) {
        const KeySequence& keys = entry.second;
        return !x11_keycode(keys.first.code) || (keys.second && !x11_keycode(keys.second->code));
    });
    // Must follow the erase above and precede the move below: the keyboard is opened with the
    // reduced table, and plan_segments later finds the erased characters missing and pastes them.
    auto keyboard = open_xtest_keyboard(*layout, host);
    if (!keyboard) return std::unexpected(keyboard.error());
    if (!clipboard) clipboard = system_clipboard(host);
    return std::make_unique<VirtualKeyboard>(std::make_unique<XtestDevice>(std::move(*keyboard)), std::move(*layout),
                                             std::move(clipboard), host, key_delay, false);
}

}  // namespace xkbtype
