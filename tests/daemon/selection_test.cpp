// Selection capture over a scripted clipboard, a fake window tracker and a
// recording uinput device: the primary selection, the simulated copy, the
// clipboard restore and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/context.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/selection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace std::chrono_literals;
using parlox::testing::FakeWindowTracker;
using parlox::testing::LogCapture;
namespace inj = parlox::daemon::injection;
using K = SelectionError::Kind;

namespace {

// Linux input event codes. keys() prints the same numbers, so Ctrl going down reads "29 down".
constexpr std::uint16_t kCtrl = 29, kShift = 42, kC = 46;

// A desktop clipboard whose owner answers a copy: the fake device calls
// `copied` when C goes down.
class ScriptedClipboard final : public xkbtype::Clipboard {
public:
    // Starts as empty text, which means that nothing is selected, so a capture goes on to the
    // simulated copy unless a script changes this.
    std::optional<std::string> primary = std::string();  // none: the read fails
    std::optional<std::string> text;                      // none: non-text content
    std::optional<std::string> on_copy;                   // what the copy puts there
    std::optional<std::string> written_before_restore;    // another program, after the copy is read
    // Makes writing fail while reading still works, which is how a restore fails after a copy that
    // succeeded.
    bool set_fails = false;
    // Counts get_text() alone; reading the primary selection leaves it as it is.
    int reads = 0;

