/*
 * Tests reading JSON straight from a Reader, without first parsing the whole document into a
 * Value. Skipping is held against parse, which serves as the reference for error texts. Records go
 * through parse_document and read_record, which hands each known field's index to a callback that
 * stores the value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_stream.hpp"

namespace parlox::json {
namespace {

// Skipping checks what parsing checks, with the same message at the same place.
TEST(JsonSkip, RefusesWhatParsingRefusesAlike) {
    const std::vector<std::string> inputs = {
        "",        "   ",          "[1,]",        "{\"a\":1,}",    "[1 2]",           "{\"a\" 1}",        "{1:2}",
        "{\"a\":}", "[",            "{",           "{\"a\"",        "\"abc",           "\"\\x\"",          "\"\\ud800\"",
        "tru",     "nul",          "-",           "01",            "1.",              "1e",               "[1,{\"a\":[}]]",
        "\"\x01\"", "\"\xFF\"",    "[[[[[[[[",    "{\"a\":[1,2,{\"b\":nul}]}", "1e999",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        auto parsed = parse(input);
        ASSERT_FALSE(parsed);
        Reader r(input);
        Error err;
        ASSERT_FALSE(r.skip_value(err));
        EXPECT_EQ(err.text(), parsed.error().text());
    }
}

TEST(JsonSkip, StepsOverAnyDepthAndStopsAfterTheValue) {
    // Far deeper than one call frame per level could be expected to survive. The text after the
    // last bracket shows that skipping stops right there, as the next visible character is the
    // comma.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']') + " , 5";
    Reader r(deep);
    Error err;
    ASSERT_TRUE(r.skip_value(err)) << err.text();
    EXPECT_EQ(r.skip_ws(), ',');

    Reader objects(R"({"a":{"b":[1,"x",{"c":null}],"d":true},"e":-1.5e3} tail)");
    ASSERT_TRUE(objects.skip_value(err)) << err.text();
    EXPECT_EQ(objects.skip_ws(), 't');
}

TEST(JsonStream, ARecordReadsInEitherFormAndOnlyCountsWhatItReads) {
    // The flag marks a field that must be present: a and c are required, b may be absent.
    static constexpr stream::FieldSpec kFields[] = {{"a", true}, {"b"}, {"c", true}};
    struct Out {
        std::uint64_t a = 0;
        std::string b;
        std::uint64_t c = 0;
    };
    auto read = [](std::string_view text) {
        return stream::parse_document<Out>(text, [](Reader& r, Out& out) {
            return stream::read_record(r, "struct Out", kFields, [&](std::size_t i, Reader& rr) -> stream::Failure {
                const record::Ctx ctx{true};
                if (i == 1) return stream::read_value(rr, out.b, [&](const Value& v) { return record::read_string(ctx, v); });
                return stream::read_value(rr, i == 0 ? out.a : out.c, [&](const Value& v) { return record::read_u64(ctx, v); });
            });
        });
    };
    // The key x is not in kFields, so its 300 nested arrays are stepped over and the record is
    // still accepted.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    auto object = read(R"({"c":3,"x":)" + deep + R"(,"a":1})");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(object->a, 1U);
    EXPECT_EQ(object->c, 3U);
    auto array = read(R"([1,"two",3])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->b, "two");

    struct Refused {
        const char* json;
        const char* text;
    };
    // Columns count from 1 and point at the character where the fault shows: the closing brace of
    // {"a":1} is column 7, and the closing quote of the second "a" is column 10. For [1] the
    // length is given as 2 although one element is there, because the absent b is passed over and
    // c, at index 2, is the one missed.
    const Refused cases[] = {
        {R"({"a":1})", "missing field `c` at line 1 column 7"},
        {R"({"a":1,"a":2,"c":3})", "duplicate field `a` at line 1 column 10"},
        // `b` may be left out; `c`, the third field, may not.
        {R"([1])", "invalid length 2, expected struct Out with 3 elements at line 1 column 3"},
        {R"([1,"b",3,4])", "trailing characters at line 1 column 10"},
        {R"([1,"b",3,])", "trailing comma at line 1 column 10"},
        {R"("x")", "invalid type: string \"x\", expected struct Out at line 1 column 3"},
        {R"({"a":1,"c":3} x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto r = read(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().text(), c.text) << c.json;
    }
}

}  // namespace
}  // namespace parlox::json
