// The strict JSON reader of src/util (serde_json's grammar, messages and positions).

#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace parlox::json {
namespace {

// Feeds short texts to parse and compares the resulting Value, or the exact error text with its
// line and column. Tests go through ok when the text must parse and through fails when it must
// not; both record a mismatch without stopping the test and hand back a null Value or an empty
// string. Columns count bytes from 1, and an error at the end of input names the last byte read,
// so empty input is reported at column 0.
Value ok(const std::string& text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().text());
    return v ? *v : Value();
}

std::string fails(const std::string& text) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    return v ? std::string() : v.error().text();
}

TEST(JsonReader, NumberKinds) {
    EXPECT_EQ(ok("0").kind(), Kind::U64);
    // The largest unsigned 64-bit value, 2^64 - 1; the next integer up is the first entry of the
    // wide list below.
    EXPECT_EQ(ok("18446744073709551615").as_u64(), 18446744073709551615ULL);
    EXPECT_EQ(ok("-1").kind(), Kind::I64);
    EXPECT_EQ(ok("-9223372036854775808").as_i64(), INT64_MIN);
    // Integers beyond 64 bits are floats that keep their digits.
    for (const char* wide : {"18446744073709551616", "-9223372036854775809", "-18446744073709551616",
                             "123456789012345678901234567890"}) {
        const Value v = ok(wide);
        EXPECT_EQ(v.kind(), Kind::F64) << wide;
        // Both flags hold although the kind is F64, so code that asks for an integer must not go
        // by the kind alone.
        EXPECT_TRUE(v.is_integer() && v.is_wide_integer()) << wide;
        EXPECT_EQ(describe(v), std::string("integer `") + wide + "`");
    }
    EXPECT_EQ(ok("18446744073709551616").as_f64(), 18446744073709551616.0);
    // What counts is the spelling and not the value: 1e20 is a whole number but was not written as
    // an integer, and -0 is a float because an integer cannot keep its sign.
    for (const char* not_integer : {"18446744073709551616.0", "1e20", "-0", "1.5"}) {
        EXPECT_FALSE(ok(not_integer).is_integer()) << not_integer;
        // rfind with start 0 can match only at the front, so this tests for a prefix.
        EXPECT_EQ(describe(ok(not_integer)).rfind("floating point `", 0), 0u) << not_integer;
    }
    EXPECT_EQ(ok("-0").kind(), Kind::F64);
    EXPECT_EQ(ok("1.0").kind(), Kind::F64);
    EXPECT_EQ(ok("1e2").as_f64(), 100.0);
    EXPECT_EQ(ok("1E-2").as_f64(), 0.01);
    // Too small a number quietly becomes zero, whereas one that is too large, such as 1e400, is an
    // error.
    EXPECT_EQ(ok("1e-400").as_f64(), 0.0);
    EXPECT_EQ(ok("0.1").as_f64(), 0.1);
}

