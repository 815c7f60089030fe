/*
 * Checks the similarity measure against known values, then the removal of repeated words, and last
 * the text kept for the next window. The overlap cases each start from a fresh OverlapContext,
 * while the stream test carries one through several calls, so that what one call stores decides
 * what the next one drops. The cap test starts with an empty context, which leaves only the stored
 * text to look at.
 */
#include <gtest/gtest.h>

#include "asrdedup/asr_dedup.hpp"

namespace asrdedup {
namespace {

TEST(JaroWinkler, StandardValues) {
    struct Case {
        std::string a, b;
        double similarity;
    };
    // The row with four counted prefix characters works out like this: seven of eight match, so
    // the Jaro value is (7/8 + 7/8 + 1) / 3 = 0.916667, and the bonus adds 0.1 * 4 * 0.083333,
    // giving 0.95.
    const Case cases[] = {
        {"MARTHA", "MARHTA", 0.961111},  // one transposition
        {"DWAYNE", "DUANE", 0.84},
        {"DIXON", "DICKSONX", 0.813333},
        {"colour", "color", 0.966667},
        {"cafés", "cafes", 0.906667},     // é is one character, not two bytes
        {"abxxxxxx", "abyyyyyy", 0.5},    // no bonus at or below 0.7
        {"abcdefgh", "abcdefgX", 0.95},   // the prefix counts at most 4
        {"same", "same", 1.0},
        {"", "", 1.0},
        {"", "a", 0.0},
        {"ab", "cd", 0.0},
        {"\xFF", "\xC3\xBF", 0.0},  // a stray byte is not the character of the same number
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(jaro_winkler(c.a, c.b), c.similarity, 1e-6) << c.a << " / " << c.b;
        // The measure must not depend on the order of its arguments, even though the matching loop
        // walks only the first one.
        EXPECT_NEAR(jaro_winkler(c.b, c.a), c.similarity, 1e-6) << c.b << " / " << c.a;
    }
}

struct OverlapCase {
    const char* name;
    std::string context;
    std::string text;
    std::string result;
};

TEST(DedupeOverlap, RemovesTheRepeatedBeginning) {
    // Where words are dropped, the expected text has single spaces; where nothing is, it keeps its
    // spacing to the byte. The two long rows differ by one place: of 12 words, a run starting at
    // index 8 is found and one starting at index 9 is not. In the row with the short context, two
    // words are too few for the search that skips leading words, so "uh" blocks the match.
    const OverlapCase cases[] = {
        {"first window", "", "Hello  there ", "Hello  there "},
        {"window of the context's end", "we went to the market and bought apples",
         "and bought apples then we went home", "then we went home"},
        {"edge overlap ignores case and trailing punctuation", "one two three", "Three, four five", "four five"},
        {"leading punctuation stays part of the key", "one two a", "(a b c", "(a b c"},
        {"trailing punctuation does not", "one two a", "a, b c", "b c"},
        {"near spellings match", "I like the colour red", "the color red is nice", "is nice"},
        {"words before the run go with it", "we went to the market and bought apples",
         "uh and bought apples then", "then"},
        {"every word repeated", "we went to the market", "the market", ""},
        {"no overlap keeps the text exactly", "one two three", "  Totally, new   text! ", "  Totally, new   text! "},
        {"a short context has no window search", "bought apples", "uh bought apples then",
         "uh bought apples then"},
        {"a run inside the first three quarters", "red green blue",
         "apple banana cherry dog elephant fig kiwi honey red green blue island", "island"},
        {"a run past the first three quarters", "red green blue",
         "apple banana cherry dog elephant fig kiwi honey island red green blue",
         "apple banana cherry dog elephant fig kiwi honey island red green blue"},
        {"only white space", "one two", " \n ", " \n "},
        {"context of white space", " \t", "one two", "one two"},
    };
    for (const OverlapCase& c : cases) {
        // The cap is longer than every text in the table, so the stored context can be compared
        // with the whole text.
        OverlapContext state{c.context, 500};
        EXPECT_EQ(dedupe_overlap(state, c.text), c.result) << c.name;
        // The next window is compared with this one as it came, not as it went on.
        EXPECT_EQ(state.context, c.text) << c.name;
    }
}

TEST(DedupeOverlap, AStreamOfWindows) {
    OverlapContext state{"", 500};
    EXPECT_EQ(dedupe_overlap(state, "so the plan for today is"), "so the plan for today is");
    EXPECT_EQ(dedupe_overlap(state, "for today is to ship, the release"), "to ship, the release");
    // The stored window still ends in "ship, the release", and the comma and full stop are trimmed
    // before comparing, so three words match and go.
    EXPECT_EQ(dedupe_overlap(state, "ship the release. And then"), "And then");
    EXPECT_EQ(state.context, "ship the release. And then");
}

TEST(DedupeOverlap, TheContextCapNeverCutsACharacter) {
    struct Case {
        const char* name;
        std::size_t cap;
        std::string text;
        std::string kept;
    };
    // The cap counts bytes. "abc😀def" has 10, so a cap of 5 puts the cut at byte 5, inside the
    // emoji that starts at byte 3; the cut moves back there and 7 bytes are kept. Bytes that form
    // no whole character give no reason to move back, so those rows keep exactly the cap.
    const Case cases[] = {
        {"under the cap", 500, "short text", "short text"},
        {"exactly the cap", 4, "abcd", "abcd"},
        {"the last bytes", 4, "one two three", "hree"},
        {"inside a 4-byte character", 5, "abc😀def", "😀def"},
        {"on the 4-byte character's first byte", 7, "abc😀def", "😀def"},
        {"inside a 2-byte character", 3, "añbc", "ñbc"},
        {"stray bytes are characters of their own", 3, "\x80\x80\x80\x80\x80xyz", "xyz"},
        {"a cut sequence is stray bytes", 4, "ab\xF0\x9F\x98xyz", "\x98xyz"},
        {"a cap of 0", 0, "anything", ""},
    };
    for (const Case& c : cases) {
        OverlapContext state{"", c.cap};
        // The return value is not needed here: with an empty context it is just the text.
        dedupe_overlap(state, c.text);
        EXPECT_EQ(state.context, c.kept) << c.name;
    }
}

}  // namespace
}  // namespace asrdedup
