// Line and column of a byte offset, and the excerpt of an error.
#include <gtest/gtest.h>

#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

struct Where {
    std::string text;
    std::size_t offset;
    LineColumn expected;
};

TEST(LineColumnOf, CountsLineFeedsAndUnicodeScalarValues) {
    const Where cases[] = {
        {"", 0, {1, 1}},
        {"abc", 2, {1, 3}},
        {"ab\ncd", 3, {2, 1}},
        {"a\n\nx", 3, {3, 1}},            // first character of the third line
        {"a\r\nb", 2, {1, 3}},            // the carriage return is a character
        {"a\r\nb", 3, {2, 1}},
        {"a\rb", 2, {1, 3}},              // a lone one ends no line
        {"\xC3\xA9=1", 2, {1, 2}},        // two bytes, one column
        {"\xF0\x9F\x98\x80x\ny", 4, {1, 2}},
        {"ab", 99, {1, 3}},               // past the end: the end
    };
    for (const Where& w : cases) EXPECT_EQ(line_column(w.text, w.offset), w.expected) << w.text << " @" << w.offset;
}

TEST(LineColumnOf, ParseErrorsWithLfAndCrLfLineEnds) {
    for (std::string text : {"a = 1\nb = ?\n", "a = 1\r\nb = ?\r\n"}) {
        auto doc = parse_document(text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(line_column(text, doc.error().offset), (LineColumn{2, 5})) << doc.error().message;
    }
    std::string text = "k = \"\xC3\xA9\" !\n";
    auto doc = parse_document(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(line_column(text, doc.error().offset), (LineColumn{1, 9}));
}

TEST(Excerpt, ShowsTheLineWithCaretsUnderTheSpan) {
    std::string text = "a = 1\nbad = ?\n";
    EXPECT_EQ(render_excerpt(text, Span{12, 13}, "expected a value"),
              "TOML parse error at line 2, column 7\n"
              "  |\n"
              "2 | bad = ?\n"
              "  |       ^\n"
              "expected a value\n");

    std::string wide = "k = '\xC3\xA9\xC3\xA9'\r\nz = 1\n";
    EXPECT_EQ(render_excerpt(wide, Span{4, 10}, "m"),
              "TOML parse error at line 1, column 5\n"
              "  |\n"
              "1 | k = '\xC3\xA9\xC3\xA9'\n"
              "  |     ^^^^\n"
              "m\n");

    // A span running past its line is cut at the line end; an empty span
    // still gets one caret.
    EXPECT_EQ(render_excerpt("ab\ncd", Span{1, 5}, "m"),
              "TOML parse error at line 1, column 2\n  |\n1 | ab\n  |  ^\nm\n");
    EXPECT_EQ(render_excerpt("ab", Span{2, 2}, "m"), "TOML parse error at line 1, column 3\n  |\n1 | ab\n  |   ^\nm\n");
}

}  // namespace
}  // namespace tomldoc
