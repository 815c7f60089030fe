#include <gtest/gtest.h>

#include "util/quoted.hpp"
#include "util/utf8.hpp"

using namespace parlox;

TEST(Utf8, FirstInvalidOffset) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> offset;
    };
    const Case cases[] = {
        {"plain ascii", std::nullopt},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", std::nullopt},
        {"ab\x80", 2},                  // lone continuation byte
        {"a\xC0\xAF", 1},               // overlong slash
        {"x\xED\xA0\x80", 1},           // encoded surrogate
        {"\xF4\x90\x80\x80", 0},        // above U+10FFFF
        {"ok\xE2\x82", 2},              // truncated at the end
        {"\xF0\x9F\x8E\xA4\xFF", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::first_invalid(c.bytes), c.offset) << utf8::decode_lossy(c.bytes);
    }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8::decode_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8::decode_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8::decode_lossy("fine \xC3\xA9"), "fine \xC3\xA9");
}

TEST(Utf8, LowerCaseFollowsTheRootLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"Plain ASCII", "plain ascii"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1"},  // final sigma
        {"\xC4\xB0", "i\xCC\x87"},                        // longer than it was
        {"KELVIN \xE2\x84\xAA", "kelvin k"},
        {"AB\xFF\xC3", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // ill-formed bytes become U+FFFD
        {"", ""},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(utf8::to_lower(text), lower) << text;
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim("  \t\nword \r\n"), "word");
    // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEL are white space; ZERO WIDTH SPACE is not.
    EXPECT_EQ(utf8::trim("\xC2\xA0\xE3\x80\x80word\xC2\x85"), "word");
    EXPECT_EQ(utf8::trim("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");
    EXPECT_EQ(utf8::trim("   "), "");
    EXPECT_EQ(utf8::trim_start("  a b  "), "a b  ");
    EXPECT_EQ(utf8::trim_end("  a b  "), "  a b");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
    EXPECT_EQ(utf8::truncate_bytes(s, 2), "a");
    EXPECT_EQ(utf8::truncate_bytes(s, 3), "a\xC3\xA9");
    EXPECT_EQ(utf8::truncate_bytes(s, 5), "a\xC3\xA9");
    EXPECT_EQ(utf8::truncate_bytes(s, 6), s);
    EXPECT_EQ(utf8::char_count(s), 3u);
}

TEST(Quoted, EscapesAsMessagesShowThem) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"top-middle", "\"top-middle\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"\xE2\x80\x8B", "\"\\u{200b}\""},          // zero width space is not printable
        {"\xC2\xA0", "\"\\u{a0}\""},                 // nor a no-break space
        {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\""},
        {"", "\"\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out);
}
