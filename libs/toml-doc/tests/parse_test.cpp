// Reading rules: every value form, every refusal with the byte where it is
// reported, the nesting limit and UTF-8 checking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

// ---- values ------------------------------------------------------------------

struct ValueCase {
    std::string raw;  // the text after "v = "
    // Compared with the equality of Value, under which nan equals nan and -0.0 differs from 0.0,
    // so the float cases below check more than == on doubles would.
    Value expected;
};

// googletest finds this overload by argument-dependent lookup and names a failing case by its TOML
// text; without it the struct would be shown as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.raw; }

// The fraction is given in nanoseconds, so half a second is 500000000.
LocalTime hms(int h, int m, int s, std::uint32_t ns = 0) { return LocalTime{h, m, s, ns}; }

class ValueForms : public ::testing::TestWithParam<ValueCase> {};

// Checks one value from four sides: its plain value, the bytes its span covers, the text kept for
// it, and the whole document rendered again without change.
TEST_P(ValueForms, ReadAsTheirValueAndKeepTheirText) {
    const ValueCase& c = GetParam();
    std::string text = "v = " + c.raw + "\n";
    auto doc = parse_document(text);
    // The checks after this one dereference the result, so a refusal has to end the test here.
    ASSERT_TRUE(doc) << doc.error().message << " at " << doc.error().offset;
    const Item* item = doc->root().get("v");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->to_value() == c.expected) << format_inline(item->to_value());
    ASSERT_TRUE(item->span());
    // Spans count bytes of the whole document. The prefix "v = " takes 4 bytes, so 0o755 must be
    // given the span from 4 up to, but not including, 9.
    EXPECT_EQ(text.substr(item->span()->begin, item->span()->size()), c.raw);
    // Only a scalar keeps its source text in raw(); an array or inline table gives an empty
    // string, though its span still covers it.
    EXPECT_EQ(item->raw(), item->is_scalar() ? c.raw : "");
    EXPECT_EQ(doc->render(), text);
}

const double inf = std::numeric_limits<double>::infinity();

