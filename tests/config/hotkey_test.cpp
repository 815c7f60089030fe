/*
 * Checks how hotkey text becomes key codes and how those codes are compared and named.
 * parse_hotkey carries the rest: its codes feed same_combination, and the key table is verified by
 * parsing its names. Parsing keeps the modifiers as written, while same_combination ignores their
 * order and repeats, and canonical_hotkey settles on one spelling. Most tests are tables of cases
 * run through one loop, with the input text printed on failure.
 */
#include <gtest/gtest.h>

#include "config/hotkey.hpp"

namespace parlox::config {
namespace {

using Codes = std::vector<std::uint16_t>;

TEST(ParseHotkey, ReadsCombinations) {
    struct Case {
        const char* text;
        Codes modifiers;
        std::uint16_t key;
    };
    // Modifier codes stay in written order, so Ctrl+Shift gives {29, 42} and Shift+Ctrl gives {42,
    // 29}. Repeats stay too: Super and Meta share code 125 and yield {125, 125}. The bare keys at
    // the end are among those allowed without a modifier.
    const Case cases[] = {
        {"Super+D", {125}, 32},
        {"super+d", {125}, 32},
        {"SUPER + D", {125}, 32},
        {"Win+D", {125}, 32},
        {"Ctrl+Shift+F5", {29, 42}, 63},
        {"Shift+Ctrl+F5", {42, 29}, 63},
        {"Super+Meta+D", {125, 125}, 32},
        {"control+alt+hyper+0", {29, 56, 125}, 11},
        {"Alt+9", {56}, 10},
        {"Alt+F10", {56}, 68},
        {"Alt+F11", {56}, 87},
        {"Alt+F12", {56}, 88},
        {"Alt+PgDn", {56}, 109},
        {"Ctrl+Return", {29}, 28},
        {"Ctrl+space", {29}, 57},
        {"Ctrl+\xE2\x84\xAA", {29}, 37},  // KELVIN SIGN lower-cases to k
        {"F13", {}, 183},
        {"f24", {}, 194},
        {"pause", {}, 119},
        {"Break", {}, 119},
        {"scroll_lock", {}, 70},
        {" ScrollLock ", {}, 70},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_hotkey(c.text);
        // Stops before the dereferences below if parsing failed. The streamed message is evaluated
        // only on failure, so error() is not called on a successful result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
}

TEST(ParseHotkey, RefusesWithTheProblemNamed) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The last part is looked up as the key and the earlier ones as modifiers, so "Super+Shift"
    // has an unknown key and "D+Super" an unknown modifier. The part is quoted trimmed but the
    // whole input as given, hence the two spaces in "got:  F1". An unknown key is reported ahead
    // of the missing modifier, as " Nope " shows.
    const Case cases[] = {
        {"", "empty hotkey string"},
        {" \t ", "empty hotkey string"},
        {"Super+Shift", "unknown key 'Shift' in hotkey 'Super+Shift'"},
        {"D+Super", "unknown modifier 'D' in hotkey 'D+Super'. Valid: Super, Alt, Ctrl, Shift"},
        {"Super+", "unknown key '' in hotkey 'Super+'"},
        {"Super++D", "unknown modifier '' in hotkey 'Super++D'. Valid: Super, Alt, Ctrl, Shift"},
        {"Super+F25", "unknown key 'F25' in hotkey 'Super+F25'"},
        {"AltGr+D", "unknown modifier 'AltGr' in hotkey 'AltGr+D'. Valid: Super, Alt, Ctrl, Shift"},
        {" Nope ", "unknown key 'Nope' in hotkey ' Nope '"},
        {"D",
         "hotkey must have at least one modifier and a key (e.g. \"Super+D\"); only ScrollLock, Pause and F13-F24 "
         "can be bound alone, got: D"},
        {" F1",
         "hotkey must have at least one modifier and a key (e.g. \"Super+D\"); only ScrollLock, Pause and F13-F24 "
         "can be bound alone, got:  F1"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_hotkey(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
}

TEST(SameCombination, IgnoresModifierOrderAndRepeats) {
    // Dereferences without a check, so it may only be given text that parses.
    auto combo = [](const char* text) { return *parse_hotkey(text); };
    EXPECT_TRUE(same_combination(combo("Ctrl+Shift+F5"), combo("shift+control+f5")));
    EXPECT_TRUE(same_combination(combo("Super+Meta+D"), combo("Win+D")));
    EXPECT_FALSE(same_combination(combo("Ctrl+Shift+F5"), combo("Ctrl+F5")));
    EXPECT_FALSE(same_combination(combo("Ctrl+F5"), combo("Ctrl+F6")));
}

TEST(KeyNameTable, OffersTheSeventySevenFirstAndEveryNameParses) {
    const auto table = key_name_table();
    // Guards the indexing below, which reads the first kOfferedKeyNames rows.
    ASSERT_GE(table.size(), kOfferedKeyNames);
    std::vector<std::string_view> offered;
    for (std::size_t i = 0; i < kOfferedKeyNames; ++i) offered.push_back(table[i].name);
    EXPECT_EQ(offered[0], "A");
    EXPECT_EQ(offered[25], "Z");
    EXPECT_EQ(offered[26], "0");
    EXPECT_EQ(offered[35], "9");
    EXPECT_EQ(offered[36], "F1");
    EXPECT_EQ(offered[59], "F24");
    // The rows before this are 26 letters, 10 digits and 24 function keys, 60 in all. The 17 names
    // here bring the total to 77, so a changed kOfferedKeyNames fails this comparison.
    EXPECT_EQ(std::vector<std::string_view>(offered.begin() + 60, offered.end()),
              (std::vector<std::string_view>{"Space", "Enter", "Escape", "Tab", "Backspace", "Delete", "Insert",
                                             "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right",
                                             "ScrollLock", "Pause"}));
    // Each offered name is the first with its code, and every name parses to its code.
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The prefix is needed because most keys, such as D, are refused without a modifier.
        const auto parsed = parse_hotkey("Ctrl+" + std::string(table[i].name));
        ASSERT_TRUE(parsed) << table[i].name;
        EXPECT_EQ(parsed->key, table[i].code) << table[i].name;
        // Compares each offered row with those before it. Rows past the offered ones skip this
        // loop, so an alias there may repeat a code.
        for (std::size_t j = 0; j < i && i < kOfferedKeyNames; ++j) EXPECT_NE(table[j].code, table[i].code);
    }
}

TEST(CanonicalHotkey, OneSpellingPerCombination) {
    using Names = std::vector<std::string_view>;
    // Modifiers come out in a fixed order without repeats: meta, hyper and super collapse into one
    // "Super", ahead of Ctrl and Shift. Key aliases take their main name, as "esc" becomes
    // "Escape". Text that parse_hotkey refuses gives nullopt, including "D", a known key that
    // lacks a modifier.
    const struct {
        const char* spec;
        std::optional<CanonicalHotkey> canonical;
    } cases[] = {
        {"Super+Alt+W", CanonicalHotkey{Names{"Super", "Alt"}, "W"}},
        {"alt+win+w", CanonicalHotkey{Names{"Super", "Alt"}, "W"}},
        {"shift+ctrl+meta+hyper+super+f5", CanonicalHotkey{Names{"Super", "Ctrl", "Shift"}, "F5"}},
        {"Control+esc", CanonicalHotkey{Names{"Ctrl"}, "Escape"}},
        {"ctrl+return", CanonicalHotkey{Names{"Ctrl"}, "Enter"}},
        {"Break", CanonicalHotkey{Names{}, "Pause"}},
        {"scroll_lock", CanonicalHotkey{Names{}, "ScrollLock"}},
        {"Alt+pgdn", CanonicalHotkey{Names{"Alt"}, "PageDown"}},
        {"D", std::nullopt},
        {"Super+Nope", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_hotkey(c.spec), c.canonical) << c.spec;
}

}  // namespace
}  // namespace parlox::config
