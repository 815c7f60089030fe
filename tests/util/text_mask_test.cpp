#include <gtest/gtest.h>

#include "util/text_mask.hpp"

using namespace parlox;

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"nova-3", "nova-3"},     {"two words", "two%20words"}, {"\xC3\xA9", "%C3%A9"},
        {"+&=/*", "%2B%26%3D%2F%2A"}, {"a~b_c.d", "a~b_c.d"},   {"", ""},
        {std::string("\x01\n", 2), "%01%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out);
    EXPECT_EQ(format_query_pairs({{"model", "nova-3"}, {"keyterm", "a b"}, {"keyterm", ""}}),
              (std::vector<std::string>{"model=nova-3", "keyterm=a%20b", "keyterm="}));
}

TEST(MaskSecrets, LengthInCharactersAndOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string out;
    };
    const Case cases[] = {
        {"key sk-123 here", {}, "key sk-123 here"},
        {"abc and abc", {"abc"}, "abc and abc"},                // three characters: kept
        {"abcd, abcd!", {"abcd"}, "***, ***!"},                 // every occurrence
        {"\xC3\xA9\xC3\xA9 x", {"\xC3\xA9\xC3\xA9"}, "\xC3\xA9\xC3\xA9 x"},  // 4 bytes, 2 characters
        {"no match", {"secret-value"}, "no match"},
        // Longest first: the longer secret goes whole, then the shorter one's other uses.
        {"token=sk-abcdef1234 and sk-abcd", {"sk-abcdef1234", "sk-abcd"}, "token=*** and ***"},
        {"aaaaaaa", {"aaaa"}, "***aaa"},  // left to right, no overlaps
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text, c.secrets), c.out) << c.text;
}

TEST(MaskPeerText, EveryKnownKeyAndTheRequestsOwnInEveryForm) {
    remember_secret("rk-remembered-7781");
    remember_secret("abc");  // too short to mask, as mask_secrets counts
    struct Case {
        std::string text;
        std::vector<std::string> also;
        std::string out;
    };
    const Case cases[] = {
        {"Authorization: Bearer rk-remembered-7781", {}, "Authorization: Bearer ***"},
        {"echo Bearer own-key-1 and rk-remembered-7781", {"own-key-1"}, "echo Bearer *** and ***"},
        // A key that holds a remembered one goes whole.
        {"rk-remembered-7781-longer", {"rk-remembered-7781-longer"}, "***"},
        // As a URL or a form writes it.
        {"user=pa%24%24word%2F1", {"pa$$word/1"}, "user=***"},
        {"abc stays", {}, "abc stays"},
        {"nothing to hide", {}, "nothing to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_peer_text(c.text, c.also), c.out) << c.text;
}