// Prefixed forms are worked out in their base: 0o755 is 7*64 + 5*8 + 5 = 493. Zeros may lead after
// a prefix, as in 0x00ff, while decimal 012 is among the refusals. The lowest integer matters
// because its digits without the sign are one past the highest, so a reader cannot convert the
// digits to a signed number first and negate afterwards.
INSTANTIATE_TEST_SUITE_P(
    Integers, ValueForms,
    ::testing::Values(ValueCase{"0xDEAD_beef", 3735928559}, ValueCase{"0o755", 493}, ValueCase{"0b1101", 13},
                      ValueCase{"0x00ff", 255}, ValueCase{"+17", 17}, ValueCase{"-0", 0}, ValueCase{"1_000", 1000},
                      ValueCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      ValueCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      ValueCase{"0x7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()}));

// A float out of range is not an error: 1e400 reads as infinity and 1e-400 as zero. Unlike a
// decimal integer, an exponent may start with zeros (1e06), and underscores may stand between its
// digits, so 1e1_0 is 1e10.
INSTANTIATE_TEST_SUITE_P(Floats, ValueForms,
                         ::testing::Values(ValueCase{"1e3", 1000.0}, ValueCase{"6.626e-34", 6.626e-34},
                                           ValueCase{"-0.0", -0.0}, ValueCase{"+0.0", 0.0}, ValueCase{"0e0", 0.0},
                                           ValueCase{"1E+2", 100.0}, ValueCase{"1e06", 1e6},
                                           ValueCase{"224_617.445_991", 224617.445991},
                                           ValueCase{"1e1_0", 1e10}, ValueCase{"+inf", inf},
                                           ValueCase{"-inf", -inf},
                                           ValueCase{"nan", std::numeric_limits<double>::quiet_NaN()},
                                           ValueCase{"1e400", inf}, ValueCase{"-1e400", -inf},
                                           ValueCase{"1e-400", 0.0}));

// A line break right after the opening quotes is dropped, and a CRLF inside the string reads as a
// single \n. A backslash at a line's end, even with blanks after it, swallows everything up to the
// next visible character, which is how the three-line case becomes "a b c". One or two quotes may
// touch the closing three: five in a row after x give x and two quotes. Single-quoted forms leave
// backslashes as they are.
INSTANTIATE_TEST_SUITE_P(
    Strings, ValueForms,
    ::testing::Values(ValueCase{R"("a\tb\u00E9\U0001F600\\\"")", "a\tb\xC3\xA9\xF0\x9F\x98\x80\\\""},
                      ValueCase{R"('C:\path\')", "C:\\path\\"}, ValueCase{"\"tab\there\"", "tab\there"},
                      ValueCase{"\"\"\"\nline1\nline2\"\"\"", "line1\nline2"},
                      ValueCase{"\"\"\"\r\nx\r\ny\"\"\"", "x\ny"},
                      ValueCase{"\"\"\"a \\\n\n   b \\   \r\n c\"\"\"", "a b c"},
                      ValueCase{"\"\"\"x\"\"\"\"\"", "x\"\""}, ValueCase{"\"\"\"\"x\"\"\"\"", "\"x\""},
                      ValueCase{"\"\"\"\"\"\"", ""}, ValueCase{"'''\n'one' ''two'' '''", "'one' ''two'' "},
                      ValueCase{"'''\\n\r\nkept'''", "\\n\nkept"}, ValueCase{"''''''", ""}));

// Offsets become signed minutes: -07:00 is -420 and +05:30 is 5*60 + 30 = 330. Nanoseconds hold
// nine digits, so the twelve-digit fraction gives 123456789 and still loads. Second 60 is accepted
// as a leap second. 2000 is a leap year because 400 divides it; 1900, in the refusals, is not.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, ValueForms,
    ::testing::Values(ValueCase{"1979-05-27T07:32:00Z", OffsetDateTime{{1979, 5, 27}, hms(7, 32, 0), 0}},
                      ValueCase{"1979-05-27 00:32:00.999999-07:00",
                                OffsetDateTime{{1979, 5, 27}, hms(0, 32, 0, 999999000), -420}},
                      ValueCase{"1979-05-27t07:32:00z", OffsetDateTime{{1979, 5, 27}, hms(7, 32, 0), 0}},
                      ValueCase{"1979-05-27T00:32:00.123456789123+05:30",
                                OffsetDateTime{{1979, 5, 27}, hms(0, 32, 0, 123456789), 330}},
                      ValueCase{"1979-05-27T07:32:00", LocalDateTime{{1979, 5, 27}, hms(7, 32, 0)}},
                      ValueCase{"1979-05-27", LocalDate{1979, 5, 27}}, ValueCase{"2000-02-29", LocalDate{2000, 2, 29}},
                      ValueCase{"2024-02-29", LocalDate{2024, 2, 29}}, ValueCase{"07:32:00.5", hms(7, 32, 0, 500000000)},
                      ValueCase{"23:59:60", hms(23, 59, 60)}));

// A dotted key inside an inline table builds the table between, so a.b = 1 there equals a table a
// that holds b.
INSTANTIATE_TEST_SUITE_P(Others, ValueForms,
                         ::testing::Values(ValueCase{"true", true}, ValueCase{"false", false},
                                           ValueCase{"[ 1, 'a', [2.5], {x = 1} ]",
                                                     Array{1, "a", Array{2.5}, Table{{"x", 1}}}},
                                           ValueCase{"{ a.b = 1, c = [] }",
                                                     Table{{"a", Table{{"b", 1}}}, {"c", Array{}}}}));

// A space after a date may also lead into a time, as in the date-time case above, so the reader
// has to look past it before it settles on a plain date.
TEST(ValueForms, DateFollowedBySpaceAndCommentIsADate) {
    auto t = parse_table("d = 1979-05-27 # birthday\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->at("d") == Value(LocalDate{1979, 5, 27}));
}

// ---- refusals ----------------------------------------------------------------

// "‸" marks the byte where the error must be reported; it is removed before
// parsing.
struct Refusal {
    // Holds exactly one marker; the place of its first byte is the expected error offset.
    std::string marked;
    // Any part of the message is enough, so the rest of its wording can change without touching
    // the case.
    std::string message_part;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.marked; }

// The marker character written out as its three UTF-8 bytes. All three are erased from the text,
// not just one.
constexpr std::string_view marker = "\xE2\x80\xB8";

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Everything before the marker stays in place when it is erased, so its position in the marked
// text is also the offset in the parsed text. In the first case below the marker follows "a = 1"
// and a line break, so the error is expected at byte 6.
TEST_P(Refusals, AreReportedAtTheirByte) {
    const Refusal& c = GetParam();
    std::size_t at = c.marked.find(marker);
    // Without this check a case that lacks its marker would pass npos to erase(), which throws
    // std::out_of_range instead of naming the mistake.
    ASSERT_NE(at, std::string::npos) << "case lacks a marker";
    std::string text = c.marked;
    text.erase(at, marker.size());
    auto doc = parse_document(text);
    ASSERT_FALSE(doc) << "accepted: " << text;
    EXPECT_EQ(doc.error().offset, at) << doc.error().message;
    EXPECT_NE(doc.error().message.find(c.message_part), std::string::npos) << doc.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, Refusals,
    ::testing::Values(Refusal{"a = 1\n‸a = 2\n", "duplicate key `a`"},
                      Refusal{"[t]\nx.y = 1\n‸x.y = 2\n", "duplicate key `t.x.y`"},
                      Refusal{"\"a\" = 1\n‸'a' = 2\n", "duplicate key `a`"},
                      Refusal{"[t]\nx = 1\n‸[t]\n", "table `t` is defined twice"},
                      Refusal{"[a]\n[a.b]\n‸[a]\n", "defined twice"},
                      Refusal{"a.b = 1\n‸[a]\n", "already defined by dotted keys"},
                      Refusal{"[fruit]\napple.taste.sweet = true\n‸[fruit.apple.taste]\n", "dotted keys"},
                      Refusal{"[a.b]\nc = 1\n[a]\n‸b.d = 2\n", "table `a.b` is defined by a header"},
                      Refusal{"a = {}\n[‸a.b]\n", "inline table `a` cannot be extended"},
                      Refusal{"a = {b = 1}\n‸a.c = 2\n", "inline table `a` cannot be extended"},
                      Refusal{"a = {b = {c = 1}, ‸b.d = 2}\n", "inline table `b` cannot be extended"},
                      Refusal{"a.b = 0\n‸a = {}\n", "duplicate key `a`"},
                      Refusal{"a = [1]\n‸[[a]]\n", "is already a static array"},
                      Refusal{"[a]\n‸[[a]]\n", "is already a table"},
                      Refusal{"[[a]]\n‸[a]\n", "is an array of tables"},
                      Refusal{"[[albums.songs]]\n‸[[albums]]\n", "is already a table"},
                      Refusal{"[[a.b]]\n[a]\n‸b.c = 1\n", "array of tables"},
                      Refusal{"a.b = 1\na.‸b.c = 2\n", "`a.b` already holds a value"},
                      Refusal{"a = 1\n[‸a.b]\n", "`a` already holds a value"},
                      Refusal{"[a]\nb = 1\n‸[a.b]\n", "`a.b` already holds a value"},
                      Refusal{"a = [{b = 1}]\n[‸a.c]\n", "already holds a value"}));

// A bad escape is reported at its backslash, a forbidden control character at its own byte, and
// something not closed at the place where reading had to stop: the line break for a plain string,
// the end of the text for the array. In the last case the first two of the six quotes after x
// belong to the string, the next three close it, and the sixth is stray text after the value.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Refusals,
    ::testing::Values(Refusal{"a = \"‸\\q\"\n", "invalid escape sequence \\q"},
                      Refusal{"a = \"‸\\uD800\"\n", "not a Unicode scalar value"},
                      Refusal{"a = \"‸\\U00110000\"\n", "not a Unicode scalar value"},
                      Refusal{"a = \"‸\\u12G4\"\n", "4 hexadecimal digits"},
                      Refusal{"a = \"\"\"\n  foo ‸\\ \\n\"\"\"\n", "invalid escape"},
                      Refusal{"a = \"x‸\x01\"\n", "control character U+0001 must be escaped"},
                      Refusal{"a = '''x‸\x7f'''\n", "control character U+007F"},
                      Refusal{"a = \"\"\"x‸\ry\"\"\"\n", "carriage return"},
                      Refusal{"# c‸\x7f\n", "not allowed in a comment"},
                      Refusal{"# c‸\ra = 1\n", "carriage return"},
                      Refusal{"a = 1‸\rb = 2\n", "carriage return"},
                      Refusal{"‸\"\"\"k\"\"\" = 1\n", "multi-line string cannot be a key"},
                      Refusal{"a = {b = 1, ‸}\n", "trailing comma"},
                      Refusal{"a = {b = 1‸\n}\n", "one line"},
                      Refusal{"a = {‸\nb = 1}\n", "one line"},
                      Refusal{"a = \"abc‸\nb = 1\n", "not closed"},
                      Refusal{"a = [1, 2‸", "not closed"},
                      Refusal{"a = [1,‸,2]\n", "expected a value before `,`"},
                      Refusal{"a = [1 ‸2]\n", "expected `,` or `]`"},
                      Refusal{"a = ‸\n", "expected a value"},
                      Refusal{"a ‸\n", "expected `=`"},
                      Refusal{"a = 1 ‸b = 2\n", "expected a line break"},
                      Refusal{"[a] ‸b = 1\n", "expected a line break"},
                      Refusal{"[a.‸.b]\n", "expected a key"},
                      Refusal{"[‸]\n", "expected a key"},
                      Refusal{"[[a]‸\n", "`]]`"},
                      Refusal{"‸= 1\n", "expected a key"},
                      Refusal{"a = ‸tru\n", "invalid value `tru`"},
                      Refusal{"a = ‸truex\n", "invalid value `truex`"},
                      Refusal{"a = \"x\"‸y\n", "after the value"},
                      Refusal{"a = \"\"\"x\"\"\"\"\"‸\"\n", "after the value"}));

// Most faults are reported at the first byte of the number, but a misplaced underscore after an
// integer's digits at the underscore itself. The three range cases are each one step too far: 2^63
// in decimal, the lowest integer less one, and 2^63 in hexadecimal. Hexadecimal is not read as a
// two's complement pattern, so its top bit never makes a negative number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Refusals,
    ::testing::Values(Refusal{"a = ‸9223372036854775808\n", "64-bit range"},
                      Refusal{"a = ‸-9223372036854775809\n", "64-bit range"},
                      Refusal{"a = ‸0x8000000000000000\n", "64-bit range"},
                      Refusal{"a = ‸012\n", "leading zeros"}, Refusal{"a = ‸-01.5\n", "leading zeros"},
                      Refusal{"a = ‸+0x1\n", "sign is not allowed"}, Refusal{"a = ‸0X1\n", "invalid number"},
                      Refusal{"a = 1‸__2\n", "underscore"}, Refusal{"a = 1‸_\n", "underscore"},
                      Refusal{"a = 1‸_.2\n", "underscore"}, Refusal{"a = ‸1._2\n", "invalid float"},
                      Refusal{"a = ‸1.\n", "invalid float"}, Refusal{"a = ‸.5\n", "invalid value `.5`"},
                      Refusal{"a = ‸1e\n", "invalid float"}, Refusal{"a = ‸1.2.3\n", "invalid number"},
                      Refusal{"a = ‸0b102\n", "invalid integer"}, Refusal{"a = ‸infinity\n", "invalid number"},
                      Refusal{"a = ‸+_1\n", "invalid number"}));

