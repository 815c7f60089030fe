/*
 * Checks how the injection front delivers a text: typed, pasted with a chord, or left on the
 * clipboard when a modifier stays held. A Rig joins the front to scripted fakes for the probe, the
 * clock, the clipboard and the injectors, then keeps the restore jobs so a test decides when they
 * run. Most checks compare the returned result, the journal of keys, the clipboard and the log
 * lines. Where the real injectors matter, they run over a recording uinput sink. One test uses the
 * real clock and the front's own restore thread.
 */
#include "daemon/injection/injection_front.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "fakes.hpp"
#include "support/fake_notifier.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_compositor.hpp"

namespace parlox::daemon::injection::testing {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::StandInCompositor;
using std::chrono::nanoseconds;

// The two-byte letter makes byte offsets differ from character counts: 12 characters, 13 bytes.
// The counts in the expected warnings are bytes.
const std::string kText = "Hello, w\xc3\xb6rld";  // 13 bytes

// A typing host with no programs and no waits, over `env`.
xkbtype::Host quiet_host(std::map<std::string, std::string> env) {
    xkbtype::Host host;
    // Owns a copy of the map, so the host may outlive the argument. A variable set to an empty
    // string is still reported as set, unlike one that is absent.
    host.env = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // Starting a program always fails, so no helper program on the machine can take part in the
    // result.
    host.run = [](const xkbtype::ProgramRun& run) -> xkbtype::Result<xkbtype::ProgramResult> {
        return xkbtype::fail("cannot start " + run.argv.at(0));
    };
    host.sleep = [](nanoseconds) {};
    return host;
}

// The real injectors over a uinput without a kernel.
InjectorOpeners recording_openers(std::map<std::string, std::string> env,
                                  std::shared_ptr<std::vector<std::uint16_t>> pressed,
                                  RecordingSink::FailAt fail_at = RecordingSink::FailAt::none, int err = 0) {
    // The factory builds a new sink for each keyboard asked for, and they all append to the same
    // pressed list.
    return system_injector_openers(quiet_host(std::move(env)), [pressed, fail_at, err] {
        return std::make_unique<RecordingSink>(pressed, fail_at, err);
    });
}

// One front over fakes, with the restores it starts kept to run by hand.
struct Rig {
    // The front's callbacks capture this Rig, so it has to stay in place while the front lives.
    // The front is declared last and is therefore destroyed first, before the clock and clipboard
    // it uses.
    explicit Rig(std::vector<bool> held, InjectorOpeners openers)
        : probe(std::make_shared<FakeProbe>(std::move(held))) {
        InjectionFrontOptions options;
        options.openers = std::move(openers);
        options.probe = probe;
        options.clock = time.clock();
        options.clipboard = [this] { return clipboard; };
        options.start_restore = [this](std::function<void()> job) -> Status {
            // Read when a restore is about to start, so a test may set the flag after the Rig is
            // built.
            if (restore_fails) return fail("no threads left");
            // Holding the job back instead of running it gives a test room to change the clipboard
            // between the paste and the restore.
            restores.push_back(std::move(job));
            return {};
        };
        front = std::make_unique<InjectionFront>(std::move(options));
    }
    // Runs the kept jobs without removing them, so a second call would run them again.
    void run_restores() {
        for (auto& job : restores) job();
    }

