// Tool arguments decoded into the parameter records, with the reasons a
// client sees when they do not fit.
#include <gtest/gtest.h>

#include "mcp/params.hpp"

namespace parlox::mcp {
namespace {

// A text that does not parse fails the test here but does not stop it: the decoder then gets an
// empty object, so the empty result is never dereferenced.
json::Value args(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value::object();
}

// The record type P is deduced from the decoder's signature, so one helper serves the three
// decoders. The parsed value is a named local because the decoder takes a pointer to it. Absent
// arguments cannot be written as a text; the tests pass nullptr to the decoder directly for those.
template <typename P>
std::expected<P, std::string> decoded(std::expected<P, std::string> (*decode)(const json::Value*), const std::string& text) {
    const json::Value v = args(text);
    return decode(&v);
}

TEST(McpParams, ListParamsAndTheirReasons) {
    struct Case {
        const char* arguments;
        std::expected<ListParams, std::string> expected;
    };
    // An integer outside the range is an invalid value, while a floating point number is an
    // invalid type even when it is whole. 4294967295 is 2^32 - 1, the last limit that fits, and
    // one more is refused. The reason shows the number as parsed and not as written, so 2e1 is
    // reported as 20.0. A null leaves an optional member unset.
    const Case cases[] = {
        {"{}", ListParams{}},
        {R"({"limit": null, "since": null})", ListParams{}},
        {R"({"limit": 0})", ListParams{.limit = 0}},
        {R"({"limit": 4294967295, "query": "x", "until": "today", "since": " yesterday "})",
         ListParams{" yesterday ", "today", "x", 4294967295u}},
        {R"({"limit": 4294967296})", std::unexpected("invalid value: integer `4294967296`, expected u32")},
        {R"({"limit": -1})", std::unexpected("invalid value: integer `-1`, expected u32")},
        {R"({"limit": 20.0})", std::unexpected("invalid type: floating point `20.0`, expected u32")},
        {R"({"limit": 2e1})", std::unexpected("invalid type: floating point `20.0`, expected u32")},
        {R"({"limit": "20"})", std::unexpected("invalid type: string \"20\", expected u32")},
        {R"({"limit": true})", std::unexpected("invalid type: boolean `true`, expected u32")},
        {R"({"query": 5})", std::unexpected("invalid type: integer `5`, expected a string")},
        {R"({"query": ["a"]})", std::unexpected("invalid type: sequence, expected a string")},
        {R"({"query": {"a": 1}})", std::unexpected("invalid type: map, expected a string")},
        // Unknown names are skipped without a look at their value.
        {R"({"Query": 5, "LIMIT": [], "extra": {"deep": [1]}})", ListParams{}},
        // Of a doubled name the last counts, whatever the first held.
        {R"({"query": 5, "query": "b"})", ListParams{.query = "b"}},
    };
    // Whole results are compared, so a row fails on a wrong record as well as on a wrong reason.
    for (const Case& c : cases) EXPECT_EQ(decoded(decode_list_params, c.arguments), c.expected) << c.arguments;
    // With no required member, a call without arguments gives the same defaults as an empty
    // object.
    EXPECT_EQ(decode_list_params(nullptr), ListParams{});
}

TEST(McpParams, RequiredTextsAndTheOrderOfMembers) {
    // Where a member is required, absent arguments give the same reason as an object without it.
    // Names are matched by case, so "ID" does not count as `id`.
    EXPECT_EQ(decode_recording_params(nullptr), std::unexpected(std::string("missing field `id`")));
    EXPECT_EQ(decoded(decode_recording_params, R"({"ID": "last"})"), std::unexpected(std::string("missing field `id`")));
    // A null does not count as missing for a required text: it is refused by its type, unlike the
    // null of an optional member.
    EXPECT_EQ(decoded(decode_recording_params, R"({"id": null})"),
              std::unexpected(std::string("invalid type: null, expected a string")));
    EXPECT_EQ(decoded(decode_recording_params, R"({"id": 7})"),
              std::unexpected(std::string("invalid type: integer `7`, expected a string")));
    EXPECT_EQ(decoded(decode_recording_params, R"({"id": "last"})"), RecordingParams{"last"});

    EXPECT_EQ(decoded(decode_search_params, R"({"limit": 3})"), std::unexpected(std::string("missing field `query`")));
    // Only the presence and type of the query are checked at this stage, so an empty one decodes.
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(decoded(decode_search_params, R"({"query": "", "limit": 3, "since": "today"})"),
              (SearchParams{"", "today", 3}));

    struct Case {
        const char* arguments;
        std::expected<TranscriptParams, std::string> expected;
    };
    // Times are u64 where counts are u32: 18446744073709551615 is 2^64 - 1 and still fits. A start
    // and end of 0 are kept as given values. "maxChars" is an unknown name, so max_chars keeps its
    // default instead of taking 5000.
    const Case cases[] = {
        // "max_chars" sorts before "offset": its reason comes first.
        {R"({"offset": -1, "max_chars": "many", "id": "x"})",
         std::unexpected("invalid type: string \"many\", expected u32")},
        // "speaker" is decoded before the missing `id` is named.
        {R"({"speaker": 5})", std::unexpected("invalid type: integer `5`, expected a string")},
        {R"({"speaker": "S2"})", std::unexpected("missing field `id`")},
        {R"({"id": "last", "maxChars": 5000})", TranscriptParams{.id = "last"}},
        {R"({"id": "a", "start_ms": 0, "end_ms": 0})", TranscriptParams{.id = "a", .start_ms = 0, .end_ms = 0}},
        {R"({"id": "a", "end_ms": 18446744073709551615})", TranscriptParams{.id = "a", .end_ms = 18446744073709551615u}},
        {R"({"id": "a", "end_ms": 18446744073709551616})",
         std::unexpected("invalid value: integer `18446744073709551616`, expected u64")},
        {R"({"id": "a", "start_ms": -5})", std::unexpected("invalid value: integer `-5`, expected u64")},
        {R"({"id": "a", "offset": 2, "max_chars": 2000, "speaker": null})",
         TranscriptParams{.id = "a", .offset = 2, .max_chars = 2000}},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(decode_transcript_params, c.arguments), c.expected) << c.arguments;
}

}  // namespace
}  // namespace parlox::mcp