// A bad date is reported at its start, but once the date has been read a bad time is reported at
// the time: 24:00:00 after the T is at byte 15, not 4. Seconds are required, and only a full
// date-time takes an offset, so Z after a bare time is just stray text.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, Refusals,
    ::testing::Values(Refusal{"a = ‸2023-02-29\n", "no such day"}, Refusal{"a = ‸1900-02-29\n", "no such day"},
                      Refusal{"a = ‸2023-04-31\n", "no such day"}, Refusal{"a = ‸2023-13-01\n", "no such month"},
                      Refusal{"a = ‸2023-00-10\n", "no such month"}, Refusal{"a = ‸1979-5-27\n", "YYYY-MM-DD"},
                      Refusal{"a = 2023-01-01T‸24:00:00\n", "invalid time"},
                      Refusal{"a = ‸07:60:00\n", "invalid time"}, Refusal{"a = ‸07:00:61\n", "invalid time"},
                      Refusal{"a = ‸07:32\n", "HH:MM:SS"}, Refusal{"a = 1979-05-27T‸\n", "HH:MM:SS"},
                      Refusal{"a = 07:32:00‸Z\n", "after the value"},
                      Refusal{"a = 2023-01-01T07:00:00‸+24:00\n", "invalid time offset"},
                      Refusal{"a = 2023-01-01T07:00:00‸+0100\n", "invalid time offset"},
                      Refusal{"a = 07:32:00.‸\n", "digits after the decimal point"}));