    std::shared_ptr<FakeProbe> probe;
    FakeTime time;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>("earlier");
    std::vector<std::function<void()>> restores;
    bool restore_fails = false;
    std::unique_ptr<InjectionFront> front;
};

// The 100 ms wait is the figure that the expected warnings quote, so change both together.
const InjectionSettings kSettings{.key_delay = 2ms, .modifier_wait = 100ms};

// Each case builds a new Rig, delivers once, checks, runs the kept restores and looks at the
// clipboard again. The probe's answers decide whether the text is delivered or diverted.
TEST(InjectionFront, DeliversTypesPastesOrCopiesAsTheCaseAsks) {
    enum class Injectors { fake, stand_in_auto, uinput_denied, uinput_broken };
    struct Case {
        const char* what;
        Delivery delivery;
        // The last answer repeats, so a single true means held for good and a single false means
        // never held.
        std::vector<bool> held;  // the probe's answers in turn
        // One case overrides this with control characters and expects the bell dropped and \r\n
        // turned into one newline. Its literal is split because "\x07b" would read as a single hex
        // escape.
        std::string text = kText;
        Injectors injectors = Injectors::fake;
        InjectorScript script = {};
        bool clipboard_unreadable = false;
        bool clipboard_refuses = false;
        // Stands for a copy the user makes after the paste; a restore must then leave that newer
        // text alone.
        std::optional<std::string> user_copy;  // before the restore runs
        // Expected:
        std::optional<std::string> copied = std::nullopt;
        // Left empty, the delivery must succeed and its result is compared with copied; otherwise
        // the full error text must match.
        std::string error = "";
        std::vector<std::string> events = {};
        // Compared in every case, so each case has to state it; leaving it out would demand an
        // empty clipboard.
        std::string clipboard_after = "";
        std::size_t restores = 0;
        std::vector<std::string> lines = {};
        // Two means the failed injector was thrown away and the next delivery built another.
        int injectors_after_second_call = 0;  // 0: no second call
    };
    const std::string held_warning = "a modifier key was still held after 100 ms; copied ";
    // Six free answers followed by a held one stop the typing at byte 5: the first answer is used
    // before typing and the next five let "Hello" through. The seventh stops the comma, and the
    // remaining 8 of 13 bytes are copied. In the chords, 29 is Ctrl, 42 is Shift, and 47, 30 and
    // 37 are V, A and K.
    const Case cases[] = {
        {.what = "clipboard only",
         .delivery = {.paste = true, .clipboard_only = true},
         .held = {true},
         .clipboard_after = kText},
        {.what = "an unreadable clipboard types instead",
         .delivery = {.paste = true},
         .held = {false},
         .clipboard_unreadable = true,
         .events = {"type " + kText},
         .clipboard_after = "earlier",
         .lines = {" WARN parloxd::injection: clipboard unreadable as text, typing instead of pasting: the clipboard "
                   "holds an image"}},
        {.what = "Super held past the wait while pasting",
         .delivery = {.paste = true},
         .held = {true},
         .copied = kText,
         .clipboard_after = kText,
         .lines = {" WARN parloxd::injection: " + held_warning + "13 chars to the clipboard instead of typing them"}},
        {.what = "a paste puts the earlier text back",
         .delivery = {.paste = true},
         .held = {false},
         .events = {"chord 29+47"},
         .clipboard_after = "earlier",
         .restores = 1},
        {.what = "a copy made meanwhile is kept",
         .delivery = {.paste = true},
         .held = {false},
         .user_copy = "mine",
         .events = {"chord 29+47"},
         .clipboard_after = "mine",
         .restores = 1,
         .lines = {" DEBUG parloxd::injection: clipboard changed during paste injection; skipping restore"}},
        {.what = "a terminal, its line cleared first",
         .delivery = {.terminal = true, .paste = true, .clear_line_first = true},
         .held = {false},
         .events = {"chord 29+30", "chord 29+37", "chord 29+42+47"},
         .clipboard_after = "earlier",
         .restores = 1},
        {.what = "clipboard_fallback keeps the pasted text",
         .delivery = {.paste = true, .keep_on_clipboard = true},
         .held = {false},
         .events = {"chord 29+47"},
         .clipboard_after = kText},
        {.what = "a refused chord leaves the text on the clipboard, where the notice says it is",
         .delivery = {.paste = true},
         .held = {false},
         .script = {.failing_chord = 1},
         .error = "failed to send paste combo: the chord was refused",
         .clipboard_after = kText,
         .restores = 0,
         .injectors_after_second_call = 2},
        {.what = "typing stopped at byte 5 copies the rest",
         .delivery = {},
         .held = {false, false, false, false, false, false, true},
         .copied = ", w\xc3\xb6rld",
         .events = {"type Hello"},
         .clipboard_after = ", w\xc3\xb6rld",
         .lines = {" WARN parloxd::injection: " + held_warning + "8 chars to the clipboard instead of typing them"}},
        {.what = "typing stopped with a clipboard that refuses",
         .delivery = {},
         .held = {false, true},
         .clipboard_refuses = true,
         .error = "a modifier key was held, and copying the text to the clipboard instead failed: no clipboard owner",
         .events = {"type "},
         .clipboard_after = "earlier"},
        {.what = "typing with clipboard_fallback",
         .delivery = {.keep_on_clipboard = true},
         .held = {false},
         .text = "a\x07" "b\r\nc",
         .events = {"type ab\nc"},
         .clipboard_after = "ab\nc"},
        {.what = "auto with a compositor that has no virtual keyboard",
         .delivery = {},
         .held = {false},
         .text = "hi",
         .injectors = Injectors::stand_in_auto,
         .clipboard_after = "earlier",
         .lines = {" WARN parloxd::injection: wayland virtual-keyboard unavailable, falling back to uinput: "
                   "compositor does not support zwp_virtual_keyboard_v1"}},
        {.what = "uinput without permission",
         .delivery = {},
         .held = {false},
         .injectors = Injectors::uinput_denied,
         .error = "Cannot open /dev/uinput \u2014 permission denied.\nFix: sudo usermod -aG input $USER",
         .clipboard_after = "earlier"},
        {.what = "uinput failing otherwise",
         .delivery = {},
         .held = {false},
         .injectors = Injectors::uinput_broken,
         .error = "failed to create virtual keyboard: failed to create VirtualDeviceBuilder: cannot open /dev/uinput: "
                  "No such device",
         .clipboard_after = "earlier"},
        {.what = "a typing failure discards the injector",
         .delivery = {},
         .held = {false},
         .script = {.typing_fails = true},
         .error = "failed to type text: the device went away",
         .clipboard_after = "earlier",
         .injectors_after_second_call = 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the counts of expected lines below start from zero.
        LogCapture log;
        auto pressed = std::make_shared<std::vector<std::uint16_t>>();
        std::unique_ptr<StandInCompositor> compositor;
        InjectorOpeners openers;
        switch (c.injectors) {
            case Injectors::fake:
                break;
            case Injectors::stand_in_auto:
                // Offers a seat but no virtual keyboard, which makes the automatic choice fall
                // back to uinput. It is declared before the Rig and so outlives the front that
                // connects to it.
                compositor = std::make_unique<StandInCompositor>(StandInCompositor::Offers::seat_only);
                openers = recording_openers({{"WAYLAND_DISPLAY", compositor->wayland_display()}}, pressed);
                break;
            case Injectors::uinput_denied:
                // Permission denied gets a message of its own with a fix in it; the ENODEV case
                // below checks the general wording.
                openers = recording_openers({}, pressed, RecordingSink::FailAt::open, EACCES);
                break;
            case Injectors::uinput_broken:
                openers = recording_openers({}, pressed, RecordingSink::FailAt::open, ENODEV);
                break;
        }
        // Made even when the real injectors run. It then stays empty, which is what the default
        // events expect.
        auto journal = std::make_shared<Journal>();
        if (c.injectors == Injectors::fake) openers = fake_openers(journal, c.script);
        Rig rig(c.held, std::move(openers));
        rig.clipboard->get_fails = c.clipboard_unreadable;
        rig.clipboard->set_fails = c.clipboard_refuses;

        const auto result = rig.front->inject_text(c.text, kSettings, c.delivery);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().full_text();
            // Holds the text that went to the clipboard in place of typing. It is empty after
            // typing or pasting, and also when the caller asked for the clipboard to begin with.
            EXPECT_EQ(*result, c.copied);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().full_text(), c.error);
        }
        // Counted before any job runs: a paste that means to put the old text back has queued one
        // job, and the other deliveries none.
        EXPECT_EQ(rig.restores.size(), c.restores);
        // Must come between the paste and the restore, since the restore compares the clipboard
        // with what was pasted.
        if (c.user_copy) {
            ASSERT_TRUE(rig.clipboard->set_text(*c.user_copy));
        }
        rig.run_restores();
        EXPECT_EQ(rig.clipboard->text(), c.clipboard_after);
        EXPECT_EQ(journal->snapshot(), c.events);
        if (c.delivery.clipboard_only) {
            // The case scripts a held key, yet a delivery that sends no keys must not ask the
            // probe at all.
            EXPECT_EQ(rig.probe->asked, 0);
        }
        for (const auto& line : c.lines) EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.joined_messages();
        if (c.injectors == Injectors::stand_in_auto) {
            // The key codes of h and i, which prove that the text went through uinput after the
            // fallback.
            EXPECT_EQ(*pressed, (std::vector<std::uint16_t>{35, 23}));
        }
        // Comes last because it delivers again and changes both the journal and the clipboard;
        // just the number of injectors is checked afterwards.
        if (c.injectors_after_second_call) {
            (void)rig.front->inject_text(c.text, kSettings, c.delivery);
            EXPECT_EQ(journal->made, c.injectors_after_second_call);
        }
    }
}