    // Counts each read and fails when there is no text, as for a clipboard that holds an image.
    xkbtype::Result<std::string> get_text() override {
        std::lock_guard lk(m_);
        ++reads;
        // The third read is the restore's re-read (save, after copy, re-read).
        if (reads == 3 && written_before_restore) text = written_before_restore;
        if (!text) return xkbtype::fail("the clipboard holds an image");
        return *text;
    }
    // A write that fails leaves the text as it was, so the copied text stays on the clipboard.
    xkbtype::Status set_text(const std::string& t) override {
        std::lock_guard lk(m_);
        if (set_fails) return xkbtype::fail("no clipboard owner");
        text = t;
        return {};
    }
    xkbtype::Result<std::string> get_primary_text() override {
        std::lock_guard lk(m_);
        if (!primary) return xkbtype::fail("no X server");
        return *primary;
    }
    // The owner's answer to the copy shortcut. Without on_copy the text stays the same, which is
    // what a copy with nothing selected looks like.
    void copied() {
        std::lock_guard lk(m_);
        if (on_copy) text = on_copy;
    }
    // Lets a test look at the clipboard without adding to reads, whose value decides when another
    // program's text appears.
    std::optional<std::string> now() {
        std::lock_guard lk(m_);
        return text;
    }

private:
    // Covers the methods, which the capture calls from the runtime's threads. Scripts write the
    // public fields directly, so they do it before the capture starts.
    std::mutex m_;
};

// What the one-shot devices were made with and sent.
struct DeviceLog {
    // Guards the fields below. The log is a separate shared object because the capture owns the
    // sink, which may be gone when the test looks.
    std::mutex m;
    // Raised when create() succeeds, so a device that fails at an earlier step leaves it at 0.
    int made = 0;
    std::string name;
    std::vector<std::uint16_t> declared;
    std::vector<xkbtype::InputEvent> events;
    bool destroyed = false;
};

// A uinput device that can be told to fail at one step. It records what it is sent, and a press of
// C makes the scripted clipboard answer.
class RecordingCopySink final : public xkbtype::UinputSink {
public:
    // The step that fails. The first three break the device before it exists; second_write breaks
    // it in the middle of the shortcut.
    enum class FailAt { none, open, enable, create, second_write };
    RecordingCopySink(std::shared_ptr<DeviceLog> log, std::shared_ptr<ScriptedClipboard> clipboard, FailAt at)
        : log_(std::move(log)), clipboard_(std::move(clipboard)), at_(at) {}
    xkbtype::Status open(const std::string&) override {
        // The error is made from EACCES, which is where "Permission denied" in the expected
        // messages comes from.
        if (at_ == FailAt::open) return std::unexpected(xkbtype::Error::from_errno("open /dev/uinput", EACCES));
        return {};
    }
    xkbtype::Status enable_keys(std::uint16_t first, std::uint16_t last) override {
        if (at_ == FailAt::enable) return xkbtype::fail("UI_SET_KEYBIT");
        std::lock_guard lk(log_->m);
        // Both ends of the range belong to it, so a call with the same code twice declares one
        // key.
        for (auto c = first; c <= last; ++c) log_->declared.push_back(c);
        return {};
    }
    xkbtype::Status setup(const std::string& name) override {
        std::lock_guard lk(log_->m);
        log_->name = name;
        return {};
    }
    xkbtype::Status create() override {
        if (at_ == FailAt::create) return xkbtype::fail("UI_DEV_CREATE");
        std::lock_guard lk(log_->m);
        ++log_->made;
        return {};
    }
    xkbtype::Status write(std::span<const xkbtype::InputEvent> events) override {
        // Writes are counted in this mode alone, and just the second one fails. A later write
        // would succeed and be recorded, so the log would show keys sent after the failure.
        if (at_ == FailAt::second_write && ++writes_ == 2) return xkbtype::fail("write: device gone");
        bool copy = false;
        {
            std::lock_guard lk(log_->m);
            for (const auto& e : events) {
                log_->events.push_back(e);
                // The copy happens when C goes down (value 1); its release does not trigger
                // another.
                copy = copy || (e.type == xkbtype::ev_key && e.code == kC && e.value == 1);
            }
        }
        // Called after the log's lock is released, so the log's lock and the clipboard's are not
        // held together.
        if (copy) clipboard_->copied();
        return {};
    }
    void destroy() override {
        std::lock_guard lk(log_->m);
        log_->destroyed = true;
    }

private:
    std::shared_ptr<DeviceLog> log_;
    std::shared_ptr<ScriptedClipboard> clipboard_;
    FailAt at_;
    int writes_ = 0;
};

using FailAt = RecordingCopySink::FailAt;

// Everything one capture needs: a runtime, a context, and sources that lead to the fakes. Each
// case makes a new one, so that counts, logs and recorded keys start empty.
class Rig {
public:
    // fail_at picks the step at which the device breaks; modifier_held is the answer to each check
    // for a held modifier.
    explicit Rig(FailAt fail_at = FailAt::none, bool modifier_held = false) {
        config::Config cfg;
        // A class that is not a built-in terminal, so getting the terminal shortcut for it proves
        // that this setting is read.
        cfg.input.terminal_classes = {"MyTerm"};
        // The limit that shows up in the warning as "after 40 ms".
        cfg.input.modifier_wait_ms = 40;
        ctx = std::make_shared<DaemonContext>(cfg, std::nullopt, std::nullopt, 1, rt.executor(), rt.blocking());
        ctx->window_tracker = tracker;
        // An editor by default, so the plain Ctrl+C is sent unless a test sets another class.
        tracker->set_class(std::string("gedit"));
        sources.clipboard = [c = clipboard] { return c; };
        // Each call makes a new sink, but they all write to the same DeviceLog, so made counts the
        // devices of the whole capture.
        sources.uinput = [d = device, c = clipboard, fail_at] {
            return std::make_unique<RecordingCopySink>(d, c, fail_at);
        };
        // The answer does not change during a capture, so a held modifier outlasts the limit. The
        // limit is measured on the fake clock.
        sources.modifiers = {.modifier_held = [modifier_held] { return modifier_held; }, .clock = time.clock()};
        // Records each pause instead of sleeping, which keeps the test fast and lets it check the
        // exact pauses.
        sources.sleep = [this](std::chrono::nanoseconds d) {
            std::lock_guard lk(m);
            pauses.push_back(d);
        };
        // With these two waits at zero, the pauses left over are the settle pause and those
        // between the keys.
        sources.timings.before_copy = 0ms;
        sources.timings.before_read = 0ms;
    }

    // Runs the capture to its end on the runtime. A refusal comes back as the result, while a
    // capture that hangs throws after 5 s, so the two cannot be confused.
    SelectionResult capture() {
        auto r = rt.block_on(runtime::with_timeout(5s, capture_selected_text(*ctx, sources)));
        if (!r) throw std::runtime_error("capture timed out");
        return *r;
    }
    // Key events only, as "29 down", "46 up".
    std::vector<std::string> keys() {
        std::lock_guard lk(device->m);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < device->events.size(); ++i) {
            const auto& e = device->events[i];
            if (e.type != xkbtype::ev_key) continue;
            out.push_back(std::to_string(e.code) + (e.value ? " down" : " up"));
            // Each key event is its own report.
            EXPECT_TRUE(i + 1 < device->events.size() && device->events[i + 1].type == xkbtype::ev_syn);
        }
        return out;
    }

