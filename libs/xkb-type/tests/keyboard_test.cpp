/*
 * Checks how text is split into key strokes and clipboard pastes, and what the uinput keyboard
 * then sends. The planning cases call plan_segments directly with a two-letter layout. The device
 * tests open a keyboard over a recording sink and a fake clipboard that write to one shared
 * Timeline, along with the pauses, which makes the order between keys, waits and clipboard changes
 * testable. Typing, backspace and chords are each expected to begin by releasing nine modifiers
 * and pausing once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_host.hpp"
#include "recording_devices.hpp"
#include "xkbtype/keyboard.hpp"
#include "xkbtype/uinput.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::RecordingSink;
using testing::Timeline;
using testing::FakeClipboard;

// --- planning ---------------------------------------------------------------

LayoutKeymap ab_layout() {
    // Only a and b can be typed, so other characters such as c or Ω have to be pasted.
    LayoutKeymap layout;
    layout.chars[U'a'] = KeySequence{KeyStroke{30}, std::nullopt};
    layout.chars[U'b'] = KeySequence{KeyStroke{48}, std::nullopt};
    return layout;
}

const KeySequence kA{KeyStroke{30}, std::nullopt};
const KeySequence kB{KeyStroke{48}, std::nullopt};

struct PlanCase {
    std::string name;
    std::string text;
    bool empty_layout;
    // Offsets count bytes of the UTF-8 text, and the end of a paste is exclusive. In "aΩb" the Ω
    // fills bytes 1 and 2, which gives PasteStep{1, 3} and puts b at 3.
    std::vector<TypeSegment> plan;
};

class PlanSegments : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSegments, TypesWhatTheLayoutHasAndPastesRuns) {
    const auto& c = GetParam();
    EXPECT_EQ(plan_segments(c.text, c.empty_layout ? LayoutKeymap{} : ab_layout()), c.plan);
}

// Literals such as "\xa9" "b" are split because b is a hex digit and would otherwise join the
// escape. In the neighbours case c is missing from the layout too, so it joins the run: 1 + 2 + 2
// + 1 = 6.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlanSegments,
    ::testing::Values(PlanCase{"empty", "", false, {}},
                      PlanCase{"all_typed", "ab", false, {TypeStep{0, kA}, TypeStep{1, kB}}},
                      PlanCase{"paste_between", "a\xce\xa9" "b", false,
                               {TypeStep{0, kA}, PasteStep{1, 3}, TypeStep{3, kB}}},
                      PlanCase{"one_run_for_neighbours", "a\xce\xa9\xce\xa9" "cb", false,
                               {TypeStep{0, kA}, PasteStep{1, 6}, TypeStep{6, kB}}},
                      PlanCase{"run_at_the_end", "b\xce\xa9", false, {TypeStep{0, kB}, PasteStep{1, 3}}},
                      PlanCase{"empty_layout_pastes_everything", "ab", true, {PasteStep{0, 2}}}),
    [](const auto& info) { return info.param.name; });

// --- a VirtualKeyboard over the recording uinput fake -------------------------

// us puts ISO_Level3_Shift first on evdev 84
const std::vector<std::string> kModifierReleases = {"-42", "-54", "-29", "-97", "-56", "-100", "-84", "-125", "-126"};

// Opens a keyboard over the fakes and keeps what the test needs to look at. The tests have to
// reach the sink through a raw pointer, as the keyboard takes ownership of it.
struct UinputKeyboard {
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(timeline);
    // Valid only as long as keyboard lives.
    RecordingSink* sink = nullptr;
    std::unique_ptr<VirtualKeyboard> keyboard;

    explicit UinputKeyboard(std::chrono::nanoseconds delay = 2ms, bool long_settle = false) {
        FakeHost fake;
        fake.env = {{"XKB_DEFAULT_LAYOUT", "us"}};
        // The handler keeps its own share of the timeline, so it does not depend on this object's
        // address or on the local fake host.
        auto t = timeline;
        *fake.on_sleep = [t](std::chrono::nanoseconds d) { t->pause(d); };
        auto owned = std::make_unique<RecordingSink>(timeline);
        // Taken before the move below, which leaves owned empty.
        sink = owned.get();
        UinputOptions options;
        options.device_path = "/tmp/not-uinput";
        options.long_settle = long_settle;
        options.sink = std::move(owned);
        options.clipboard = clipboard;
        auto opened = open_uinput_keyboard(fake.host(), delay, std::move(options));
        EXPECT_TRUE(opened) << opened.error().full_text();
        if (opened) keyboard = std::move(*opened);
        // Drops the setup entries and the settle pause, so a test sees only what its own calls
        // cause.
        timeline->entries.clear();
    }

    // Empties the log as it returns it, so each call yields the events since the previous one.
    std::vector<std::string> taken() { return std::exchange(timeline->entries, {}); }
};

// Puts the pause after every key event, the last one included.
std::vector<std::string> with_pauses(std::vector<std::string> keys, const std::string& pause) {
    std::vector<std::string> out;
    for (auto& k : keys) {
        out.push_back(k);
        out.push_back(pause);
    }
    return out;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UinputKeyboardTest, OneShiftedCharacter) {
    UinputKeyboard k;
    auto outcome = k.keyboard->type_text("A", {});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TypeOutcome::done());
    auto expected = cat(kModifierReleases, {"pause 2000us"});
    // Shift (42) goes down before the key and comes up after it, so the key is pressed and
    // released while Shift is held.
    expected = cat(expected, with_pauses({"+42", "+30", "-30", "-42"}, "pause 2000us"));
    EXPECT_EQ(k.taken(), expected);
}

// Delays of 0 and 1 ms both end up as pauses of 1000us, which is the lower bound.
TEST(UinputKeyboardTest, NeverFasterThanOneMillisecond) {
    for (auto delay : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms)}) {
        UinputKeyboard k(delay);
        ASSERT_TRUE(k.keyboard->type_text("a", {}));
        EXPECT_EQ(k.taken(), cat(cat(kModifierReleases, {"pause 1000us"}), with_pauses({"+30", "-30"}, "pause 1000us")));
    }
}

TEST(UinputKeyboardTest, DeviceSetupAndSettleTime) {
    for (auto [long_settle, pause] : {std::pair{true, "pause 1000000us"}, std::pair{false, "pause 200000us"}}) {
        auto timeline = std::make_shared<Timeline>();
        FakeHost fake;
        *fake.on_sleep = [timeline](std::chrono::nanoseconds d) { timeline->pause(d); };
        UinputOptions options;
        options.device_path = "/dev/test-uinput";
        options.long_settle = long_settle;
        options.sink = std::make_unique<RecordingSink>(timeline);
        options.clipboard = std::make_shared<FakeClipboard>(timeline);
        auto keyboard = open_uinput_keyboard(fake.host(), 2ms, std::move(options));
        ASSERT_TRUE(keyboard);
        // Destroying the keyboard must also remove the device; that is the "destroy" entry at the
        // end.
        keyboard->reset();
        // Key codes stop at 247 because X11 keycodes are 8 higher and end at 255. The settle pause
        // has to come after "create".
        EXPECT_EQ(timeline->entries, (std::vector<std::string>{"open /dev/test-uinput", "keys 1-247",
                                                               "setup parlox virtual keyboard", "create", pause,
                                                               "destroy"}));
    }
}

TEST(UinputKeyboardTest, DeviceErrorsNameTheirStep) {
    using FailAt = RecordingSink::FailAt;
    // Setup and create share one message, so those two steps can be told apart only by where the
    // sink fails.
    const std::pair<FailAt, std::string> cases[] = {
        {FailAt::open, "failed to create VirtualDeviceBuilder"},
        {FailAt::enable, "failed to register key events"},
        {FailAt::setup, "failed to build uinput virtual device — check /dev/uinput permissions"},
        {FailAt::create, "failed to build uinput virtual device — check /dev/uinput permissions"},
    };
    for (const auto& [at, message] : cases) {
        auto timeline = std::make_shared<Timeline>();
        FakeHost fake;
        UinputOptions options;
        options.sink = std::make_unique<RecordingSink>(timeline, at);
        options.clipboard = std::make_shared<FakeClipboard>(timeline);
        auto keyboard = open_uinput_keyboard(fake.host(), 2ms, std::move(options));
        ASSERT_FALSE(keyboard);
        EXPECT_EQ(keyboard.error().message(), message);
        // The system's error number must survive being wrapped in the step's message.
        EXPECT_EQ(keyboard.error().os_error(), EACCES);
    }
}

TEST(UinputKeyboardTest, PastesWhatTheLayoutLacksAndPutsTheClipboardBack) {
    // A zero delay is raised to 1 ms, hence the 1000us pauses below.
    UinputKeyboard k(0ns);
    ASSERT_TRUE(k.keyboard->type_text("a\xce\xa9" "b", {}));
    auto entries = k.taken();
    auto set = std::find(entries.begin(), entries.end(), "clipboard=\xce\xa9");
    ASSERT_NE(set, entries.end());
    // 10 ms, modifiers released, Ctrl+V, 50 ms, then the earlier text back
    EXPECT_EQ(*(set + 1), "pause 10000us");
    auto restore = std::find(entries.begin(), entries.end(), "clipboard=earlier");
    ASSERT_NE(restore, entries.end());
    // Nine entries lead up to the restore: four events for Ctrl+V, each with its pause, then the
    // 50 ms wait. Restoring before that wait could hand the target the earlier text in place of
    // the pasted run.
    EXPECT_EQ(std::vector<std::string>(restore - 9, restore),
              (std::vector<std::string>{"+29", "pause 1000us", "+47", "pause 1000us", "-47", "pause 1000us", "-29",
                                        "pause 1000us", "pause 50000us"}));
    // This is the pause after b is released, so typing went on once the clipboard was back.
    EXPECT_EQ(entries.back(), "pause 1000us");
    EXPECT_EQ(*k.clipboard->content, "earlier");
}

TEST(UinputKeyboardTest, RestoreFollowsTheEarlierRead) {
    struct Case {
        // What reading the clipboard returns before the paste: its text, or an error if it holds
        // nothing readable.
        Result<std::string> before;
        std::string after;
    };
    const Case cases[] = {
        {std::string(""), ""},             // an empty clipboard is put back empty
        {fail("image only"), "\xce\xa9"},  // nothing readable: the pasted run stays
    };
    for (const auto& c : cases) {
        UinputKeyboard k;
        k.clipboard->content = c.before;
        ASSERT_TRUE(k.keyboard->type_text("\xce\xa9", {}));
        // Dereferencing is valid in the failed-read case too, because setting the pasted run has
        // replaced the error.
        EXPECT_EQ(*k.clipboard->content, c.after);
    }
}

TEST(UinputKeyboardTest, RefusedClipboardEndsThePaste) {
    UinputKeyboard k;
    k.clipboard->refuse_set = true;
    auto outcome = k.keyboard->type_text("a\xce\xa9", {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full_text(), "failed to set clipboard for paste: no clipboard");
}

TEST(UinputKeyboardTest, StopBeforeTheFirstSegmentSendsOnlyTheReleases) {
    UinputKeyboard k;
    std::vector<std::size_t> asked;
    auto outcome = k.keyboard->type_text("ab", [&](std::size_t offset) {
        asked.push_back(offset);
        // Asks to stop at the very first check.
        return true;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TypeOutcome::stopped(0));
    EXPECT_EQ(asked, std::vector<std::size_t>{0});
    // The modifiers are released before the stop check is asked, so they appear even though
    // nothing is typed.
    EXPECT_EQ(k.taken(), cat(kModifierReleases, {"pause 2000us"}));
}

TEST(UinputKeyboardTest, StopCheckSeesEachSegmentOffset) {
    UinputKeyboard k;
    std::vector<std::size_t> asked;
    auto outcome = k.keyboard->type_text("a\xce\xa9" "b", [&](std::size_t offset) {
        asked.push_back(offset);
        // Stops at b. The check is asked once per segment, with its byte offset: a at 0, Ω at 1
        // and b at 3, and the reported offset is that of the first segment not typed.
        return offset == 3;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TypeOutcome::stopped(3));
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 3}));
}

TEST(UinputKeyboardTest, BackspaceAndChords) {
    UinputKeyboard k;
    // A count of zero still releases the modifiers but sends no Backspace.
    ASSERT_TRUE(k.keyboard->backspace(0));
    EXPECT_EQ(k.taken(), cat(kModifierReleases, {"pause 2000us"}));
    ASSERT_TRUE(k.keyboard->backspace(2));
    EXPECT_EQ(k.taken(), cat(cat(kModifierReleases, {"pause 2000us"}),
                             with_pauses({"+14", "-14", "+14", "-14"}, "pause 2000us")));
    // Chord keys go down in the order given and come up in reverse, so Ctrl is still held while
    // key 30 is released.
    const std::uint16_t chord[] = {evdev::left_ctrl, 30};
    ASSERT_TRUE(k.keyboard->send_chord(chord));
    EXPECT_EQ(k.taken(),
              cat(cat(kModifierReleases, {"pause 2000us"}), with_pauses({"+29", "+30", "-30", "-29"}, "pause 2000us")));
}

TEST(UinputKeyboardTest, FailedWriteReleasesHeldKeysAndReportsTheSystemError) {
    UinputKeyboard k;
    // Writes 1 to 9 are the releases, 10 is Shift down and 11 is the press of key 30.
    k.sink->fail_write_number = 9 + 2;  // after the releases and the Shift press, the key press fails
    auto outcome = k.keyboard->type_text("A", {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().os_error(), EIO);
    auto entries = k.taken();
    std::vector<std::string> tail(entries.end() - 3, entries.end());
    // The key is released although its own press failed, and so is the level-3 modifier 84, which
    // "A" never pressed; Shift goes last. Otherwise a key could stay held after the error.
    EXPECT_EQ(tail, (std::vector<std::string>{"-30", "-84", "-42"}));
}

TEST(UinputKeyboardTest, KeyDelayChangesLaterPauses) {
    UinputKeyboard k;
    // The new delay also applies to the pause after the modifier releases.
    k.keyboard->set_key_delay(5ms);
    ASSERT_TRUE(k.keyboard->type_text("a", {}));
    EXPECT_EQ(k.taken(), cat(cat(kModifierReleases, {"pause 5000us"}), with_pauses({"+30", "-30"}, "pause 5000us")));
}

TEST(X11KeycodeTest, EvdevCodesAboveTheX11Range) {
    // The X11 keycode is the evdev code plus 8: 247 gives 255, the highest X11 allows, and 248
    // would give 256.
    EXPECT_EQ(*x11_keycode(247), 255);
    auto high = x11_keycode(248);
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error().message(), "evdev keycode 248 has no X11 keycode");
}

}  // namespace
}  // namespace xkbtype