// Follows one front through a failed start-up, a first use that makes the injector and a second
// start-up that finds it there. A fresh front then shows the successful start-up and its log
// lines.
TEST(InjectionFront, StartUpMakesTheInjectorOnceAndAFailureLeavesItToTheFirstUse) {
    LogCapture log;
    auto journal = std::make_shared<Journal>();
    auto openers = fake_openers(journal);
    std::vector<bool> startup_flags;
    bool fail = true;
    // The original opener is copied before it is replaced, because the new one calls it; going
    // through openers.uinput there would call itself.
    auto make = openers.uinput;
    openers.uinput = [&](nanoseconds delay, bool startup) -> InjectorResult {
        startup_flags.push_back(startup);
        // Returns before the original opener runs, so the failed attempt is recorded in
        // startup_flags but not counted in made.
        if (fail) return xkbtype::fail("cannot open /dev/uinput", xkbtype::Error("No such device"));
        return make(delay, startup);
    };
    Rig rig({false}, openers);
    rig.front->init_virtual_keyboard(2ms, config::InjectorBackend::Uinput);
    EXPECT_TRUE(log.contains(" WARN parloxd::injection: failed to initialize virtual keyboard: failed to create "
                             "virtual keyboard: cannot open /dev/uinput: No such device"))
        << log.joined_messages();
    EXPECT_FALSE(rig.front->has_injector());

    fail = false;
    ASSERT_TRUE(rig.front->inject_text("x", kSettings, {}));
    rig.front->init_virtual_keyboard(2ms, config::InjectorBackend::Uinput);
    // Two entries for three requests: start-up failed with true, the first use passed false, and
    // the second start-up called no opener because an injector was already held.
    EXPECT_EQ(startup_flags, (std::vector<bool>{true, false}));
    EXPECT_EQ(journal->made, 1);
    EXPECT_EQ(journal->key_delay, nanoseconds(2ms));
    // A start-up that finds an injector already there logs no success, so the line can come just
    // from the fresh front below.
    EXPECT_FALSE(log.contains("virtual keyboard initialized"));

    Rig fresh({false}, fake_openers(journal));
    fresh.front->init_virtual_keyboard(5ms, config::InjectorBackend::Xtest);
    EXPECT_TRUE(log.contains(" INFO parloxd::injection: using X11 XTEST injection backend"));
    EXPECT_TRUE(log.contains(" INFO parloxd::injection: virtual keyboard initialized"));
    EXPECT_TRUE(fresh.front->has_injector());
}

