/*
 * Checks the pattern wrapper from compile errors to escaping, with small subjects whose answers
 * can be worked out by hand. The word-class tests splice the header's class and edge strings into
 * larger patterns, so they check those strings as callers would use them. Other tests fix the
 * behaviour at the borders: stray bytes, empty matches, patterns that failed to compile and groups
 * that took no part.
 */
#include <gtest/gtest.h>

#include "unitext/pattern.hpp"

namespace unitext {
namespace {

TEST(Pattern, CompileFailureCarriesTheLibraryMessageAndWhere) {
    const auto missing = Pattern::compile("ab(cd");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing closing parenthesis");
    // The offset equals the pattern's length: the missing parenthesis is noticed only once all
    // five bytes are read.
    EXPECT_EQ(missing.error().offset, 5u);

    // The pattern text itself must be UTF-8.
    const auto stray = Pattern::compile("a\xFF");
    ASSERT_FALSE(stray);
    EXPECT_NE(stray.error().message.find("UTF-8 error"), std::string::npos) << stray.error().message;
}

TEST(Pattern, UnicodeClassesAndCaseFoldingForEveryScript) {
    const Pattern word = *Pattern::compile(R"((?i)\bпривет\b)");
    EXPECT_TRUE(word.found_in("Он сказал ПРИВЕТ."));
    // The word occurs here with letters on both sides, so neither \b holds.
    EXPECT_FALSE(word.found_in("неприветливый"));
    // Without the Unicode property option \w would cover only ASCII letters, digits and the
    // underscore, and \s would miss U+00A0.
    EXPECT_TRUE(Pattern::constant(R"(^\w$)").found_in("ж"));
    EXPECT_TRUE(Pattern::constant(R"(a\sb)").found_in("a\u00A0b"));
}

TEST(WordClass, MarksDigitsConnectorsAndJoinControlsAreWordCharacters) {
    // The anchors make the whole subject one word character, so a multibyte character must match
    // as a unit.
    const Pattern word = Pattern::constant(std::string("^").append(word_class).append("$"));
    // ½ and Ⅻ are numbers but not decimal digits, so they fall outside the class, though
    // `is_alphanumeric` accepts both. U+200B is a format character like the join controls, but the
    // class does not list it.
    const std::pair<const char*, bool> cases[] = {
        {"a", true}, {"ж", true}, {"中", true}, {"7", true}, {"٣", true}, {"_", true}, {"\u203F", true},
        {"\u0301", true}, {"\u094D", true}, {"\u0E48", true}, {"\u200C", true}, {"\u200D", true},
        {" ", false}, {"-", false}, {"!", false}, {"\u00BD", false}, {"\u216B", false}, {"\u200B", false},
        {"\u00A0", false},
    };
    for (const auto& [character, in_word] : cases) EXPECT_EQ(word.found_in(character), in_word) << character;
}

TEST(WordClass, EdgesFallBetweenWordsOnly) {
    struct Case {
        std::string_view before;
        std::string_view after;
        const char* subject;
        bool found;
    };
    // "ok" as a whole word, once with the one-sided edges and once with the
    // boundaries that serve either side.
    const Case cases[] = {
        {no_word_before, no_word_after, "so ok.", true},
        {no_word_before, no_word_after, "ok\u200Dx", false},
        {no_word_before, no_word_after, "x\u200Cok", false},
        {no_word_before, no_word_after, "ok\u0301", false},
        {no_word_before, no_word_after, "\u094Dok", false},
        {word_boundary, word_boundary, "ok", true},
        {word_boundary, word_boundary, "ok\u0E48", false},
        {not_word_boundary, word_boundary, "ok", false},
        {not_word_boundary, not_word_boundary, "xokx", true},
        {not_word_boundary, not_word_boundary, "x\u0301ok\u200D", true},
        {not_word_boundary, not_word_boundary, "x ok", false},
    };
    for (const Case& c : cases) {
        const Pattern p = Pattern::constant(std::string(c.before).append("ok").append(c.after));
        // A pattern that failed to compile finds nothing, so without this check the rows that
        // expect false would pass for the wrong reason.
        ASSERT_FALSE(p.empty()) << p.source();
        EXPECT_EQ(p.found_in(c.subject), c.found) << c.subject << " with " << p.source();
    }
}

TEST(Pattern, StrayBytesInTheSubjectAreSearchedAround) {
    const Pattern p = *Pattern::compile(R"(\bgonna\b)");
    EXPECT_TRUE(p.found_in("\xFF gonna \xC3"));
    // The stray bytes touch the first word, yet both \b hold there, and the bytes come through the
    // replacement unchanged.
    EXPECT_EQ(p.replace_all("\xFFgonna\x80 gonna", "going to"), "\xFFgoing to\x80 going to");
}

TEST(Pattern, ReplaceAllStepsOverWholeCharactersAfterEmptyMatches) {
    const Pattern p = *Pattern::compile("x*");
    // Empty matches before a and é each put in a dash and copy one character. "xx" becomes one
    // dash, the empty match before 😀 adds another right after it, and the last comes from the end
    // of the text.
    EXPECT_EQ(p.replace_all("aéxx😀", "-"), "-a-é--😀-");
    EXPECT_EQ(p.replace_all("", "-"), "-");
    // The single space at the end is shorter than the two the pattern asks for, so it stays.
    EXPECT_EQ(Pattern::constant(" {2,}").replace_all("a  b    c ", " "), "a b c ");
}

TEST(Pattern, AnUncompiledPatternMatchesNothing) {
    const Pattern none = Pattern::constant("(");
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.found_in("("));
    // The first search fails, so the whole subject is copied as the tail.
    EXPECT_EQ(none.replace_all("((", "x"), "((");
    Match match(none);
    EXPECT_FALSE(match.search("anything"));
    EXPECT_FALSE(match.group(0));
}

TEST(Pattern, KeepsItsSourceText) {
    EXPECT_EQ(Pattern::compile(R"((?i)\bum\b)")->source(), R"((?i)\bum\b)");
}

TEST(Match, GroupsThatTookNoPartAreAbsent) {
    const Pattern p = *Pattern::compile("(a)|(b)");
    Match match(p);
    ASSERT_TRUE(match.search("xxb", 0));
    // The second alternative matched, so group 1 is unset although the pattern defines it.
    EXPECT_FALSE(match.group(1));
    ASSERT_TRUE(match.group(2));
    EXPECT_EQ(match.group(2)->begin, 2u);
    EXPECT_EQ(match.group(2)->end, 3u);
    // Two groups and the whole match make three pairs, so 7 is out of range and not merely unset.
    EXPECT_FALSE(match.group(7));
    // Offset 3 is the end of the subject and is searched in vain; offset 9 lies beyond it and is
    // refused before PCRE2 is called.
    EXPECT_FALSE(match.search("xxb", 3));
    EXPECT_FALSE(match.search("xxb", 9));
}

TEST(Escape, EveryPunctuationCharacterMatchesItself) {
    const std::string literal = R"(a.b*c+d?e(f)g[h]i{j}k|l^m$n\o/p#q-r~s&t'u"v,w:x;y<z>=!%@`_)";
    const auto p = Pattern::compile("^" + escape(literal) + "$");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->found_in(literal));
    // Only the first dot is changed to X, so a dot left unescaped would still match here.
    EXPECT_FALSE(p->found_in("aXb" + literal.substr(3)));
    // Letters, digits, spaces and other scripts stay as they are.
    EXPECT_EQ(escape("Ab 9 ж"), "Ab 9 ж");
}

}  // namespace
}  // namespace unitext