    // Captures from debug level up, because one expected line, the skipped restore, is logged at
    // DEBUG.
    LogCapture logs{"debug"};
    inj::testing::FakeTime time;
    // Declared before ctx, which is built on its executor. Members are destroyed in reverse order,
    // so the context goes before the runtime.
    runtime::Runtime rt{{.blocking_threads = 2, .own_thread = true}};
    std::shared_ptr<FakeWindowTracker> tracker = std::make_shared<FakeWindowTracker>();
    std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
    std::shared_ptr<DeviceLog> device = std::make_shared<DeviceLog>();
    // Guards pauses; the device's log has a lock of its own.
    std::mutex m;
    std::vector<std::chrono::nanoseconds> pauses;
    SelectionSources sources;
    SharedContext ctx;
};

// Turns a result into one string, so that two results compare with == and a failed check prints
// both. A refusal shows its kind as a number, such as "error 3: failed to copy selection: boom".
std::string describe(const SelectionResult& r) {
    if (r) return "text '" + *r + "'";
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + selection_refusal_message(r.error());
}

}  // namespace

// One row for each kind. The first two kinds share a text: for the user, an empty clipboard and an
// unchanged one both mean that nothing was selected.
TEST(SelectionCapture, RefusalTextsNameTheCause) {
    const struct {
        SelectionError error;
        const char* text;
    } cases[] = {
        {{K::NothingCopied, ""}, "no text selected \u2014 select some text first"},
        {{K::ClipboardUnchanged, ""}, "no text selected \u2014 select some text first"},
        {{K::ModifierHeld, ""}, "a modifier key was held, so the selection was not copied"},
        {{K::CopyFailed, "boom"}, "failed to copy selection: boom"},
        {{K::CopyTaskPanicked, "boom"}, "copy task panicked: boom"},
        {{K::ClipboardReadFailed, "boom"}, "failed to read clipboard: boom"},
    };
    for (const auto& c : cases) EXPECT_EQ(selection_refusal_message(c.error), c.text);
}

// One capture and what it should leave behind. The defaults describe the usual run, with a device
// made and nothing failing, so a row names just what differs.
struct CaptureCase {
    const char* name;
    // Prepares the clipboard before the capture starts.
    std::function<void(ScriptedClipboard&)> script;
    SelectionResult result;
    // No value means that the clipboard still holds something other than text.
    std::optional<std::string> clipboard_after;
    // When false, the test also expects that no key event was sent.
    bool device_made = true;
    FailAt fail_at = FailAt::none;
    bool modifier_held = false;
    std::vector<std::string> logs = {};
    std::vector<std::string> absent_logs = {};
};

// Builds an expected refusal, so the rows can name the kind and the detail directly.
SelectionResult refused(K kind, std::string detail = {}) { return std::unexpected(SelectionError{kind, std::move(detail)}); }