TEST(JsonReader, NumberErrors) {
    // A leading zero must stand alone; the column is that of the digit after it.
    EXPECT_EQ(fails("01"), "invalid number at line 1 column 2");
    EXPECT_EQ(fails("-"), "EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(fails("-a"), "invalid number at line 1 column 2");
    EXPECT_EQ(fails("1."), "EOF while parsing a value at line 1 column 2");
    EXPECT_EQ(fails("1.x"), "invalid number at line 1 column 3");
    EXPECT_EQ(fails("1e"), "EOF while parsing a value at line 1 column 2");
    EXPECT_EQ(fails("1e+"), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(fails("1e400"), "number out of range at line 1 column 5");
    EXPECT_EQ(fails("-1e400"), "number out of range at line 1 column 6");
    EXPECT_EQ(fails("+1"), "expected value at line 1 column 1");
}

TEST(JsonReader, Literals) {
    EXPECT_TRUE(ok("null").is_null());
    EXPECT_TRUE(ok(" true ").as_bool());
    EXPECT_FALSE(ok("false").as_bool());
    EXPECT_EQ(fails("nul"), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(fails("nulx"), "expected ident at line 1 column 4");
    EXPECT_EQ(fails("True"), "expected value at line 1 column 1");
}

TEST(JsonReader, Strings) {
    EXPECT_EQ(ok(R"("a\"\\\/\b\f\n\r\t")").as_string(), "a\"\\/\b\f\n\r\t");
    // The last two escapes are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600,
    // written as four UTF-8 bytes.
    EXPECT_EQ(ok(R"("\u00e9\u20ac\ud83d\ude00")").as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(ok("\"\xc3\xa9\"").as_string(), "\xc3\xa9");
    EXPECT_EQ(fails("\"a"), "EOF while parsing a string at line 1 column 2");
    EXPECT_EQ(fails(R"("\x")"), "invalid escape at line 1 column 3");
    EXPECT_EQ(fails(R"("\u12g4")"), "invalid escape at line 1 column 6");
    EXPECT_EQ(fails(R"("\u12)"), "EOF while parsing a string at line 1 column 5");
    // A low surrogate that comes first is refused at its last hex digit, column 7. A high one
    // needs a second escape after it: in the next case the plain x in column 8 breaks the pair.
    EXPECT_EQ(fails(R"("\udc00")"), "lone leading surrogate in hex escape at line 1 column 7");
    EXPECT_EQ(fails(R"("\ud800x")"), "unexpected end of hex escape at line 1 column 8");
    EXPECT_EQ(fails(R"("\ud800\u0041")"), "lone leading surrogate in hex escape at line 1 column 13");
    EXPECT_EQ(fails("\"a\nb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
    // UTF-8 is checked once the closing quote is reached, so the column is that of the quote and
    // not of the bad byte.
    EXPECT_EQ(fails("\"\xff\""), "invalid unicode code point at line 1 column 3");
    // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(fails("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5");
}

TEST(JsonReader, ContainersAndTheirErrors) {
    Value a = ok("[1, [2], {}]");
    ASSERT_TRUE(a.is_array());
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(fails("[1,]"), "trailing comma at line 1 column 4");
    EXPECT_EQ(fails("[1 2]"), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(fails("[1"), "EOF while parsing a list at line 1 column 2");
    EXPECT_EQ(fails("[,1]"), "expected value at line 1 column 2");
    EXPECT_EQ(fails("{1:2}"), "key must be a string at line 1 column 2");
    EXPECT_EQ(fails("{,}"), "key must be a string at line 1 column 2");
    EXPECT_EQ(fails(R"({"a" 1})"), "expected `:` at line 1 column 6");
    EXPECT_EQ(fails(R"({"a":1,})"), "trailing comma at line 1 column 8");
    EXPECT_EQ(fails(R"({"a":1 "b":2})"), "expected `,` or `}` at line 1 column 8");
    EXPECT_EQ(fails(R"({"a":1)"), "EOF while parsing an object at line 1 column 6");
    EXPECT_EQ(fails(R"({"a")"), "EOF while parsing an object at line 1 column 4");
    EXPECT_EQ(fails("{"), "EOF while parsing an object at line 1 column 1");
}

TEST(JsonReader, ObjectsKeepOrderAndEveryDuplicate) {
    Value o = ok(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(o.is_object());
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.key(0), "b");
    EXPECT_EQ(o.key(1), "a");
    EXPECT_EQ(o.key(2), "b");
    // find returns the first match, 1 and not 3. Repeated names are neither merged nor refused
    // here, so a caller that forbids them has to walk the keys.
    EXPECT_EQ(o.find("b")->as_u64(), 1u);
    EXPECT_EQ(o.find("c"), nullptr);
}

TEST(JsonReader, Positions) {
    Value o = ok("{\n  \"a\": [1,\n  22]\n}");
    // A key's position is that of its closing quote: two spaces, then `"a"` in columns 3 to 5.
    EXPECT_EQ(o.key_position(0), (Position{2, 5}));
    const Value& arr = o.item(0);
    EXPECT_EQ(arr.end(), (Position{3, 5}));
    EXPECT_EQ(arr.item(1).end(), (Position{3, 4}));
    EXPECT_EQ(o.end(), (Position{4, 1}));
    // Offsets count from 0 over the whole text, newlines included: `{`, newline, two spaces, three
    // bytes of key, colon and space come before the bracket.
    EXPECT_EQ(arr.begin_offset(), 9u);
}

TEST(JsonReader, TrailingData) {
    EXPECT_TRUE(ok("{} \n\t\r").is_object());
    EXPECT_EQ(fails("{} {}"), "trailing characters at line 1 column 4");
    EXPECT_EQ(fails("1\n x"), "trailing characters at line 2 column 2");
    EXPECT_EQ(fails(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(fails("\n"), "EOF while parsing a value at line 2 column 0");
    // A form feed is not among the four whitespace characters of JSON.
    EXPECT_EQ(fails("\f1"), "expected value at line 1 column 1");
}

TEST(JsonReader, NestingLimit) {
    EXPECT_TRUE(ok(std::string(127, '[') + std::string(127, ']')).is_array());
    EXPECT_EQ(fails(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
    // The reader gives up at the 128th bracket, so the depth of hostile or broken input does not
    // grow the stack any further.
    EXPECT_EQ(fails(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
    std::string objs;
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    // Each level takes 5 bytes, so the 128th brace is at 127 * 5 + 1 = 636.
    EXPECT_EQ(fails(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, Messages) {
    EXPECT_EQ(describe(Value::null()), "unit value");
    EXPECT_EQ(describe(Value::boolean(false)), "boolean `false`");
    EXPECT_EQ(describe(Value::u64(5)), "integer `5`");
    EXPECT_EQ(describe(Value::i64(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value::f64(2)), "floating point `2.0`");
    EXPECT_EQ(describe(Value::f64(1e20)), "floating point `100000000000000000000.0`");
    // Floats are written out in full without an exponent, and whole ones get `.0` so that they
    // read differently from integers.
    EXPECT_EQ(describe(Value::f64(1.5e-7)), "floating point `0.00000015`");
    EXPECT_EQ(describe(Value::f64(-0.0)), "floating point `-0.0`");
    EXPECT_EQ(describe(Value::string("a\"\n\x01")), "string \"a\\\"\\n\\u{1}\"");
    EXPECT_EQ(describe(Value::array()), "sequence");
    EXPECT_EQ(describe(Value::object()), "map");
    // The wording depends on the number of names: one stands alone, two are joined by `or`, and
    // three or more become a `one of` list.
    EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(invalid_length(2, "1 element in sequence"), "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(Error("m").text(), "m");
    EXPECT_EQ(Error("m", Position{3, 4}).text(), "m at line 3 column 4");
}

}  // namespace
}  // namespace parlox::json
