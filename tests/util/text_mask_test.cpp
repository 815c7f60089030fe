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

TEST(CutQuotedText, KeepsWholeCharactersAndSaysHowMuchIsLeftOut) {
    struct Case {
        std::string text;
        std::size_t bound;
        std::string out;
    };
    const std::string e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"nine char", 8, "nine cha\u2026 (1 byte more)"},
        // The bound falls inside a two-byte character: it goes whole.
        {"abc" + e_acute + "def", 4, "abc\u2026 (5 bytes more)"},
        {"abc" + e_acute + "def", 5, "abc" + e_acute + "\u2026 (3 bytes more)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_quoted_text(c.text, c.bound), c.out) << c.text;
    // The default bound: a flood becomes its first 2 KiB and the count.
    const std::string flood(3 * 1024 * 1024, 'x');
    EXPECT_EQ(cut_quoted_text(flood), std::string(2048, 'x') + "\u2026 (3143680 bytes more)");
}

TEST(MaskUrlCredentials, ThePasswordGoesTheRestStays) {
    struct Case {
        std::string text, out;
    };
    const Case cases[] = {
        {"https://user:secret@host/v1/chat", "https://user:***@host/v1/chat"},
        {"https://user:secret@host", "https://user:***@host"},
        {"https://token@host:8080/x?y=1", "https://***@host:8080/x?y=1"},
        // The last "@" ends the user part, as the URL standard reads it.
        {"https://user:p@ss@host/", "https://user:***@host/"},
        {"http://host/path@not-credentials", "http://host/path@not-credentials"},
        {"https://user:@host/", "https://user:@host/"},
        {"no url here: user:secret@host", "no url here: user:secret@host"},
        {"cannot reach 'https://a:b@h1/' nor \"wss://c:d@h2\"", "cannot reach 'https://a:***@h1/' nor \"wss://c:***@h2\""},
        {"already https://user:***@host/", "already https://user:***@host/"},
        {"://x:y@z and ftp://u:v@w", "://x:y@z and ftp://u:***@w"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.out) << c.text;
}

TEST(MaskPeerText, AFloodIsCutAfterItsSecretsAreMasked) {
    remember_secret("rk-flooded-secret-99");
    // The secret straddles the bound: masked first, it cannot be half shown.
    const std::string text = std::string(2040, '.') + "rk-flooded-secret-99" + std::string(5000, '.');
    const std::string shown = mask_peer_text(text);
    EXPECT_EQ(shown.find("rk-flooded"), std::string::npos);
    EXPECT_EQ(shown, std::string(2040, '.') + "***" + std::string(5, '.') + "\u2026 (4995 bytes more)");
    EXPECT_EQ(mask_peer_text("error from https://me:hunter22@proxy/"), "error from https://me:***@proxy/");
}