// ---- table definitions that are allowed ------------------------------------------

struct Accepted {
    std::string text;
    std::string canonical;  // render_table of what it reads as
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.text; }

class AcceptedDefinitions : public ::testing::TestWithParam<Accepted> {};

// Compares canonical text instead of tables, so a failure shows both sides in readable form.
TEST_P(AcceptedDefinitions, ReadAsExpected) {
    auto t = parse_table(GetParam().text);
    ASSERT_TRUE(t) << t.error().message << " at " << t.error().offset;
    EXPECT_EQ(render_table(*t), GetParam().canonical);
}

// A table that exists only because a longer header named it may still be opened once, and dotted
// keys may add to it, as the first two cases do. After [[a]], the header [a.b] belongs to the
// latest element, so it may appear again for the next one. In the expected text a table that holds
// nothing but sub-tables gets no header, which is why [a] is gone from the fifth result.
INSTANTIATE_TEST_SUITE_P(
    Tables, AcceptedDefinitions,
    ::testing::Values(Accepted{"[a.b.c]\nx = 1\n[a]\nb.d = 2\n", "[a.b]\nd = 2\n\n[a.b.c]\nx = 1\n"},
                      Accepted{"[a.b]\n[a]\ny = 1\n", "[a]\ny = 1\n\n[a.b]\n"},
                      Accepted{"a.b = 1\n[a.c]\nd = 2\n", "[a]\nb = 1\n\n[a.c]\nd = 2\n"},
                      Accepted{"[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2\n",
                               "[[a]]\n\n[a.b]\nx = 1\n\n[[a]]\n\n[a.b]\nx = 2\n"},
                      Accepted{"[a]\n[a.b.c]\n[a.b]\nz = 1\n", "[a.b]\nz = 1\n\n[a.b.c]\n"},
                      Accepted{"[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true\n",
                               "[fruit.apple]\ncolor = \"red\"\n\n[fruit.apple.texture]\nsmooth = true\n"},
                      Accepted{"\"\" = 1\n'a b'.\"\" = 2\n", "\"\" = 1\n\n[\"a b\"]\n\"\" = 2\n"}));

