#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_host.hpp"
#include "xkbtype/keyboard.hpp"
#include "xkbtype/uinput.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

// --- planning ---------------------------------------------------------------

LayoutKeymap ab_layout() {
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
    std::vector<TypeSegment> plan;
};

class PlanSegments : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSegments, TypesWhatTheLayoutHasAndPastesRuns) {
    const auto& c = GetParam();
    EXPECT_EQ(plan_segments(c.text, c.empty_layout ? LayoutKeymap{} : ab_layout()), c.plan);
}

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

// One timeline of what reached the device and the pauses between.
struct Timeline {
    std::vector<std::string> entries;
    void key(std::uint16_t code, int value) { entries.push_back((value ? "+" : "-") + std::to_string(code)); }
    void pause(std::chrono::nanoseconds d) {
        entries.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) +
                          "us");
    }
    void note(std::string s) { entries.push_back(std::move(s)); }
};

class RecordingSink : public UinputSink {
public:
    enum class FailAt { none, open, enable, setup, create };
    RecordingSink(std::shared_ptr<Timeline> timeline, FailAt fail_at = FailAt::none)
        : timeline_(std::move(timeline)), fail_at_(fail_at) {}

    int fail_write_number = 0;  // the Nth write fails (1-based), 0: none

    Status open(const std::string& path) override { return step(FailAt::open, "open " + path); }
    Status enable_keys(std::uint16_t first, std::uint16_t last) override {
        return step(FailAt::enable, "keys " + std::to_string(first) + "-" + std::to_string(last));
    }
    Status setup(const std::string& name) override { return step(FailAt::setup, "setup " + name); }
    Status create() override { return step(FailAt::create, "create"); }
    Status write(std::span<const InputEvent> events) override {
        if (++writes_ == fail_write_number) return std::unexpected(Error::from_errno("write", EIO));
        // Each key event comes with its report, no timestamps.
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, ev_key);
        EXPECT_EQ(events[1], (InputEvent{ev_syn, 0, 0}));
        timeline_->key(events[0].code, events[0].value);
        return {};
    }
    void destroy() override {
        if (!destroyed_) timeline_->note("destroy");
        destroyed_ = true;
    }

private:
    Status step(FailAt here, std::string what) {
        if (here == fail_at_) return std::unexpected(Error::from_errno(what, EACCES));
        timeline_->note(std::move(what));
        return {};
    }
    std::shared_ptr<Timeline> timeline_;
    FailAt fail_at_;
    int writes_ = 0;
    bool destroyed_ = false;
};

class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
    Result<std::string> content = std::string("earlier");
    bool refuse_set = false;

    Result<std::string> get_text() override { return content; }
    Result<std::string> get_primary_text() override { return std::string(); }
    Status set_text(const std::string& text) override {
        if (refuse_set) return fail("no clipboard");
        timeline_->note("clipboard=" + text);
        content = text;
        return {};
    }

private:
    std::shared_ptr<Timeline> timeline_;
};

// us puts ISO_Level3_Shift first on evdev 84
const std::vector<std::string> kModifierReleases = {"-42", "-54", "-29", "-97", "-56", "-100", "-84", "-125", "-126"};

struct UinputKeyboard {
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(timeline);
    RecordingSink* sink = nullptr;
    std::unique_ptr<VirtualKeyboard> keyboard;

    explicit UinputKeyboard(std::chrono::nanoseconds delay = 2ms, bool long_settle = false) {
        FakeHost fake;
        fake.env = {{"XKB_DEFAULT_LAYOUT", "us"}};
        auto t = timeline;
        *fake.on_sleep = [t](std::chrono::nanoseconds d) { t->pause(d); };
        auto owned = std::make_unique<RecordingSink>(timeline);
        sink = owned.get();
        UinputOptions options;
        options.device_path = "/tmp/not-uinput";
        options.long_settle = long_settle;
        options.sink = std::move(owned);
        options.clipboard = clipboard;
        auto opened = open_uinput_keyboard(fake.host(), delay, std::move(options));
        EXPECT_TRUE(opened) << opened.error().full_text();
        if (opened) keyboard = std::move(*opened);
        timeline->entries.clear();
    }