// Walks through the capture's order: the primary selection, then the simulated copy, then the
// restore. Each row breaks or changes one step and states the result, the clipboard afterwards and
// the log lines.
TEST(SelectionCapture, PrimaryFirstThenACopyWhoseClipboardIsPutBack) {
    // Expected for both image rows, whether or not the copy then replaces the image, since the
    // warning is about what the copy may do.
    const std::string image_warning = "clipboard holds non-text content (image, files, ...); the simulated copy will "
                                      "overwrite it and it cannot be restored";
    const std::vector<CaptureCase> cases = {
        {.name = "a primary selection is returned as it is, whitespace and all",
         .script = [](ScriptedClipboard& c) { c.primary = "  spaced  "; c.text = "old"; c.on_copy = "new"; },
         .result = std::string("  spaced  "), .clipboard_after = "old", .device_made = false},
        {.name = "an unreadable primary counts as empty",
         .script = [](ScriptedClipboard& c) { c.primary.reset(); c.text = "old"; c.on_copy = "new"; },
         .result = std::string("new"), .clipboard_after = "old"},
        {.name = "the copy's text comes back and the old clipboard is restored",
         .script = [](ScriptedClipboard& c) { c.text = "old"; c.on_copy = "new"; },
         .result = std::string("new"), .clipboard_after = "old"},
        {.name = "nothing selected leaves the clipboard as it was",
         .script = [](ScriptedClipboard& c) { c.text = "old"; },
         .result = refused(K::ClipboardUnchanged), .clipboard_after = "old"},
        {.name = "an empty clipboard that stays empty",
         .script = [](ScriptedClipboard& c) { c.text = ""; },
         .result = refused(K::NothingCopied), .clipboard_after = ""},
        {.name = "an image is overwritten and not restored",
         .script = [](ScriptedClipboard& c) { c.text.reset(); c.on_copy = "new"; },
         .result = std::string("new"), .clipboard_after = "new", .logs = {image_warning}},
        {.name = "an image the copy left in place cannot be read",
         .script = [](ScriptedClipboard& c) { c.text.reset(); },
         .result = refused(K::ClipboardReadFailed, "the clipboard holds an image"), .clipboard_after = std::nullopt,
         .logs = {image_warning}},
        {.name = "another program's clipboard is kept",
         .script = [](ScriptedClipboard& c) { c.text = "old"; c.on_copy = "new"; c.written_before_restore = "theirs"; },
         .result = std::string("new"), .clipboard_after = "theirs",
         .logs = {"DEBUG parloxd::selection: clipboard changed during selection capture; skipping restore"}},
        {.name = "a failed restore only logs",
         .script = [](ScriptedClipboard& c) { c.text = "old"; c.on_copy = "new"; c.set_fails = true; },
         .result = std::string("new"), .clipboard_after = "new",
         .logs = {"WARN parloxd::selection: failed to restore clipboard after selection capture: no clipboard owner"}},
        {.name = "a modifier held past the limit: no device, no keys",
         .script = [](ScriptedClipboard& c) { c.text = "old"; c.on_copy = "new"; },
         .result = refused(K::ModifierHeld), .clipboard_after = "old", .device_made = false, .modifier_held = true,
         .logs = {"WARN parloxd::selection: a modifier key was still held after 40 ms; skipped the selection copy"}},
        {.name = "the device cannot be opened",
         .script = [](ScriptedClipboard& c) { c.text = "old"; c.on_copy = "new"; },
         .result = refused(K::CopyFailed, "failed to create VirtualDeviceBuilder: open /dev/uinput: Permission denied"),
         .clipboard_after = "old", .device_made = false, .fail_at = FailAt::open},
        {.name = "the keys cannot be declared",
         .script = [](ScriptedClipboard& c) { c.text = "old"; },
         .result = refused(K::CopyFailed, "failed to register key events: UI_SET_KEYBIT"), .clipboard_after = "old",
         .device_made = false, .fail_at = FailAt::enable},
        {.name = "the device cannot be built",
         .script = [](ScriptedClipboard& c) { c.text = "old"; },
         .result = refused(K::CopyFailed, "failed to build uinput device: UI_DEV_CREATE"), .clipboard_after = "old",
         .device_made = false, .fail_at = FailAt::create},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each row keeps reads at 0 before the capture, which the scripted third
        // read depends on.
        Rig rig(c.fail_at, c.modifier_held);
        c.script(*rig.clipboard);
        SelectionResult got = rig.capture();
        // The strings hold kind and message, so a refusal of the right kind with the wrong detail
        // fails as well.
        EXPECT_EQ(describe(got), describe(c.result));
        EXPECT_EQ(rig.clipboard->now(), c.clipboard_after);
        {
            // The lock ends with this block, before the log lines are checked.
            std::lock_guard lk(rig.device->m);
            EXPECT_EQ(rig.device->made, c.device_made ? 1 : 0);
            if (!c.device_made) {
                EXPECT_TRUE(rig.device->events.empty());
            }
        }
        // Exactly once: a line that is missing and a line that is logged twice both fail.
        for (const auto& line : c.logs) EXPECT_EQ(rig.logs.count(line), 1u) << line;
        // Text without a device can only have come from the primary selection, and then the
        // clipboard must not have been read at all.
        if (c.result && !c.device_made) {
            EXPECT_EQ(rig.clipboard->reads, 0);
        }
    }
}

// The first write, Ctrl down, goes through and the second fails. The copy must stop there and
// still destroy the device.
TEST(SelectionCapture, AFailedKeyEventEndsTheCopy) {
    Rig rig(FailAt::second_write);
    rig.clipboard->text = "old";
    SelectionResult got = rig.capture();
    ASSERT_FALSE(got);
    EXPECT_EQ(selection_refusal_message(got.error()), "failed to copy selection: write: device gone");
    // Later writes would be recorded, so this list also shows that no key was sent after the
    // failure.
    EXPECT_EQ(rig.keys(), (std::vector<std::string>{"29 down"}));
    // Taken after keys(), which locks the same mutex; a std::mutex that its own thread already
    // holds cannot be locked again.
    std::lock_guard lk(rig.device->m);
    EXPECT_TRUE(rig.device->destroyed);
}

