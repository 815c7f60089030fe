/*
 * Exercises the UTF-8 walkers and the character properties with literal byte strings, many of them
 * malformed on purpose. Decoding comes first because the splitting, trimming and lowercasing
 * checked later depend on it to tell stray bytes from characters.
 */
#include <gtest/gtest.h>

#include "unitext/utf8.hpp"

namespace unitext {
namespace {

struct StepCase {
    const char* name;
    std::string bytes;
    char32_t value;
    std::size_t size;
    bool valid;
};

TEST(StepAt, WellFormedSequencesAndStrayBytes) {
    const StepCase cases[] = {
        {"ascii", "a", U'a', 1, true},
        {"two bytes", "é", U'é', 2, true},
        {"three bytes", "…", U'…', 3, true},
        {"four bytes", "😀", U'😀', 4, true},
        {"lone continuation", "\x80", 0x80, 1, false},
        {"overlong", "\xC0\x80", 0xC0, 1, false},
        {"overlong three", "\xE0\x80\x80", 0xE0, 1, false},
        {"surrogate", "\xED\xA0\x80", 0xED, 1, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0xF4, 1, false},
        {"truncated", "\xE2\x80", 0xE2, 1, false},
        {"bad lead", "\xFF", 0xFF, 1, false},
    };
    // Malformed rows expect size 1 and the lead byte as value, even where more bytes follow.
    for (const StepCase& c : cases) {
        const Step step = step_at(c.bytes, 0);
        EXPECT_EQ(step.value, c.value) << c.name;
        EXPECT_EQ(step.size, c.size) << c.name;
        EXPECT_EQ(step.valid, c.valid) << c.name;
    }
}

TEST(CharStart, FindsTheStartOfTheCharacterAroundAByte) {
    // Byte 0 is a, bytes 1 to 4 are the emoji, 5 is a stray continuation byte, and 6 and 7 are a
    // cut sequence.
    const std::string text = "a😀\x80\xE2\x80";
    EXPECT_EQ(char_start(text, 0), 0u);
    for (std::size_t inside = 1; inside <= 4; ++inside) EXPECT_EQ(char_start(text, inside), 1u) << inside;
    EXPECT_EQ(char_start(text, 5), 5u);  // a stray continuation byte after a whole character
    EXPECT_EQ(char_start(text, 7), 7u);  // a cut sequence is two stray bytes
    EXPECT_EQ(char_start(text, text.size()), text.size());
}

TEST(WhiteSpace, SplitAndTrimAtUnicodeWhiteSpaceKeepingStrayBytes) {
    const std::vector<std::string_view> want = {"one", "\xFFtwo", "three\x80"};
    EXPECT_EQ(split_white_space(" \tone\u00A0\u2003\xFFtwo\nthree\x80\u3000"), want);
    EXPECT_TRUE(split_white_space(" \n\u2028").empty());
    EXPECT_EQ(trim_white_space("\u00A0 a b\u2009\n"), "a b");
    EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
    // E2 80 also begins U+2009 (E2 80 89), but a cut sequence is not white space, so trimming
    // stops there.
    EXPECT_EQ(trim_white_space("\xE2\x80 "), "\xE2\x80");
}

TEST(CaseMapping, FullMappingsOfTheRootLocale) {
    // The last sigma becomes ς and not σ because its word is mapped whole. The three-byte Kelvin
    // sign shrinks to k, and İ grows into two characters.
    EXPECT_EQ(to_lower("KELVIN \u212A, ΟΔΟΣ İ"), "kelvin k, οδος i\u0307");
    // C3 is followed by the lead byte of Ж, not a continuation byte, so it is stray as well and Ж
    // still gets mapped.
    EXPECT_EQ(to_lower("AB\xFF\xC3Ж"), "ab\xFF\xC3ж");
    EXPECT_EQ(to_upper(U'ß'), "SS");
    EXPECT_EQ(to_upper(U'я'), "Я");
    EXPECT_EQ(to_upper(U'1'), "1");
}

TEST(Properties, AlphanumericAndUpperCase) {
    for (char32_t c : {U'a', U'Z', U'0', U'ж', U'中', U'٣', U'½', U'Ⅻ'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
    }
    // The underscore belongs to the patterns' word class but is not alphanumeric here.
    for (char32_t c : {U'_', U' ', U'-', U'…', U'😀'}) EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
    // Ⅻ is a letter number with the Uppercase property, so a test for uppercase letters alone
    // would miss it.
    for (char32_t c : {U'A', U'Ж', U'Ⅻ'}) EXPECT_TRUE(is_upper_case(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'a', U'ж', U'1', U'中'}) EXPECT_FALSE(is_upper_case(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace unitext
