/*
 * Checks how the key symbols of an X server are compared with those a layout expects. Each test
 * takes a layout's own key_syms as the server's table, changes some keys or swaps in another
 * layout, and looks at the differences reported: modifier names or quoted characters, at most
 * twelve.
 */
#include <gtest/gtest.h>

#include "xkbtype/xtest.hpp"

namespace xkbtype {
namespace {

LayoutKeymap layout(const std::string& name) {
    auto keymap = keymap_from_names({name, ""});
    EXPECT_TRUE(keymap) << keymap.error().full_text();
    return *keymap;
}

TEST(XtestMappingTest, AServerTypingTheLayoutDiffersInNothing) {
    for (const char* name : {"us", "de"}) {
        auto l = layout(name);
        EXPECT_TRUE(xtest_mapping_differences(l, l.key_syms).empty()) << name;
    }
}

TEST(XtestMappingTest, MovedModifiersAreNamed) {
    auto us = layout("us");
    auto server = us.key_syms;
    // Caps Lock, key 58, now gives Control_L and key 29 does not. Only the missing Control_L is
    // reported, not the changed Caps Lock.
    std::swap(server[29], server[58]);  // ctrl:swapcaps
    EXPECT_EQ(xtest_mapping_differences(us, server), std::vector<std::string>{"Control_L"});
    server = us.key_syms;
    server[42] = {0, 0, 0, 0};
    EXPECT_EQ(xtest_mapping_differences(us, server), std::vector<std::string>{"Shift_L"});
}

TEST(XtestMappingTest, LevelThreeKeyCheckedOnlyWhenTheLayoutUsesIt) {
    LayoutKeymap small;
    small.level3_key = 84;
    // Key 30 has @ on its third level, but as long as `chars` has no stroke using that level, the
    // wrong key 84 does not matter.
    small.chars[U'a'] = KeySequence{KeyStroke{30}, std::nullopt};
    small.key_syms = {{30, {0x61, 0x41, 0x40, 0}}, {42, {keysym::shift_l, 0, 0, 0}}, {29, {keysym::control_l, 0, 0, 0}}};
    auto server = small.key_syms;
    server[84] = {0xffea, 0, 0, 0};  // Alt_R where the layout wants ISO_Level3_Shift
    EXPECT_EQ(xtest_mapping_differences(small, server), std::vector<std::string>{});
    small.chars[U'@'] = KeySequence{KeyStroke{30, false, true}, std::nullopt};
    EXPECT_EQ(xtest_mapping_differences(small, server), std::vector<std::string>{"ISO_Level3_Shift"});
    server[84] = {keysym::iso_level3_shift, 0, 0, 0};
    EXPECT_EQ(xtest_mapping_differences(small, server), std::vector<std::string>{});
}

TEST(XtestMappingTest, CharactersSortedQuotedAndCutAtTwelve) {
    auto us = layout("us");
    auto server = us.key_syms;
    server[16] = {0x61, 0x41, 0, 0};  // q gives a
    // Tab itself is still in its place, and the new shifted symbol alone is no difference.
    server[15] = {0xff09, 0x61, 0, 0};  // shifted tab gives a
    server[40] = {0x22, 0x27, 0, 0};  // apostrophe and quote swapped
    EXPECT_EQ(xtest_mapping_differences(us, server),
              (std::vector<std::string>{"'\"'", "'\\''", "'Q'", "'q'"}));

    auto de = layout("de");
    auto many = xtest_mapping_differences(de, us.key_syms);
    EXPECT_EQ(many.size(), 12u);
}

}  // namespace
}  // namespace xkbtype
