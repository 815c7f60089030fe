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
    // The text is complete, valid JSON on purpose: the finish reason "length" alone decides,
    // before anything is parsed.
    llm::ChatReply cut{R"({"summary": "all there"})", "length"};
    auto r = check_reply_cut_off(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "the LLM's reply was cut off at the model's output limit");
    // A missing reason passes like "stop", since not being told of a cut is no failure. The text
    // comes back with its outer spaces; trimming is left to later steps.
    for (std::optional<std::string> reason : {std::optional<std::string>("stop"), std::optional<std::string>()}) {
        auto ok = check_reply_cut_off(llm::ChatReply{" text ", reason});
        ASSERT_TRUE(ok);
        EXPECT_EQ(*ok, " text ");
    }
}

TEST(SummaryReply, TitlesLoseTheirMarksAndUnusableOnesAreDropped) {
    // A want of nullopt means the title is dropped, which the reply parser treats as having no
    // title rather than as an error.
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
    // Levels one and two become three; deeper ones keep their level. A fence closes only with at
    // least as many marks as opened it, so "~~~" leaves "~~~~" open and the heading after it
    // untouched. Up to three spaces may precede a heading, while four spaces or a tab make it
    // code. Blank lines at the start go, those between lines stay, and CRLF becomes a plain line
    // feed.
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
    // The line feeds between the braces and the key stay raw, as JSON allows them there; those
    // inside the value become escapes. U+0085 is left alone because JSON permits it in a string.
    // The literal is split after \x01 since C++ would otherwise read the "e" as another hex digit.
    EXPECT_EQ(mend_control_characters("{\n\"summary\": \"a\nb\tc\rd\x01" "e\u0085f\"\n}"),
              "{\n\"summary\": \"a\\nb\\tc\\rd\\u0001e\\u0085f\"\n}");
    // Existing escapes pass through unchanged; doubling their backslashes would change the text.
    EXPECT_EQ(mend_control_characters(R"({"s": "keep \" and \n"})"), R"({"s": "keep \" and \n"})");
    // The quotes around "go" are followed by more prose and get escaped, while the one before the
    // comma and the next key still ends the value.
    EXPECT_EQ(mend_inner_quotes(R"({"summary": "He said "go" twice", "title": "T"})"),
              R"({"summary": "He said \"go\" twice", "title": "T"})");
    // With no closing brace, a quote followed by nothing but white space still counts as the end
    // of the string.
    EXPECT_EQ(mend_inner_quotes("{\"summary\": \"ends \\\" here\"  \n"), "{\"summary\": \"ends \\\" here\"  \n");
}

TEST(SummaryReply, RepliesAreReadTheWayModelsWriteThem) {
    // A row either gives the expected summary and title or leaves want empty and gives the exact
    // error text.
    struct Case {
        const char* what;
        std::string reply;
        bool want_title;
        std::optional<SummaryReply> want;  // none: fails with `error`
        std::string error;
    };
    // The summary is required and the title optional: a missing, non-string or unusable title
    // gives nullopt and the reply still succeeds. Text without an object is taken as Markdown,
    // unless it holds a quoted "summary" key with a colon, which marks it as broken JSON. So "##
    // Summary" passes, but the cut-off object and the broken key in prose fail. A blank reply and
    // a blank summary have different messages.
    const std::vector<Case> cases = {
        {"a fenced object", "```json\n{\"title\": \"## Budget Review\", \"summary\": \"# Budget\\nAll agreed.\"}\n```",
         true, SummaryReply{"### Budget\nAll agreed.", "Budget Review"}, ""},
        {"the title only when asked for", R"({"title": "Budget Review", "summary": "All agreed."})", false,
         SummaryReply{"All agreed.", std::nullopt}, ""},
        {"prose around the object", "Here you go:\n{\"summary\": \"Done.\"}\nHope it helps.", true,
         SummaryReply{"Done.", std::nullopt}, ""},
        {"raw line feeds in the summary", "{\"summary\": \"# Topics\n- one\n- two\", \"title\": \"Two Topics\"}", true,
         SummaryReply{"### Topics\n- one\n- two", "Two Topics"}, ""},
        {"a raw control character kept", "{\"summary\": \"bell\x07here\"}", false, SummaryReply{"bell\x07here", std::nullopt}, ""},
        {"unescaped quotes through Mended", R"({"summary": "Joss said "ship it" today", "title": "Ship It"})", true,
         SummaryReply{"Joss said \"ship it\" today", "Ship It"}, ""},
        {"unescaped quotes in prose", "Sure! {\"summary\": \"She said \"no\" twice\"} Bye", false,
         SummaryReply{"She said \"no\" twice", std::nullopt}, ""},
        {"the key in capitals", R"({"Summary": "Capital."})", false, SummaryReply{"Capital.", std::nullopt}, ""},
        {"a padded key", R"({" SUMMARY ": "Padded.", " Title ": "Padded Title"})", true,
         SummaryReply{"Padded.", "Padded Title"}, ""},
        {"a title that is not a string", R"({"summary": "S.", "title": 5})", true, SummaryReply{"S.", std::nullopt}, ""},
        {"an unusable title", R"({"summary": "S.", "title": "???"})", true, SummaryReply{"S.", std::nullopt}, ""},
        {"plain Markdown taken whole", "## Summary\nWe met.\n\nNothing else.", true,
         SummaryReply{"### Summary\nWe met.\n\nNothing else.", std::nullopt}, ""},
        {"plain Markdown in a fence", "```markdown\n# Notes\n- a\n```", false, SummaryReply{"### Notes\n- a", std::nullopt},
         ""},
        {"a number summary", R"({"summary": 42})", false, std::nullopt, "the LLM's answer has no summary"},
        {"no summary key", R"({"notes": "x"})", false, std::nullopt, "the LLM's answer has no summary"},
        {"an empty summary", R"({"summary": "   "})", false, std::nullopt, "the LLM's summary is empty"},
        {"a cut-off object", "{\"summary\": \"We agreed on the bud", false, std::nullopt,
         "the LLM's answer is not the JSON asked for (cut off or malformed)"},
        {"a broken key in prose", "The result \"summary\" : follows", false, std::nullopt,
         "the LLM's answer is not the JSON asked for (cut off or malformed)"},
        {"blank", " \n\t ", false, std::nullopt, "the LLM's answer is empty"},
    };
    for (const Case& c : cases) {
        auto got = parse_summary_reply(c.reply, c.want_title);
        if (c.want) {
            // ASSERT leaves the whole test at the first mismatch, so later rows don't run, and
            // *got is not read when it holds an error. The streamed error text is evaluated only
            // on failure, when there is an error to read.
            ASSERT_TRUE(got) << c.what << ": " << got.error().full_text();
            EXPECT_EQ(*got, *c.want) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().full_text(), c.error) << c.what;
        }
    }
}

}  // namespace
}  // namespace parlox::recording
