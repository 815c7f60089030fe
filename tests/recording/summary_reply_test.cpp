// The summary model's reply as models really write it: cut off, fenced,
// with raw line breaks or bare quotes, or as plain Markdown; titles with
// heading marks and quotes; headings moved to level three.
#include "recording/summary/summary_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace parlox::recording {
namespace {

TEST(SummaryReply, AReplyCutOffAtTheOutputLimitFailsWhateverItHolds) {
    llm::ChatReply cut{R"({"summary": "all there"})", "length"};
    auto r = check_reply_cut_off(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "the LLM's reply was cut off at the model's output limit");
    for (std::optional<std::string> reason : {std::optional<std::string>("stop"), std::optional<std::string>()}) {
        auto ok = check_reply_cut_off(llm::ChatReply{" text ", reason});
        ASSERT_TRUE(ok);
        EXPECT_EQ(*ok, " text ");
    }
}

TEST(SummaryReply, TitlesLoseTheirMarksAndUnusableOnesAreDropped) {
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"## \u201CQuarterly Budget Review\u201D", "Quarterly Budget Review"},
        {"**\"Team Sync\"**", "Team Sync"},
        {"  Plan   for\nQ3 ", "Plan for Q3"},
        {"\u00ABR\u00E9union d'\u00E9quipe\u00BB", "R\u00E9union d'\u00E9quipe"},
        {"\u201EPlanung\u201C", "Planung"},
        {"'`Launch`'", "Launch"},
        {"#hashtag day", "#hashtag day"},
        {"Done.", "Done."},
        {"???", std::nullopt},
        {"\"\"", std::nullopt},
        {"## ", std::nullopt},
        {"Budget\x01 review", std::nullopt},
        {"Budget\u0090review", std::nullopt},
        {"Budget\u0085review", "Budget review"},  // NEL is white space
        {std::string(120, 'a'), std::string(120, 'a')},
        {std::string(121, 'a'), std::nullopt},
        {"\"" + std::string(120, 'a') + "\"", std::string(120, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_title(c.raw), c.want) << c.raw;
}

TEST(SummaryReply, HeadingsComeOutAtLevelThreeOutsideCode) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"\n\n# Top\n## Sub  \n### Keep\n#### Deep", "### Top\n### Sub\n### Keep\n#### Deep"},
        {"#   Spaced out   ", "### Spaced out"},
        {"   ## Three spaces in", "### Three spaces in"},
        {"##NoSpace", "##NoSpace"},
        {"```md\n# not a heading\n```\n# Heading", "```md\n# not a heading\n```\n### Heading"},
        {"~~~~\n## inside\n~~~\n## still inside\n~~~~\n## out", "~~~~\n## inside\n~~~\n## still inside\n~~~~\n### out"},
        {"    # indented code\n\t# tabbed code", "    # indented code\n\t# tabbed code"},
        {"a  \r\nb\t\r\n\n\nc", "a\nb\n\n\nc"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_summary_markdown(c.in), c.want) << c.in;
}

TEST(SummaryReply, MendingTouchesOnlyTheInsideOfStrings) {
    EXPECT_EQ(mend_control_characters("{\n\"summary\": \"a\nb\tc\rd\x01" "e\u0085f\"\n}"),
              "{\n\"summary\": \"a\\nb\\tc\\rd\\u0001e\\u0085f\"\n}");
    EXPECT_EQ(mend_control_characters(R"({"s": "keep \" and \n"})"), R"({"s": "keep \" and \n"})");
    EXPECT_EQ(mend_inner_quotes(R"({"summary": "He said "go" twice", "title": "T"})"),
              R"({"summary": "He said \"go\" twice", "title": "T"})");
    EXPECT_EQ(mend_inner_quotes("{\"summary\": \"ends \\\" here\"  \n"), "{\"summary\": \"ends \\\" here\"  \n");
}

}  // namespace
}  // namespace parlox::recording
