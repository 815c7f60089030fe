/*
 * Checks text replacement from the choice of word edges to the finished text. A table is compiled
 * into a single expression with one capture group per rule and a list of values in the same order,
 * and applying it walks the text and puts in the value of the group that matched. Most tests go
 * through replaced(), which does both steps; the others look at the edge patterns, the normalised
 * keys or the generated expression directly. Compiling can fail, and it can also succeed with no
 * rules at all, so results are tested on two levels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unitext/pattern.hpp>

#include "replacements/replacement_rules.hpp"
#include "replacements/word_boundary.hpp"

namespace parlox::replacements {
namespace {

using Table = std::map<std::string, std::string>;

// Hands the text back unchanged when the table fails to compile or holds no rules. EXPECT is used
// because ASSERT returns without a value and so cannot stand in a function that returns a string;
// the failure is still recorded.
std::string replaced(const Table& table, std::string_view text) {
    auto compiled = compile_replacements(table);
    EXPECT_TRUE(compiled) << compiled.error().message();
    if (!compiled || !*compiled) return std::string(text);
    return apply_replacements(**compiled, text);
}

TEST(WordBoundary, FollowsTheUnicodeWordClass) {
    // Letters, decimal digits, connector punctuation, combining marks (acute,
    // Devanagari virama, Thai tone mark) and the join controls.
    for (char32_t c : {U'a', U'Z', U'7', U'_', U'\u203F', U'é', U'ж', U'中', U'\u0301', U'\u094D', U'\u0E48',
                       U'\u200D', U'\u200C'}) {
        EXPECT_EQ(word_boundary_pattern(c), unitext::word_boundary) << static_cast<std::uint32_t>(c);
    }
    // ½ is a number but not a decimal digit, and the zero-width space is not a join control, so
    // both fall outside the word class.
    for (char32_t c : {U'+', U'.', U'#', U'-', U' ', U'!', U'\n', U'\u00BD', U'\u200B'}) {
        EXPECT_EQ(word_boundary_pattern(c), unitext::not_word_boundary) << static_cast<std::uint32_t>(c);
    }
}

TEST(WordBoundary, AssertsTheEdgeItNames) {
    // Each edge of a phrase as the callers place them: in front of the first
    // character and behind the last.
    struct Case {
        // Regular expression text that goes into the pattern as it is, hence the escaped plus in
        // "\\+1". first and last are the plain characters at its edges and only decide which
        // assertion goes there.
        std::string phrase;
        char32_t first;
        char32_t last;
        std::string text;
        bool found;
    };
    // A phrase ending in a word character needs a word boundary behind it, one ending in "!" needs
    // the opposite. In "ok!x" the place between "!" and "x" is a boundary, so the phrase is not
    // found; in "ok! x" both neighbours are non-word characters and it is.
    const Case cases[] = {
        {"नमस", U'न', U'स', "नमस्ते दोस्त", false},
        {"नमस", U'न', U'स', "नमस दोस्त", true},
        {"स्त", U'स', U'त', "दोस्त", false},
        {"ที", U'ท', U'\u0E35', "ที่", false},
        {"ที", U'ท', U'\u0E35', "ที ไป", true},
        {"cafe", U'c', U'e', "cafe\u0301 ok", false},
        {"cafe\u0301", U'c', U'\u0301', "cafe\u0301 ok", true},
        {"cafe\u0301", U'c', U'\u0301', "cafe\u0301s", false},
        {"ok", U'o', U'k', "ok\u200Dx", false},
        {"ok!", U'o', U'!', "ok! x", true},
        {"ok!", U'o', U'!', "ok!x", false},
        {"\\+1", U'+', U'1', "a +1", true},
        {"\\+1", U'+', U'1', "a+1", false},
    };
    for (const Case& c : cases) {
        const auto pattern = unitext::Pattern::compile(std::string(word_boundary_pattern(c.first))
                                                           .append(c.phrase)
                                                           .append(word_boundary_pattern(c.last)));
        ASSERT_TRUE(pattern) << pattern.error().message;
        EXPECT_EQ(pattern->found_in(c.text), c.found) << c.phrase << " in " << c.text;
    }
}

// Runs of hyphens and white space separate words, and one space joins them again. A key made only
// of separators becomes the empty string, which compile_replacements then leaves out.
TEST(ReplacementKeyWords, LowerCasesAndJoinsWords) {
    EXPECT_EQ(replacement_key_words("Open-AI"), "open ai");
    EXPECT_EQ(replacement_key_words("  -foo-  "), "foo");
    EXPECT_EQ(replacement_key_words("New\u00A0\tYORK"), "new york");  // no-break space separates too
    EXPECT_EQ(replacement_key_words("ПРИВЕТ Мир"), "привет мир");
    EXPECT_EQ(replacement_key_words(" - \t"), "");
}

// The gap takes any run of hyphens and white space, so " - " counts as one gap, but it needs at
// least one character: "openai" stays. "reopen ai" fails at the front edge, as "open" begins
// inside a word.
TEST(ApplyReplacements, MatchesWholeWordsInAnySpellingOfTheGaps) {
    const Table table = {{"open-ai", "OpenAI"}};
    EXPECT_EQ(replaced(table, "Open AI and open-ai and OPEN - AI"), "OpenAI and OpenAI and OpenAI");
    EXPECT_EQ(replaced(table, "open\n\nai"), "OpenAI");
    EXPECT_EQ(replaced(table, "openai reopen ai"), "openai reopen ai");
}

// A key may end in punctuation, where an ordinary word boundary would demand a word character
// right behind it and miss "ok! thanks".
TEST(ApplyReplacements, EdgesThatAreNotWordCharacters) {
    const Table table = {{"ok!", "fine"}};
    EXPECT_EQ(replaced(table, "ok! thanks"), "fine thanks");
    EXPECT_EQ(replaced(table, "so ok!"), "so fine");
    EXPECT_EQ(replaced(table, "ok!x"), "ok!x");
    EXPECT_EQ(replaced(Table{{"c++", "C plus plus"}}, "I like c++ a lot"), "I like C plus plus a lot");
}

// The first "um" takes the two spaces behind it along. The second is followed by a comma, so
// nothing more goes and the space in front of it stays: "so , yes".
TEST(ApplyReplacements, EmptyValueTakesTheFollowingSpacesAlong) {
    EXPECT_EQ(replaced(Table{{"um", ""}}, "um  so um, yes"), "so , yes");
}

TEST(ApplyReplacements, LongerPhrasesWin) {
    // The match of "new york" covers the first "york" and the scan goes on behind it, so only the
    // second "york" gets the shorter rule.
    EXPECT_EQ(replaced(Table{{"new york", "NYC"}, {"york", "Yorkshire"}}, "new york york"), "NYC Yorkshire");
}

// Last means last in the order of the map, not in the order written: keys sort by byte, upper case
// before lower, so "dr" comes after "Dr" and "e mail" after "E-mail".
TEST(ApplyReplacements, KeysThatNormaliseAlikeAreOneRuleAndTheLastWins) {
    EXPECT_EQ(replaced(Table{{"Dr", "Doctor"}, {"dr", "doctor"}}, "DR Who"), "doctor Who");
    EXPECT_EQ(replaced(Table{{"E-mail", "a"}, {"e mail", "email"}}, "send an E Mail"), "send an email");
}

TEST(ApplyReplacements, EveryScriptMatchesCaseInsensitively) {
    const Table table = {{"привет мир", "hello world"}};
    EXPECT_EQ(replaced(table, "Он сказал: ПРИВЕТ  мир!"), "Он сказал: hello world!");
    EXPECT_EQ(replaced(table, "неприветмир"), "неприветмир");
}

// The same edges as in the pattern tests, now through compiling and applying. Where the expected
// text equals the input, the key occurs only as a part of a longer word.
TEST(ApplyReplacements, MarksAndJoinControlsBelongToTheirWords) {
    struct Case {
        Table table;
        std::string text;
        std::string replaced;
    };
    const Case cases[] = {
        // The virama and the vowel sign are parts of the word around them.
        {{{"नमस", "[X]"}}, "नमस्ते दोस्त", "नमस्ते दोस्त"},
        {{{"स्त", "[X]"}}, "नमस्ते दोस्त", "नमस्ते दोस्त"},
        {{{"नमस्ते", "hello"}}, "नमस्ते दोस्त", "hello दोस्त"},
        {{{"नमस", "[X]"}}, "नमस दोस्त", "[X] दोस्त"},
        // A Thai tone mark after the key's last letter.
        {{{"ที", "X"}}, "ที่ ที", "ที่ X"},
        // Decomposed Latin: the accent is part of the word.
        {{{"cafe", "bar"}}, "cafe\u0301 ok", "cafe\u0301 ok"},
        {{{"cafe", "bar"}}, "CAFE ok", "bar ok"},
        {{{"cafe\u0301", "bar"}}, "le cafe\u0301 ok, cafe\u0301s", "le bar ok, cafe\u0301s"},
        // A zero-width joiner binds its neighbours into one word.
        {{{"ok", "fine"}}, "ok\u200Dx ok", "ok\u200Dx fine"},
        {{{"ok", "fine"}}, "x\u200Cok", "x\u200Cok"},
    };
    for (const Case& c : cases) EXPECT_EQ(replaced(c.table, c.text), c.replaced) << c.text;
}

// Unescaped, the dot in "a.b" would match "acb" too, and a lone "[" would open a character class
// and spoil the expression that all keys share.
TEST(ApplyReplacements, MetaCharactersInKeysAreLiteral) {
    const Table table = {{"a.b", "X"}, {"(x)", "Y"}, {"[", "Z"}};
    EXPECT_EQ(replaced(table, "a.b acb (x) [ x"), "X acb Y Z x");
}

TEST(CompileReplacements, GeneratedExpression) {
    // Longer keys first, whole words around all of them.
    const std::string before(unitext::no_word_before);
    const std::string after(unitext::no_word_after);
    auto compiled = compile_replacements({{"gonna", "going to"}, {"pull request", "PR"}});
    ASSERT_TRUE(compiled && *compiled);
    // "pull request" is longer than "gonna" and comes first, although the map has it second. The
    // last group catches the spaces and tabs behind a match, which are dropped when the value is
    // empty.
    EXPECT_EQ((*compiled)->matcher.source(), "(?i)" + before + R"((?:(pull[\s-]+request)|(gonna)))" + after + R"(([ \t]*))");
    // The values follow the order of the groups, not of the table: group 1 belongs to "PR", group
    // 2 to "going to". Changing one order without the other would insert the wrong texts.
    EXPECT_EQ((*compiled)->values, (std::vector<std::string>{"PR", "going to"}));

    compiled = compile_replacements({{"ok!", "fine"}, {"+1", "agreed"}, {"a.b", "x"}});
    ASSERT_TRUE(compiled && *compiled);
    // "a.b" and "ok!" have the same length and appear in key order; the shorter "+1" comes last.
    EXPECT_EQ((*compiled)->matcher.source(), "(?i)" + before + R"((?:(a\.b)|(ok\!)|(\+1)))" + after + R"(([ \t]*))");
}

TEST(CompileReplacements, NoRulesWithoutWords) {
    // The key normalises to nothing. As an empty alternative it could match where there is no
    // phrase, so it yields no rule, and the outcome is a success that holds nothing, the same as
    // for an empty table.
    auto compiled = compile_replacements({{" - ", "x"}});
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(*compiled);
    compiled = compile_replacements({});
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(*compiled);
}

TEST(CompileReplacements, LargeTablesCompileAndTablesBeyondTheLibraryLimitsFail) {
    Table table;
    for (int i = 0; i < 2000; ++i) table["word" + std::to_string(i)] = "x";
    const auto large = compile_replacements(table);
    ASSERT_TRUE(large && *large) << large.error().message();
    // "word200" is a key and a prefix of "word20000", but the edge behind it keeps the longer word
    // whole.
    EXPECT_EQ(apply_replacements(**large, "word1999 word20000 word7"), "x word20000 x");

    // Every rule takes a capture group, so 70,000 rules pass what the library accepts. That has to
    // come back as an error value with the library's reason in it.
    for (int i = 2000; i < 70000; ++i) table["word" + std::to_string(i)] = "x";
    const auto compiled = compile_replacements(table);
    ASSERT_FALSE(compiled);
    EXPECT_NE(compiled.error().message().find("too many capturing groups"), std::string::npos)
        << compiled.error().message();
}

TEST(ApplyReplacements, SharedRulesAcrossThreads) {
    auto compiled = compile_replacements({{"gonna", "going to"}});
    ASSERT_TRUE(compiled && *compiled);
    // One set of rules, read by four threads without a lock. It belongs to compiled, which
    // outlives the threads because they are joined before the test ends.
    const ReplacementRules& rules = **compiled;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (apply_replacements(rules, "I'm gonna go") != "I'm going to go") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// 0xFF can never occur in valid UTF-8. It is carried over to the output as it is, and the match
// behind it is still found.
TEST(ApplyReplacements, StrayBytesDoNotStopMatching) {
    EXPECT_EQ(replaced(Table{{"gonna", "going to"}}, "\xFF gonna"), "\xFF going to");
}

}  // namespace
}  // namespace parlox::replacements
