// The plain view and its canonical text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tomldoc/tomldoc.hpp"

namespace tomldoc {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// One pair of values and whether they must count as equal.
struct Comparison {
    Value a;
    Value b;
    bool equal;
};

// Equality here means the same TOML value, not the same number: the kind has to match, so 1 and
// 1.0 differ, the two zeros differ, and any two nan are equal whatever their sign. The round-trip
// tests below rely on this, since == on doubles would fail for nan and miss a lost minus sign on
// zero.
TEST(PlainValues, CompareByKindAndContents) {
    const OffsetDateTime t0{{1979, 5, 27}, {7, 32, 0, 0}, 0};
    OffsetDateTime t1 = t0;
    // Only the offset changes, the clock time stays, so the two stand for different moments.
    t1.offset_minutes = 60;
    OffsetDateTime t2 = t0;
    t2.time.nanosecond = 1;
    const Comparison cases[] = {
        {1, 1, true},
        {1, 1.0, false},
        {nan, -nan, true},
        {0.0, -0.0, false},
        {"a", "a", true},
        {"a", "b", false},
        {true, 1, false},
        {Array{1, 2}, Array{1, 2}, true},
        {Array{1, 2}, Array{2, 1}, false},
        {Table{{"a", 1}}, Table{{"a", 1}}, true},
        {Table{{"a", 1}}, Table{{"a", 1}, {"b", 2}}, false},
        {Table{{"a", 1}}, Table{{"A", 1}}, false},
        {t0, t0, true},
        {t0, t1, false},
        {t0, t2, false},
        {LocalDate{1979, 5, 27}, LocalDateTime{{1979, 5, 27}, {}}, false},
        {Table{{"x", Array{Table{{"n", nan}}}}}, Table{{"x", Array{Table{{"n", nan}}}}}, true},
        {Table{}, Array{}, false},
    };
    for (const Comparison& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << format_inline(c.a) << " vs " << format_inline(c.b);
        // Asked the other way round as well, because the operator has to be symmetric.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Changes the copy below its top level, once through an array and once in a sub-table, where
// shared storage would show up in the original.
TEST(PlainValues, CopiesAreDeepAndIndependent) {
    Table original{{"list", Array{Table{{"name", "a"}}}}, {"sub", Table{{"k", "v"}}}};
    Table copy = original;
    (*copy.at("list").as_array())[0].as_table()->at("name") = "changed";
    copy.at("sub").as_table()->erase("k");
    EXPECT_EQ(*original.at("list").as_array()->at(0).as_table()->at("name").as_string(), "a");
    EXPECT_EQ(original.at("sub").as_table()->size(), 1u);
    EXPECT_FALSE(copy == original);
}

// Bytes are compared as unsigned values: Z (0x5A) sorts before a (0x61), and the two-byte
// character, starting with 0xC3, comes after all of ASCII. A key that is the start of another
// comes first.
TEST(PlainValues, TablesOrderKeysByTheirBytes) {
    Table t{{"zebra", 1}, {"Zoo", 2}, {"apple", 3}, {"\xC3\xA9", 4}, {"ab", 5}, {"a", 6}};
    std::vector<std::string> keys;
    for (const auto& [k, v] : t) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Zoo", "a", "ab", "apple", "zebra", "\xC3\xA9"}));
}

// ---- scalar texts ------------------------------------------------------------------

TEST(CanonicalText, FloatsUseTheShortestFormThatReadsBack) {
    // A whole number keeps ".0", since a bare 1 would read back as an integer. The sign of zero
    // and of nan is kept too.
    const std::pair<double, std::string> cases[] = {
        {0.1, "0.1"},           {1.0, "1.0"},     {100.0, "100.0"},   {1e300, "1e+300"},
        {-0.0, "-0.0"},         {5e-324, "5e-324"}, {1.5e-7, "1.5e-07"}, {kInfinity, "inf"},
        {-kInfinity, "-inf"},         {nan, "nan"},     {-nan, "-nan"},     {123456.789, "123456.789"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

TEST(CanonicalText, EveryFiniteDoubleReadsBackToItsBits) {
    // The fixed seed draws the same numbers in every run, so a failure can be repeated.
    std::mt19937_64 rng(20240501);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, unlike random numbers from a range, reach every exponent, from the
        // tiniest values to the largest.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and nan are left out, as a nan's spare bits have no place in the text.
        if (!std::isfinite(d)) continue;
        std::string text = "v = " + format_float(d);
        auto t = parse_table(text);
        ASSERT_TRUE(t) << text << ": " << t.error().message;
        double back = *t->at("v").as_float();
        std::uint64_t back_bits;
        std::memcpy(&back_bits, &back, sizeof back);
        // Compares bits because == takes 0.0 and -0.0 as equal.
        ASSERT_EQ(back_bits, bits) << text;
    }
}

TEST(CanonicalText, StringsAndKeysAreQuotedWithEscapes) {
    EXPECT_EQ(format_string("plain"), "\"plain\"");
    EXPECT_EQ(format_string("q\"b\\"), R"("q\"b\\")");
    EXPECT_EQ(format_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    // The length is passed because the text starts with a zero byte, at which a plain literal
    // would end.
    EXPECT_EQ(format_string(std::string("\x00\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001F\u007F")");
    EXPECT_EQ(format_string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    // Only ASCII letters, digits, - and _ may go without quotes, so an empty key or one with an
    // accent is quoted.
    EXPECT_EQ(format_key("abc-_1"), "abc-_1");
    EXPECT_EQ(format_key(""), "\"\"");
    EXPECT_EQ(format_key("a.b"), "\"a.b\"");
    EXPECT_EQ(format_key("a b"), "\"a b\"");
    EXPECT_EQ(format_key("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// Trailing zeros of the fraction are dropped, so 500000000 ns is .5, while 1 ns needs all nine
// digits. Years are padded to four digits. An offset of -30 minutes has to show its minus although
// its hour part is zero.
TEST(CanonicalText, DateTimesFollowRfc3339) {
    EXPECT_EQ(format_date_time(OffsetDateTime{{1979, 5, 27}, {7, 32, 0, 500000000}, -420}),
              "1979-05-27T07:32:00.5-07:00");
    EXPECT_EQ(format_date_time(OffsetDateTime{{1979, 5, 27}, {7, 32, 0, 0}, 0}), "1979-05-27T07:32:00Z");
    EXPECT_EQ(format_date_time(OffsetDateTime{{1979, 5, 27}, {7, 32, 0, 0}, -30}), "1979-05-27T07:32:00-00:30");
    EXPECT_EQ(format_date_time(LocalDateTime{{5, 1, 2}, {0, 0, 0, 1}}), "0005-01-02T00:00:00.000000001");
    EXPECT_EQ(format_date_time(LocalDate{1979, 5, 27}), "1979-05-27");
    EXPECT_EQ(format_date_time(LocalTime{23, 59, 60, 0}), "23:59:60");
}

// ---- whole tables ------------------------------------------------------------------

TEST(CanonicalText, PlainKeysComeFirstThenSectionsInKeyOrder) {
    Table t{
        {"title", "x"},
        {"n", 1},
        {"list", Array{"a", "b"}},
        {"mixed", Array{1, Table{{"a", 1}, {"b", Array{}}}}},
        {"arr", Array{Table{{"k", 1}}, Table{}}},
        {"empty", Table{}},
        {"nested", Table{{"deep", Table{{"x", true}}}}},
        {"a b", Table{{"c", 1}}},
    };
    // Plain keys have to come first, because a key written after a header would belong to that
    // section. An array becomes [[arr]] sections only when all its elements are tables; mixed also
    // holds a number and stays inline. The table nested gets no header since nested.deep implies
    // it, but empty needs one or it would be lost.
    EXPECT_EQ(render_table(t),
              "list = [\"a\", \"b\"]\n"
              "mixed = [1, { a = 1, b = [] }]\n"
              "n = 1\n"
              "title = \"x\"\n"
              "\n"
              "[\"a b\"]\n"
              "c = 1\n"
              "\n"
              "[[arr]]\n"
              "k = 1\n"
              "\n"
              "[[arr]]\n"
              "\n"
              "[empty]\n"
              "\n"
              "[nested.deep]\n"
              "x = true\n");
    EXPECT_EQ(render_table(Table{}), "");
    EXPECT_EQ(format_inline(Table{}), "{}");
}

// Tables picked to strain the writer, one per number; the last is under default.
Table tricky_table(int which) {
    std::string every_ascii;
    // Includes the zero byte and all control characters; the result serves as a value and as a
    // key.
    for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
    switch (which) {
        case 0: return {{"s", every_ascii + "\xC3\xA9\xF0\x9F\x98\x80"}, {every_ascii, 1}};
        case 1: return {{"", 1}, {"a.b", Table{{"\"", 2}, {" ", Table{{"[x]", 3}}}}}};
        case 2:
            // Arrays of tables inside arrays of tables: each [[a.b]] has to land in the right
            // [[a]].
            return {{"a", Array{Table{{"b", Array{Table{{"c", 1}}, Table{{"c", 2}}}}},
                                Table{{"b", Array{Table{{"c", 3}, {"d", Table{{"e", 4}}}}}}}}}};
        case 3: return {{"a", Table{{"b", Table{{"c", Table{}}}}}}, {"z", Array{Table{}, Table{}}}};
        // Tables inside a nested or mixed array cannot become sections and have to be written
        // inline.
        case 4: return {{"a", Array{Array{Table{{"x", 1}}}}}, {"b", Array{Table{{"x", 1}}, 2}}, {"c", Array{}}};
        case 5:
            return {{"f", Array{nan, -kInfinity, kInfinity, 5e-324, 1.7976931348623157e308, -0.0, 0.1}},
                    {"i", Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}}};
        case 6:
            return {{"t", Array{OffsetDateTime{{2024, 2, 29}, {23, 59, 59, 999999999}, -30},
                                LocalDateTime{{1, 1, 1}, {0, 0, 0, 1}}, LocalDate{9999, 12, 31}, LocalTime{}}}};
        default:
            return {{"x", Table{{"plain", 1}, {"sub", Table{{"k", Array{Table{{"deep", Table{{"v", "w"}}}}}}}}}}};
    }
}

class CanonicalRoundTrip : public ::testing::TestWithParam<int> {};

// Takes two routes from the same table, through text and through a document built directly, and
// expects both to give the same table and the same text.
TEST_P(CanonicalRoundTrip, TextReadsBackToAnEqualTable) {
    Table t = tricky_table(GetParam());
    std::string text = render_table(t);
    auto back = parse_table(text);
    ASSERT_TRUE(back) << back.error().message << " at " << back.error().offset << "\n" << text;
    EXPECT_TRUE(*back == t) << text;
    // Writing the table that was read back must change nothing, so the canonical text is stable.
    EXPECT_EQ(render_table(*back), text);

    auto doc = document_from_table(t);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->render(), text);
    EXPECT_TRUE(doc->to_table() == t);
}

// Range leaves out its upper end, so this runs 0 to 7, with 7 falling to default. A new case needs
// a higher end here.
INSTANTIATE_TEST_SUITE_P(Tables, CanonicalRoundTrip, ::testing::Range(0, 8));

// The plain types can hold a 30 February or a byte that is not UTF-8; the refusal comes when the
// document is built.
TEST(CanonicalText, TablesWithoutATomlFormAreRefusedWhenBuiltIntoADocument) {
    EXPECT_FALSE(document_from_table(Table{{"d", LocalDate{2023, 2, 30}}}));
    EXPECT_FALSE(document_from_table(Table{{"s", "\xFF"}}));
}

}  // namespace
}  // namespace tomldoc