// Types through whatever it is handed; throws on demand.
class ThrowingInjector final : public xkbtype::KeyInjector {
public:
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view, const xkbtype::StopCheck&) override {
        // Throws while the front holds its keyboard lock, which is the state the next test needs.
        throw std::runtime_error("the typing library blew up");
    }
    xkbtype::Status backspace(std::size_t) override { return {}; }
    xkbtype::Status send_chord(std::span<const std::uint16_t>) override { return {}; }
    void set_key_delay(nanoseconds) override {}
};

// After an exception passes through a delivery, the front treats the keyboard as unusable: later
// typing, pasting and start-up report the lock as poisoned rather than reach the injector again.
TEST(InjectionFront, AHolderThatThrowsBreaksTheKeyboardLock) {
    LogCapture log;
    InjectorOpeners openers = fake_openers(std::make_shared<Journal>());
    // Replaces just the uinput opener, so the test relies on the default settings and the empty
    // environment leading there.
    openers.uinput = [](nanoseconds, bool) -> InjectorResult { return KeyInjectorPtr(std::make_unique<ThrowingInjector>()); };
    Rig rig({false}, openers);
    // The exception must reach the caller unchanged; being turned into an error result would fail
    // here.
    EXPECT_THROW((void)rig.front->inject_text("x", kSettings, {}), std::runtime_error);

    const std::pair<const char*, Delivery> deliveries[] = {{"typing", {}}, {"paste", {.paste = true}}};
    for (const auto& [what, delivery] : deliveries) {
        auto result = rig.front->inject_text("x", kSettings, delivery);
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().full_text(), "keyboard mutex poisoned") << what;
    }
    auto plain = rig.front->inject_plain_text("x", kSettings, nullptr, nullptr);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().full_text(), "keyboard mutex poisoned");
    // Start-up returns no result to test, so its failure is looked for in the log.
    rig.front->init_virtual_keyboard(2ms, config::InjectorBackend::Auto);
    EXPECT_TRUE(log.contains(" WARN parloxd::injection: failed to initialize virtual keyboard: keyboard mutex poisoned"));
    // Clipboard-only delivery needs no keyboard.
    EXPECT_TRUE(rig.front->inject_text("x", kSettings, {.clipboard_only = true}));
}