// An exception in the copy task must come back as a refusal that carries its message, not escape
// from the capture.
TEST(SelectionCapture, ACopyTaskThatThrowsIsReported) {
    class ThrowingTracker final : public window::WindowTracker {
    public:
        Result<std::string> focused_window() override { return std::string("1"); }
        Status focus_window(std::string_view) override { return {}; }
        // Throws when the capture asks for the window class to choose the shortcut, which is
        // before any key is sent.
        std::optional<std::string> focused_window_class() override { throw std::runtime_error("tracker broke"); }
    };
    Rig rig;
    rig.clipboard->text = "old";
    // Replaces the tracker that the Rig put into the context, before the capture starts.
    rig.ctx->window_tracker = std::make_shared<ThrowingTracker>();
    SelectionResult got = rig.capture();
    EXPECT_EQ(describe(got), describe(refused(K::CopyTaskPanicked, "tracker broke")));
    // The exception came before the copy, so the old text is still there.
    EXPECT_EQ(rig.clipboard->now(), "old");
}

// Terminals take Ctrl+Shift+C for copying, other windows Ctrl+C. An unknown window class is
// treated like an editor.
TEST(SelectionCapture, TheShortcutFollowsTheFocusedWindow) {
    const struct {
        const char* name;
        std::optional<std::string> window_class;
        // Modifiers go down first and come up last, in reverse order, so C is pressed and released
        // while they are held.
        std::vector<std::string> keys;
        // The keys the device declares are just those of its shortcut, given here in ascending
        // order.
        std::vector<std::uint16_t> declared;
    } cases[] = {
        {"an editor gets Ctrl+C", "gedit", {"29 down", "46 down", "46 up", "29 up"}, {kCtrl, kC}},
        {"no class gets Ctrl+C", std::nullopt, {"29 down", "46 down", "46 up", "29 up"}, {kCtrl, kC}},
        {"a class of terminal_classes gets Ctrl+Shift+C",
         "MyTerm",
         {"29 down", "42 down", "46 down", "46 up", "42 up", "29 up"},
         {kCtrl, kShift, kC}},
        {"a built-in terminal gets Ctrl+Shift+C",
         "org.gnome.Terminal",
         {"29 down", "42 down", "46 down", "46 up", "42 up", "29 up"},
         {kCtrl, kShift, kC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.tracker->set_class(c.window_class);
        rig.clipboard->text = "old";
        rig.clipboard->on_copy = "new";
        // Stops this test when the copy itself failed, as the keys and pauses would then say
        // nothing about the shortcut.
        ASSERT_EQ(describe(rig.capture()), "text 'new'");
        EXPECT_EQ(rig.keys(), c.keys);
        std::lock_guard lk(rig.device->m);
        EXPECT_EQ(rig.device->name, "parlox command");
        // Sorted in a copy, so the order in which the keys were declared does not matter.
        auto declared = rig.device->declared;
        std::sort(declared.begin(), declared.end());
        EXPECT_EQ(declared, c.declared);
        EXPECT_TRUE(rig.device->destroyed);
        // The settle pause, then one after every key event.
        std::vector<std::chrono::nanoseconds> pauses{200ms};
        // Ctrl+C has 4 key events and so 5 pauses in all; Ctrl+Shift+C has 6 and so 7.
        pauses.insert(pauses.end(), c.keys.size(), 2ms);
        // A different lock from the one above: this one guards the pauses, that one the device's
        // log.
        std::lock_guard lp(rig.m);
        EXPECT_EQ(rig.pauses, pauses);
    }
}

namespace {

// The XTEST keyboard of an X11 session: records each chord, and the copy
// chord makes the clipboard's owner answer.
class RecordingXtest final : public xkbtype::KeyInjector {
public:
    RecordingXtest(std::shared_ptr<std::vector<std::vector<std::uint16_t>>> chords,
                   std::shared_ptr<ScriptedClipboard> clipboard)
        : chords_(std::move(chords)), clipboard_(std::move(clipboard)) {}
    // A copy is a chord and not typed text, so a capture that tried to type would get an error
    // here.
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view, const xkbtype::StopCheck&) override {
        return xkbtype::fail("not for typing");
    }
    xkbtype::Status backspace(std::size_t) override { return {}; }
    // Takes the whole chord in one call, so the test sees one list of codes and no separate
    // presses and releases.
    xkbtype::Status send_chord(std::span<const std::uint16_t> codes) override {
        chords_->emplace_back(codes.begin(), codes.end());
        // A chord counts as the copy when C is in it, with or without Shift.
        if (std::find(codes.begin(), codes.end(), kC) != codes.end()) clipboard_->copied();
        return {};
    }
    void set_key_delay(std::chrono::nanoseconds) override {}

private:
    // Shared with the test, because the capture owns the injector while the test reads the chords
    // afterwards.
    std::shared_ptr<std::vector<std::vector<std::uint16_t>>> chords_;
    std::shared_ptr<ScriptedClipboard> clipboard_;
};

}  // namespace

// On X11 the copy goes through XTEST when no uinput device can be made, and
// always with [input] backend xtest; a device that fails while it sends keys
// is no reason to send them twice.
TEST(SelectionCapture, OnX11XtestSendsTheCopyWhenNoUinputDeviceCanBeMade) {
    using Chords = std::vector<std::vector<std::uint16_t>>;
    // The first fields set up the device, XTEST and the window; the last three are the described
    // result, the chords XTEST got and the number of devices made.
    const struct {
        const char* name;
        FailAt fail_at;
        bool prefer_xtest;
        // When false, the XTEST keyboard cannot be connected, and the refusal has to name both
        // causes.
        bool xtest_works;
        std::optional<std::string> window_class;
        std::string result;
        Chords chords;
        // 1 for a device that breaks while sending, since it was created before it failed.
        int devices;
    } cases[] = {
        {"no access to /dev/uinput", FailAt::open, false, true, "gedit", "text 'new'", {{kCtrl, kC}}, 0},
        {"a device that cannot be built", FailAt::create, false, true, "MyTerm", "text 'new'", {{kCtrl, kShift, kC}}, 0},
        {"backend xtest: XTEST first", FailAt::none, true, true, "gedit", "text 'new'", {{kCtrl, kC}}, 0},
        {"a device works: no XTEST", FailAt::none, false, true, "gedit", "text 'new'", {}, 1},
        {"XTEST fails too", FailAt::open, false, false, "gedit",
         "error 3: failed to copy selection: no uinput device (failed to create VirtualDeviceBuilder: open "
         "/dev/uinput: Permission denied), and XTEST failed too: failed to connect the XTEST keyboard: no X server",
         {}, 0},
        {"a device that breaks while sending", FailAt::second_write, false, true, "gedit",
         "error 3: failed to copy selection: write: device gone", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.fail_at);
        rig.tracker->set_class(c.window_class);
        rig.clipboard->text = "old";
        rig.clipboard->on_copy = "new";
        auto chords = std::make_shared<Chords>();
        // Copies of the shared pointers go into the lambda, so each injector writes to the list
        // that this case checks.
        rig.sources.xtest = [chords, clipboard = rig.clipboard,
                             works = c.xtest_works]() -> xkbtype::Result<std::unique_ptr<xkbtype::KeyInjector>> {
            // This text ends up at the end of the refusal, after the reason why there was no
            // uinput device.
            if (!works) return xkbtype::fail("no X server");
            return std::make_unique<RecordingXtest>(chords, clipboard);
        };
        rig.sources.prefer_xtest = c.prefer_xtest;
        EXPECT_EQ(describe(rig.capture()), c.result);
        // An empty list means that XTEST sent nothing, as in the row where the device breaks after
        // its first key.
        EXPECT_EQ(*chords, c.chords);
        std::lock_guard lk(rig.device->m);
        EXPECT_EQ(rig.device->made, c.devices);
        // The line quotes the reason for the missing device, and the reason expected here is the
        // one for a device that cannot be opened. The row that fails at create has another reason
        // and is left out.
        if (c.fail_at == FailAt::open && c.xtest_works) {
            EXPECT_EQ(rig.logs.count("INFO parloxd::selection: no uinput device for the copy (failed to create "
                                     "VirtualDeviceBuilder: open /dev/uinput: Permission denied); sending it through "
                                     "XTEST"),
                      1u);
        }
    }
}