// ---- nesting limit -------------------------------------------------------------------

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // The nesting tests ask for up to 100000 copies, so the room is taken once: 100000 times "{b =
    // " is 500000 bytes.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The limit itself is still allowed; the next test takes the first depth beyond it.
TEST(NestingLimit, ArraysUpToTheLimitAreRead) {
    std::size_t n = max_nesting_depth;
    auto doc = parse_document("a = " + repeat("[", n) + repeat("]", n));
    ASSERT_TRUE(doc) << doc.error().message;
}

TEST(NestingLimit, OneLevelMoreIsRefusedWhereItStarts) {
    std::size_t n = max_nesting_depth + 1;
    auto doc = parse_document("a = " + repeat("[", n) + repeat("]", n));
    ASSERT_FALSE(doc);
    // The prefix fills bytes 0 to 3 and the first bracket is at byte 4, so bracket number
    // max_nesting_depth + 1 is at 4 + max_nesting_depth. The error points at the first level too
    // many, not at the start of the value.
    EXPECT_EQ(doc.error().offset, 4 + max_nesting_depth);
    EXPECT_NE(doc.error().message.find("nesting"), std::string::npos);
}

// Nesting can be built from brackets, braces, a mix of both, dotted keys or a header, and each of
// these has to meet the limit. A reader that recursed once per level without it could overflow the
// stack here, which would end the whole test program and not just fail one case.
TEST(NestingLimit, ThousandsDeepAreRefusedWithoutExhaustingTheStack) {
    const std::size_t n = 100000;
    const std::string deep[] = {
        "a = " + repeat("[", n) + repeat("]", n),
        "a = " + repeat("{b = ", n) + "1" + repeat("}", n),
        "a = " + repeat("[{b = ", n) + "1" + repeat("}]", n),
        repeat("a.", n) + "a = 1\n",
        "[" + repeat("a.", n) + "a]\n",
        "a = " + repeat("[", n),  // never closed either
    };
    for (const std::string& text : deep) {
        auto doc = parse_document(text);
        // Only the first 40 bytes are shown, as each text is over 100000 bytes long.
        ASSERT_FALSE(doc) << text.substr(0, 40);
        // The last text is also never closed. Expecting the nesting error for it means the depth
        // is checked on the way down, before the end of the text is reached.
        EXPECT_NE(doc.error().message.find("nesting"), std::string::npos) << doc.error().message;
    }
}