// Plain text has no clipboard to fall back on: when the wait is cancelled, the outcome says how
// many bytes were typed and the rest is left to the caller.
TEST(InjectionFront, PlainTextStopsWhereTheCancellableWaitBlocks) {
    struct Case {
        const char* what;
        std::vector<bool> held;
        bool cancel_on_first_sleep;
        xkbtype::TypeOutcome outcome;
        std::vector<std::string> events;
    };
    // With {false, false, true} the first answer passes the wait before typing, the second lets
    // "a" through and the third blocks at byte 1. The cancel then ends that wait, giving
    // stopped(1) and "type a". A single true blocks before typing starts, so nothing is journaled.
    const Case cases[] = {
        {"nothing held", {false}, false, xkbtype::TypeOutcome::done(), {"type a\nb"}},
        {"cancelled before the first key", {true}, true, xkbtype::TypeOutcome::stopped(0), {}},
        {"cancelled before the second key", {false, false, true}, true, xkbtype::TypeOutcome::stopped(1), {"type a"}},
        {"let go, then typed", {true, true, false}, false, xkbtype::TypeOutcome::done(), {"type a\nb"}},
    };
    for (const auto& c : cases) {
        auto journal = std::make_shared<Journal>();
        Rig rig(c.held, fake_openers(journal));
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto state = std::make_shared<ModifierWaitState>();
        // A wait sleeps while a key is held, so the flag is raised from inside that wait. Setting
        // the hook after the Rig is built works because the clock looks it up at each sleep.
        if (c.cancel_on_first_sleep) rig.time.on_sleep = [cancel](nanoseconds) { cancel->store(true); };
        // The carriage return is expected to arrive as a newline, still one byte, so offsets in
        // the outcome fit the text passed in.
        auto outcome = rig.front->inject_plain_text("a\rb", kSettings, cancel, state);
        ASSERT_TRUE(outcome) << c.what;
        EXPECT_EQ(*outcome, c.outcome) << c.what;
        EXPECT_EQ(journal->snapshot(), c.events) << c.what;
        EXPECT_EQ(rig.clipboard->text(), "earlier") << c.what;
        // The waiting mark has to be cleared on every way out, a cancelled wait included.
        EXPECT_FALSE(state->waiting()) << c.what;
    }
}

TEST(InjectionFront, ARestoreThatCannotStartLeavesThePastedText) {
    LogCapture log;
    Rig rig({false}, fake_openers(std::make_shared<Journal>()));
    rig.restore_fails = true;
    // The text has been pasted by the time the restore fails to start, so the delivery still
    // counts as a success.
    ASSERT_TRUE(rig.front->inject_text(kText, kSettings, {.paste = true}));
    EXPECT_TRUE(log.contains(" WARN parloxd::injection: failed to start clipboard restore: no threads left"))
        << log.joined_messages();
    EXPECT_EQ(rig.clipboard->text(), kText);
    // The one pause is the delivery's own 50 ms; the restore's longer delay would be spent in the
    // job, which never ran.
    EXPECT_EQ(rig.time.sleeps, (std::vector<nanoseconds>{50ms}));
}

