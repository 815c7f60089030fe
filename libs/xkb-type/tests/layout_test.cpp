/*
 * Pins down how a keyboard layout is found and what a layout name turns into. The detection cases
 * fill a fake host with environment variables and canned program output, call detect_layout, then
 * check the names returned, the programs that must not have run and the timeout of those that did.
 * The other tests mostly build keymaps, by layout name or from one group of a compositor's layout
 * list, and look up strokes, key symbols or error messages in them. The tests share no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "xkbtype/layout.hpp"

namespace xkbtype {
namespace {

using testing::FakeHost;
using testing::FakePrograms;

// The virtual keyboard comes first and names a usable layout, so code that simply took the first
// entry would answer "us" instead of "de".
constexpr char kHyprDevices[] = R"({"mice": [], "keyboards": [
  {"name": "wlr_virtual_keyboard_v1", "layout": "us", "variant": ""},
  {"name": "at-translated-set-2-keyboard", "layout": "de", "variant": "nodeadkeys"}]})";

struct DetectCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, FakePrograms::Answer> answers;
    LayoutNames expected;
    // Programs that must have a run count of zero; an empty list leaves only the result and the
    // timeouts to check.
    std::vector<std::string> never_run;
};

class DetectLayout : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectLayout, TakesTheFirstSourceThatNamesALayout) {
    const auto& c = GetParam();
    FakeHost fake;
    fake.env = c.env;
    fake.programs->answers = c.answers;
    EXPECT_EQ(detect_layout(fake.host()), c.expected);
    for (const auto& program : c.never_run) {
        auto ran = fake.programs->programs_run();
        EXPECT_EQ(std::count(ran.begin(), ran.end(), program), 0) << program << " ran";
    }
    // Whatever ran, for whichever source, must have been given the two second limit, so that a
    // hanging program cannot hold up detection for long.
    for (const auto& run : fake.programs->runs) EXPECT_EQ(run.timeout, std::chrono::seconds(2));
}

// The odd inputs each pin a rule. A numeric "variant" of 7 gives an empty variant but keeps the
// layout, and "us,ru" comes back whole. setxkbmap is not run without DISPLAY, nor when
// WAYLAND_DISPLAY is set beside it. Output that names a layout is still ignored when the program
// fails or when a byte such as 0xff makes it invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Sources, DetectLayout,
    ::testing::Values(
        DetectCase{"nothing_answers", {}, {}, {"", ""}, {"setxkbmap"}},
        DetectCase{"hyprland_prefers_the_at_keyboard_after_a_virtual_one",
                   {{"DISPLAY", ":0"}},
                   {{"hyprctl", FakePrograms::prints(kHyprDevices)}, {"setxkbmap", FakePrograms::prints("layout: fr\n")}},
                   {"de", "nodeadkeys"},
                   {"setxkbmap"}},
        DetectCase{"hyprland_without_at_keyboard_takes_the_first_with_a_layout",
                   {},
                   {{"hyprctl", FakePrograms::prints(R"({"keyboards":[{"name":"k","layout":""},)"
                                                     R"({"name":"v","layout":"us,ru","variant":7}]})")}},
                   {"us,ru", ""},
                   {}},
        DetectCase{"broken_hyprctl_output_falls_through",
                   {},
                   {{"hyprctl", FakePrograms::prints("not json")},
                    {"localectl", FakePrograms::prints("   X11 Layout: fr\n  X11 Variant: bepo\n")}},
                   {"fr", "bepo"},
                   {}},
        DetectCase{"setxkbmap_on_x11",
                   {{"DISPLAY", ":0"}},
                   {{"setxkbmap", FakePrograms::prints("rules:      evdev\nlayout:     de\nvariant:  neo\n")}},
                   {"de", "neo"},
                   {}},
        DetectCase{"wayland_session_never_runs_setxkbmap",
                   {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}},
                   {{"setxkbmap", FakePrograms::prints("layout: fr\n")},
                    {"localectl", FakePrograms::prints("X11 Layout: de\n")}},
                   {"de", ""},
                   {"setxkbmap"}},
        DetectCase{"failing_setxkbmap_is_skipped",
                   {{"DISPLAY", ":0"}, {"XKB_DEFAULT_LAYOUT", "fr"}},
                   {{"setxkbmap", FakePrograms::prints("layout: de\n", 1)}},
                   {"fr", ""},
                   {}},
        DetectCase{"setxkbmap_output_that_is_not_utf8_is_skipped",
                   {{"DISPLAY", ":0"}},
                   {{"setxkbmap", FakePrograms::prints("layout: d\xff\n")}},
                   {"", ""},
                   {}},
        DetectCase{"environment_last",
                   {{"XKB_DEFAULT_LAYOUT", "de"}, {"XKB_DEFAULT_VARIANT", "nodeadkeys"}},
                   {{"localectl", FakePrograms::prints("System Locale: LANG=C\n")}},
                   {"de", "nodeadkeys"},
                   {}}),
    [](const auto& info) { return info.param.name; });

// A character typed with a single stroke: the second half of the sequence stays empty, and only
// dead key combinations fill it.
KeySequence one(std::uint16_t code, bool shift = false, bool level3 = false) {
    return KeySequence{KeyStroke{code, shift, level3}, std::nullopt};
}

struct CharCase {
    std::string layout;
    char32_t character;
    // No value means that the character must be absent from the keymap, not that the check is
    // skipped.
    std::optional<KeySequence> keys;
};

class LayoutChars : public ::testing::TestWithParam<CharCase> {};

TEST_P(LayoutChars, MapsTheCharacterToItsStrokes) {
    const auto& c = GetParam();
    auto keymap = keymap_from_names({c.layout, ""});
    ASSERT_TRUE(keymap) << keymap.error().full_text();
    auto it = keymap->chars.find(c.character);
    if (!c.keys) {
        EXPECT_EQ(it, keymap->chars.end());
        return;
    }
    ASSERT_NE(it, keymap->chars.end());
    EXPECT_EQ(it->second, *c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutChars,
    ::testing::Values(
        CharCase{"", U'a', one(30)}, CharCase{"us", U'A', one(30, true)}, CharCase{"us", U'ö', std::nullopt},
        CharCase{"us", U'\n', one(28)}, CharCase{"de", U'\n', one(28)}, CharCase{"de", U'z', one(21)},
        CharCase{"de", U'ö', one(39)},
        // é only through the dead acute key, then e
        CharCase{"de", U'é', KeySequence{KeyStroke{13}, KeyStroke{18}}},
        // the apostrophe has a key of its own and keeps it
        CharCase{"de", U'\'', one(43, true)}, CharCase{"de", U'@', one(16, false, true)},
        CharCase{"de", U'Ω', one(16, true, true)}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique, so the
        // character goes in as its decimal code point: U'a' with the empty layout becomes
        // "default_97".
        auto n = info.param.layout.empty() ? std::string("default") : info.param.layout;
        return n + "_" + std::to_string(static_cast<unsigned>(info.param.character));
    });

TEST(LayoutKeymapTest, LevelThreeKeyAndKeySymbols) {
    auto de = keymap_from_names({"de", ""});
    ASSERT_TRUE(de);
    EXPECT_EQ(de->level3_key, 84);  // the first key giving ISO_Level3_Shift
    EXPECT_EQ(de->key_syms.at(21)[0], 0x7au);  // z
    EXPECT_EQ(de->key_syms.at(16)[2], 0x40u);  // @ on level 3
}

TEST(LayoutKeymapTest, UnknownLayoutNamesBoth) {
    auto keymap = keymap_from_names({"nosuchlayout", "nosuchvariant"});
    ASSERT_FALSE(keymap);
    EXPECT_EQ(keymap.error().message(),
              "failed to create XKB keymap for layout 'nosuchlayout' variant 'nosuchvariant'");
}

TEST(LayoutKeymapTest, OneGroupOfACompositorKeymap) {
    // The group index counts from 0, so 1 picks "de" out of "us,de" and 2 is the first index past
    // the end.
    auto second = keymap_for_group("pc105", "us,de", ",", "", 1);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(second->chars.at(U'ö'), one(39));
    EXPECT_EQ(second->chars.at(U'@'), one(16, false, true));
    auto first = keymap_for_group("pc105", "us,de", ",", "", 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->chars.contains(U'ö'));
    auto beyond = keymap_for_group("pc105", "us,de", ",", "", 2);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "invalid compositor layout group");
}

TEST(LayoutKeymapTest, KeysymsAgreeByCharacter) {
    EXPECT_TRUE(keysyms_agree(0x61, 0x61));
    EXPECT_TRUE(keysyms_agree(0x10003a9, 0x7d9));  // U+03A9 and Greek_OMEGA
    EXPECT_FALSE(keysyms_agree(0x61, 0x62));
    // Neither modifier symbol stands for a character, and lacking one on both sides must not count
    // as agreeing.
    EXPECT_FALSE(keysyms_agree(keysym::shift_l, keysym::control_l));
}

}  // namespace
}  // namespace xkbtype
