#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "replacements/replacement_rules.hpp"
#include "replacements/word_boundary.hpp"

namespace parlox::replacements {
namespace {

using Table = std::map<std::string, std::string>;

std::string replaced(const Table& table, std::string_view text) {
    auto compiled = compile_replacements(table);
    EXPECT_TRUE(compiled) << compiled.error().message();
    if (!compiled || !*compiled) return std::string(text);
    return apply_replacements(**compiled, text);
}

TEST(WordBoundary, FollowsTheUnicodeWordClass) {
    for (char32_t c : {U'a', U'Z', U'7', U'_', U'é', U'ж', U'中'}) {
        EXPECT_EQ(word_boundary_pattern(c), R"(\b)") << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U'+', U'.', U'#', U'-', U' ', U'!', U'\n'}) {
        EXPECT_EQ(word_boundary_pattern(c), R"(\B)") << static_cast<std::uint32_t>(c);
    }
}

TEST(ReplacementKeyWords, LowerCasesAndJoinsWords) {
    EXPECT_EQ(replacement_key_words("Open-AI"), "open ai");
    EXPECT_EQ(replacement_key_words("  -foo-  "), "foo");
    EXPECT_EQ(replacement_key_words("New\u00A0\tYORK"), "new york");  // no-break space separates too
    EXPECT_EQ(replacement_key_words("ПРИВЕТ Мир"), "привет мир");
    EXPECT_EQ(replacement_key_words(" - \t"), "");
}

TEST(ApplyReplacements, MatchesWholeWordsInAnySpellingOfTheGaps) {
    const Table table = {{"open-ai", "OpenAI"}};
    EXPECT_EQ(replaced(table, "Open AI and open-ai and OPEN - AI"), "OpenAI and OpenAI and OpenAI");
    EXPECT_EQ(replaced(table, "open\n\nai"), "OpenAI");
    EXPECT_EQ(replaced(table, "openai reopen ai"), "openai reopen ai");
}

TEST(ApplyReplacements, EdgesThatAreNotWordCharacters) {
    const Table table = {{"ok!", "fine"}};
    EXPECT_EQ(replaced(table, "ok! thanks"), "fine thanks");
    EXPECT_EQ(replaced(table, "so ok!"), "so fine");
    EXPECT_EQ(replaced(table, "ok!x"), "ok!x");
    EXPECT_EQ(replaced(Table{{"c++", "C plus plus"}}, "I like c++ a lot"), "I like C plus plus a lot");
}

TEST(ApplyReplacements, EmptyValueTakesTheFollowingSpacesAlong) {
    EXPECT_EQ(replaced(Table{{"um", ""}}, "um  so um, yes"), "so , yes");
}

TEST(ApplyReplacements, LongerPhrasesWin) {
    EXPECT_EQ(replaced(Table{{"new york", "NYC"}, {"york", "Yorkshire"}}, "new york york"), "NYC Yorkshire");
}

TEST(ApplyReplacements, KeysThatNormaliseAlikeAreOneRuleAndTheLastWins) {
    EXPECT_EQ(replaced(Table{{"Dr", "Doctor"}, {"dr", "doctor"}}, "DR Who"), "doctor Who");
    EXPECT_EQ(replaced(Table{{"E-mail", "a"}, {"e mail", "email"}}, "send an E Mail"), "send an email");
}

TEST(ApplyReplacements, EveryScriptMatchesCaseInsensitively) {
    const Table table = {{"привет мир", "hello world"}};
    EXPECT_EQ(replaced(table, "Он сказал: ПРИВЕТ  мир!"), "Он сказал: hello world!");
    EXPECT_EQ(replaced(table, "неприветмир"), "неприветмир");
}

TEST(ApplyReplacements, MetaCharactersInKeysAreLiteral) {
    const Table table = {{"a.b", "X"}, {"(x)", "Y"}, {"[", "Z"}};
    EXPECT_EQ(replaced(table, "a.b acb (x) [ x"), "X acb Y Z x");
}

TEST(CompileReplacements, GeneratedExpression) {
    // Longer keys first; each edge gets the boundary its character needs.
    auto compiled = compile_replacements({{"gonna", "going to"}, {"pull request", "PR"}});
    ASSERT_TRUE(compiled && *compiled);
    EXPECT_EQ((*compiled)->matcher.source(), R"((?i)(?:\b(pull[\s-]+request)\b|\b(gonna)\b)([ \t]*))");
    EXPECT_EQ((*compiled)->values, (std::vector<std::string>{"PR", "going to"}));

    compiled = compile_replacements({{"ok!", "fine"}, {"+1", "agreed"}, {"a.b", "x"}});
    ASSERT_TRUE(compiled && *compiled);
    EXPECT_EQ((*compiled)->matcher.source(), R"((?i)(?:\b(a\.b)\b|\b(ok\!)\B|\B(\+1)\b)([ \t]*))");
}

TEST(CompileReplacements, NoRulesWithoutWords) {
    auto compiled = compile_replacements({{" - ", "x"}});
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(*compiled);
    compiled = compile_replacements({});
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(*compiled);
}

TEST(CompileReplacements, ATableBeyondTheLibraryLimitsFails) {
    Table table;
    for (int i = 0; i < 70000; ++i) table["word" + std::to_string(i)] = "x";
    const auto compiled = compile_replacements(table);
    ASSERT_FALSE(compiled);
    EXPECT_NE(compiled.error().message().find("too many capturing groups"), std::string::npos)
        << compiled.error().message();
}

TEST(ApplyReplacements, SharedRulesAcrossThreads) {
    auto compiled = compile_replacements({{"gonna", "going to"}});
    ASSERT_TRUE(compiled && *compiled);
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

TEST(ApplyReplacements, StrayBytesDoNotStopMatching) {
    EXPECT_EQ(replaced(Table{{"gonna", "going to"}}, "\xFF gonna"), "\xFF going to");
}

}  // namespace
}  // namespace parlox::replacements