TEST(NestingLimit, CountsHeaderAndDottedKeysTogether) {
    // The repeated part gives max_nesting_depth - 2 keys and the final t one more. The key k then
    // reaches the limit exactly, and k.k goes one past it, although neither the header nor the key
    // is too deep alone.
    std::string header = "[" + repeat("t.", max_nesting_depth - 2) + "t]\n";
    ASSERT_TRUE(parse_document(header + "k = 1\n")) << "128 levels in all";
    auto doc = parse_document(header + "k.k = 1\n");
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message.find("nesting"), std::string::npos);
}

// ---- UTF-8 ---------------------------------------------------------------------------

struct BadUtf8 {
    std::string text;
    std::size_t offset;
};

// Prints the offset instead of the text, which is not valid UTF-8 and could garble the output.
void PrintTo(const BadUtf8& c, std::ostream* os) { *os << "offset " << c.offset; }

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

// The offset is that of the first byte of the bad sequence, even where a later byte is what breaks
// it.
TEST_P(InvalidUtf8, IsRefusedAtItsFirstByte) {
    auto doc = parse_document(GetParam().text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "invalid UTF-8");
    EXPECT_EQ(doc.error().offset, GetParam().offset);
}

// In the first case line one takes 9 bytes and the start of line two 5, so the lone lead byte is
// at 14. The second text also lacks its closing quote, yet the UTF-8 error is the one reported. In
// the last case the valid two-byte character counts as two, which puts the stray byte at 11.
INSTANTIATE_TEST_SUITE_P(Sequences, InvalidUtf8,
                         ::testing::Values(BadUtf8{"a = \"ok\"\nb = \"\xC3\x28\"\n", 14},  // lone lead byte
                                           BadUtf8{"a = \"\xE2\x82", 5},                // cut at the end
                                           BadUtf8{"# \xC0\xAF\n", 2},                  // overlong
                                           BadUtf8{"a = '\xED\xA0\x80'\n", 5},          // surrogate
                                           BadUtf8{"a = '\xF4\x90\x80\x80'\n", 5},      // past U+10FFFF
                                           BadUtf8{"\xFF = 1\n", 0},
                                           BadUtf8{"a = 'caf\xC3\xA9 \x80'\n", 11}));     // stray continuation

TEST(ByteOrderMark, AtTheStartIsKeptAndElsewhereRefused) {
    // The literal is in two pieces because a is a hexadecimal digit: written in one piece, it
    // would be taken as part of the last \x escape. The same goes for the b further down.
    std::string text = "\xEF\xBB\xBF" "a = 1\n";
    auto doc = parse_document(text);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_TRUE(doc->has_bom());
    EXPECT_EQ(doc->render(), text);
    // The mark is not part of the key, but its three bytes still count in offsets.
    EXPECT_EQ(doc->root().at(0).key.span->begin, 3u);

    auto later = parse_document("a = 1\n\xEF\xBB\xBF" "b = 2\n");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().offset, 6u);
}

}  // namespace
}  // namespace tomldoc