    std::vector<std::string> taken() { return std::exchange(timeline->entries, {}); }
};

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
    expected = cat(expected, with_pauses({"+42", "+30", "-30", "-42"}, "pause 2000us"));
    EXPECT_EQ(k.taken(), expected);
}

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
        keyboard->reset();
        EXPECT_EQ(timeline->entries, (std::vector<std::string>{"open /dev/test-uinput", "keys 1-247",
                                                               "setup parlox virtual keyboard", "create", pause,
                                                               "destroy"}));
    }
}

TEST(UinputKeyboardTest, DeviceErrorsNameTheirStep) {
    using FailAt = RecordingSink::FailAt;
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
        EXPECT_EQ(keyboard.error().os_error(), EACCES);
    }
}

TEST(UinputKeyboardTest, PastesWhatTheLayoutLacksAndPutsTheClipboardBack) {
    UinputKeyboard k(0ns);
    ASSERT_TRUE(k.keyboard->type_text("a\xce\xa9" "b", {}));
    auto entries = k.taken();
    auto set = std::find(entries.begin(), entries.end(), "clipboard=\xce\xa9");
    ASSERT_NE(set, entries.end());
    // 10 ms, modifiers released, Ctrl+V, 50 ms, then the earlier text back
    EXPECT_EQ(*(set + 1), "pause 10000us");
    auto restore = std::find(entries.begin(), entries.end(), "clipboard=earlier");
    ASSERT_NE(restore, entries.end());
    EXPECT_EQ(std::vector<std::string>(restore - 9, restore),
              (std::vector<std::string>{"+29", "pause 1000us", "+47", "pause 1000us", "-47", "pause 1000us", "-29",
                                        "pause 1000us", "pause 50000us"}));
    EXPECT_EQ(entries.back(), "pause 1000us");
    EXPECT_EQ(*k.clipboard->content, "earlier");
}

TEST(UinputKeyboardTest, RestoreFollowsTheEarlierRead) {
    struct Case {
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
        return true;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TypeOutcome::stopped(0));
    EXPECT_EQ(asked, std::vector<std::size_t>{0});
    EXPECT_EQ(k.taken(), cat(kModifierReleases, {"pause 2000us"}));
}

TEST(UinputKeyboardTest, StopCheckSeesEachSegmentOffset) {
    UinputKeyboard k;
    std::vector<std::size_t> asked;
    auto outcome = k.keyboard->type_text("a\xce\xa9" "b", [&](std::size_t offset) {
        asked.push_back(offset);
        return offset == 3;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TypeOutcome::stopped(3));
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 3}));
}

TEST(UinputKeyboardTest, BackspaceAndChords) {
    UinputKeyboard k;
    ASSERT_TRUE(k.keyboard->backspace(0));
    EXPECT_EQ(k.taken(), cat(kModifierReleases, {"pause 2000us"}));
    ASSERT_TRUE(k.keyboard->backspace(2));
    EXPECT_EQ(k.taken(), cat(cat(kModifierReleases, {"pause 2000us"}),
                             with_pauses({"+14", "-14", "+14", "-14"}, "pause 2000us")));
    const std::uint16_t chord[] = {evdev::left_ctrl, 30};
    ASSERT_TRUE(k.keyboard->send_chord(chord));
    EXPECT_EQ(k.taken(),
              cat(cat(kModifierReleases, {"pause 2000us"}), with_pauses({"+29", "+30", "-30", "-29"}, "pause 2000us")));
}

TEST(UinputKeyboardTest, FailedWriteReleasesHeldKeysAndReportsTheSystemError) {
    UinputKeyboard k;
    k.sink->fail_write_number = 9 + 2;  // after the releases and the Shift press, the key press fails
    auto outcome = k.keyboard->type_text("A", {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().os_error(), EIO);
    auto entries = k.taken();
    std::vector<std::string> tail(entries.end() - 3, entries.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-30", "-84", "-42"}));
}

TEST(UinputKeyboardTest, KeyDelayChangesLaterPauses) {
    UinputKeyboard k;
    k.keyboard->set_key_delay(5ms);
    ASSERT_TRUE(k.keyboard->type_text("a", {}));
    EXPECT_EQ(k.taken(), cat(cat(kModifierReleases, {"pause 5000us"}), with_pauses({"+30", "-30"}, "pause 5000us")));
}

TEST(X11KeycodeTest, EvdevCodesAboveTheX11Range) {
    EXPECT_EQ(*x11_keycode(247), 255);
    auto high = x11_keycode(248);
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error().message(), "evdev keycode 248 has no X11 keycode");
}

}  // namespace
}  // namespace xkbtype