// Calls the restore directly with a clipboard that still holds the pasted text, so the refusing
// case passes the "changed meanwhile" check and fails at the write.
TEST(InjectionFront, TheRestoreWaitsAndSaysWhyItSkips) {
    struct Case {
        const char* what;
        bool unreadable, refuses;
        std::string line;
    };
    const Case cases[] = {
        {"unreadable", true, false,
         " WARN parloxd::injection: failed to read clipboard before restore, skipping restore: the clipboard holds an "
         "image"},
        {"refusing", false, true, " WARN parloxd::injection: failed to restore clipboard: no clipboard owner"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeTime time;
        FakeClipboard clipboard("pasted");
        clipboard.get_fails = c.unreadable;
        clipboard.set_fails = c.refuses;
        InjectionFront::restore_clipboard_after_paste(500ms, "saved", "pasted", clipboard, time.clock());
        // The delay is spent even when the restore then fails, since the clipboard is read after
        // the wait.
        EXPECT_EQ(time.sleeps, (std::vector<nanoseconds>{500ms})) << c.what;
        EXPECT_EQ(clipboard.text(), "pasted") << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.joined_messages();
    }
}

// Sets neither a clock nor start_restore, so the front's defaults are used: real time and a thread
// of its own.
TEST(InjectionFront, TheOwnThreadPutsTheEarlierTextBack) {
    InjectionFrontOptions options;
    options.openers = fake_openers(std::make_shared<Journal>());
    options.probe = std::make_shared<FakeProbe>(std::vector<bool>{false});
    auto clipboard = std::make_shared<FakeClipboard>("earlier");
    options.clipboard = [clipboard] { return clipboard; };
    auto front = std::make_unique<InjectionFront>(std::move(options));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(front->inject_text(kText, kSettings, {.paste = true}));
    // Read straight after the delivery, well inside the restore delay, while the pasted text
    // should still be there.
    EXPECT_EQ(clipboard->text(), kText);
    front.reset();  // waits for the restore
    // The sum of the 50 ms pause in the delivery and the 500 ms restore delay. A shorter time
    // would mean that the destructor had cut the wait off.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_EQ(clipboard->text(), "earlier");
}

TEST(InjectionFront, TheCopiedTextNotice) {
    parlox::testing::FakeNotifier notifier;
    // A text of 80 characters is already shortened: 77 of them and three dots, which makes 80
    // again.
    const std::pair<std::string, std::string> cases[] = {
        {"short", "short"},
        {std::string(80, 'a'), std::string(77, 'a') + "..."},
    };
    for (const auto& [text, body] : cases) notify_copied_instead(notifier, text);
    const auto notices = notifier.notices();
    ASSERT_EQ(notices.size(), 2u);
    for (std::size_t i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i].title, "Modifier key held: text copied to clipboard");
        EXPECT_EQ(notices[i].body, cases[i].second);
        EXPECT_EQ(notices[i].timeout_ms, 2000u);
    }
}

// Where the untyped text is, and the one fix that fits the session and the
// chosen keyboard.
TEST(InjectionFront, TheNotTypedNoticeNamesWhereTheTextIsAndTheFix) {
    using B = config::InjectorBackend;
    // Three endings for three situations: an X11 session can switch to xtest, a session without it
    // needs access to /dev/uinput, and a chosen backend that itself failed is sent back to auto.
    const std::string xtest_fix =
        " To type next time, set [input] backend = \"xtest\" (no permission needed) or run parlox setup for "
        "/dev/uinput.";
    const std::string uinput_fix =
        " To type next time, run parlox setup for /dev/uinput (or: sudo usermod -aG input $USER, then log in again).";
    const std::string auto_fix = " To type next time, set [input] backend = \"auto\" and run parlox setup for /dev/uinput.";
    struct Case {
        bool on_clipboard, in_history, x11;
        B backend;
        std::string text;
    };
    // The first two rows differ in in_history and backend yet expect the same text, because the
    // history is mentioned just when the clipboard failed as well.
    const Case cases[] = {
        {true, true, true, B::Auto, "Could not type the text: it is on the clipboard." + xtest_fix},
        {true, false, true, B::Uinput, "Could not type the text: it is on the clipboard." + xtest_fix},
        {false, true, true, B::Auto, "Could not type the text, nor put it on the clipboard: parlox log shows it." + xtest_fix},
        {false, false, false, B::Auto, "Could not type the text, nor put it on the clipboard." + uinput_fix},
        {true, true, false, B::Uinput, "Could not type the text: it is on the clipboard." + uinput_fix},
        // The chosen keyboard itself failed.
        {true, true, true, B::Xtest, "Could not type the text: it is on the clipboard." + auto_fix},
        {true, true, false, B::WaylandVk, "Could not type the text: it is on the clipboard." + auto_fix},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(not_typed_notice(c.on_clipboard, c.in_history, c.x11, c.backend), c.text) << c.text;
    }

    // Tells an absent variable from an empty one, a difference that the session checks below
    // depend on.
    const auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_TRUE(is_x11_session(env({{"DISPLAY", ":1"}})));
    // WAYLAND_DISPLAY rules out an X11 session merely by being set, even when empty, whereas an
    // empty DISPLAY counts as no display.
    EXPECT_FALSE(is_x11_session(env({{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", ""}})));
    EXPECT_FALSE(is_x11_session(env({{"DISPLAY", ""}})));
    EXPECT_FALSE(is_x11_session(env({})));
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
