/*
 * Checks how a model's reply loses its surrounding code fence and how it becomes trimmed,
 * normalised lines. One table sends each input through both functions and also checks whether a
 * warning was logged; a second covers line endings and Unicode blanks through the splitting alone.
 * A reply that is not one whole fenced block must come through with its fences in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/reply_text.hpp"
#include "support/log_capture.hpp"

namespace parlox::llm {
namespace {

constexpr std::string_view kFenceWarning =
    "llm: fenced reply carries content on the fence line; leaving the fence in place rather than dropping it";

struct FenceCase {
    const char* name;
    std::string input;
    // The line feed before the closing fence stays: "```\nHello there.\n```" gives "Hello
    // there.\n" here and "Hello there." in lines, which is trimmed.
    std::string stripped;  // what strip_reply_fences gives
    std::string lines;     // what split_llm_reply_lines gives
    // Set where the opening line holds more than a tag, such as a title or a quote. The other
    // fences left in place, unclosed or with a fence inside, must stay quiet.
    bool warns = false;
};

class ReplyFences : public ::testing::TestWithParam<FenceCase> {};

TEST_P(ReplyFences, StripAndSplit) {
    const FenceCase& c = GetParam();
    // Has to exist before the call, or the warning would be gone by the time it is looked for.
    parlox::testing::LogCapture logs;
    const std::string_view out = strip_reply_fences(c.input);
    EXPECT_EQ(out, c.stripped);
    // Unchanged means the very input, not a copy of it.
    if (c.stripped == c.input) {
        EXPECT_EQ(out.data(), c.input.data());
    }
    // Compared with the flag rather than expected, so a warning nobody asked for fails the case
    // too.
    EXPECT_EQ(logs.contains(kFenceWarning), c.warns) << logs.joined_messages();
    EXPECT_EQ(split_llm_reply_lines(c.input), c.lines);
}

const std::string kTitled = "```python hello.py\nprint(1)\n```";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFences,
    ::testing::Values(
        FenceCase{"json_tag", "```json\n{\"a\": 1}\n```", "{\"a\": 1}\n", "{\"a\": 1}"},
        FenceCase{"bare_fence", "```\nHello there.\n```", "Hello there.\n", "Hello there."},
        FenceCase{"blank_around", "  \n```sh\nls -la\n```  \n", "ls -la\n", "ls -la"},
        FenceCase{"tag_punctuation", "```a.b_c#+\nx\n```", "x\n", "x"},
        FenceCase{"tag_x86", "```x86-64\nmov eax, 1\n```", "mov eax, 1\n", "mov eax, 1"},
        FenceCase{"unicode_tag", "```日本語\nテキスト\n```", "テキスト\n", "テキスト"},
        FenceCase{"inner_breaks_kept", "```\n\nline one\nline two\n\n```", "\nline one\nline two\n\n",
                  "line one\nline two"},
        FenceCase{"titled_fence_line", kTitled, kTitled, kTitled, true},
        FenceCase{"quoted_fence_line", "```\"x\"\nbody\n```", "```\"x\"\nbody\n```", "```\"x\"\nbody\n```", true},
        FenceCase{"no_line_feed", "```json {\"a\":1}```", "```json {\"a\":1}```", "```json {\"a\":1}```"},
        FenceCase{"inner_fence", "```\nfirst\n```\nsecond\n```", "```\nfirst\n```\nsecond\n```",
                  "```\nfirst\n```\nsecond\n```"},
        FenceCase{"fence_on_fence_line", "``````\nx\n```", "``````\nx\n```", "``````\nx\n```"},
        FenceCase{"no_closing_fence", "```\nonly open", "```\nonly open", "```\nonly open"},
        FenceCase{"closing_too_short", "```\n``", "```\n``", "```\n``"},
        FenceCase{"empty_fence", "```\n```", "", ""},
        FenceCase{"not_fenced", "  Plain reply.  ", "  Plain reply.  ", "Plain reply."},
        FenceCase{"fence_later", "Here:\n```\nx\n```", "Here:\n```\nx\n```", "Here:\n```\nx\n```"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyFences, TitledFenceLineIsLoggedAtDebug) {
    // Set to debug here, unlike the table's captures. The text looked for is the opening line
    // without its backticks.
    parlox::testing::LogCapture logs("debug");
    strip_reply_fences(kTitled);
    EXPECT_TRUE(logs.contains("fence line: python hello.py")) << logs.joined_messages();
}

struct LineCase {
    const char* name;
    std::string input;
    std::string expected;
};

class ReplyLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReplyLines, Normalised) { EXPECT_EQ(split_llm_reply_lines(GetParam().input), GetParam().expected); }

// CR LF is one break and a lone CR is another, so "a\r\n\rb" has two breaks and gives "a\n\nb".
// Fences must be recognised with either ending.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLines,
    ::testing::Values(LineCase{"crlf", "one\r\ntwo\r\nthree", "one\ntwo\nthree"},
                      LineCase{"lone_cr", "one\rtwo\r\rthree", "one\ntwo\n\nthree"},
                      LineCase{"cr_lf_cr", "a\r\n\rb", "a\n\nb"},
                      LineCase{"crlf_fence", "```json\r\n[1]\r\n```\r\n", "[1]"},
                      LineCase{"lone_cr_fence", "```\rtext\r```", "text"},
                      LineCase{"unicode_space_trimmed", "\u00a0\u2003Hi.\u3000", "Hi."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlox::llm
