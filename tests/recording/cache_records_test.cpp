/*
 * Pins the JSON text of the cached chunk and turns records and of the sidecar's answer. Records
 * are written, compared byte by byte and parsed back to an equal value, so a change of key order
 * or spacing fails here even if reading still works. The reading tests then cover both accepted
 * forms, objects and positional arrays, and the exact wording of each refusal. Speaker values of a
 * sidecar answer are checked as raw JSON, before they become labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/cache_records.hpp"

namespace parlox::recording {
namespace {

TEST(CacheRecords, TheCachesAreWrittenCompactInTableOrder) {
    // The three segments differ in their words: a filled list, none at all and an empty list. The
    // speaker is set on the first segment and on one of its two words only, so both states of each
    // optional field are written.
    CachedChunk chunk{"00ff00ff00ff00ff",
                      {Segment{0, 1200, "Hello \"there\"", "A", std::vector<Word>{{0, 500, "Hello", std::nullopt}, {500, 1200, "there", "A"}}},
                       Segment{1200, 1300, "x", std::nullopt, std::nullopt}, Segment{1300, 1400, "y", std::nullopt, std::vector<Word>{}}}};
    const std::string chunk_json = write_cached_chunk(chunk);
    // An absent optional leaves its key out instead of writing null, while an empty word list is
    // written as [], so the difference between the two survives the round trip.
    EXPECT_EQ(chunk_json,
              R"({"fingerprint":"00ff00ff00ff00ff","segments":[)"
              R"({"start_ms":0,"end_ms":1200,"text":"Hello \"there\"","speaker":"A","words":[)"
              R"({"start_ms":0,"end_ms":500,"text":"Hello"},{"start_ms":500,"end_ms":1200,"text":"there","speaker":"A"}]},)"
              R"({"start_ms":1200,"end_ms":1300,"text":"x"},{"start_ms":1300,"end_ms":1400,"text":"y","words":[]}]})");
    auto chunk_back = parse_cached_chunk(chunk_json);
    ASSERT_TRUE(chunk_back) << chunk_back.error().text();
    EXPECT_EQ(*chunk_back, chunk);

    CachedTurns turns{"0123456789abcdef", {{0, 500, "0"}, {500, 2250, "SPEAKER_01"}}};
    const std::string turns_json = write_cached_turns(turns);
    EXPECT_EQ(turns_json, R"({"fingerprint":"0123456789abcdef","turns":[{"start_ms":0,"end_ms":500,"speaker":"0"},)"
                          R"({"start_ms":500,"end_ms":2250,"speaker":"SPEAKER_01"}]})");
    auto turns_back = parse_cached_turns(turns_json);
    ASSERT_TRUE(turns_back) << turns_back.error().text();
    EXPECT_EQ(*turns_back, turns);
    EXPECT_EQ(write_cached_turns(CachedTurns{"f", {}}), R"({"fingerprint":"f","turns":[]})");
}

TEST(CacheRecords, SegmentWordsAbsentNullOrEmpty) {
    // The four texts are an object with a null, an object without the keys, an array with nulls
    // and an array that ends early. All must read the same, so the last two fields of a segment
    // may be missing in the array form too.
    for (const char* text : {R"({"start_ms":0,"end_ms":1,"text":"a","words":null})", R"({"start_ms":0,"end_ms":1,"text":"a"})",
                             R"([0,1,"a",null,null])", R"([0,1,"a"])"}) {
        auto s = parse_record<Segment>(text);
        ASSERT_TRUE(s) << text << ": " << s.error().text();
        EXPECT_FALSE(s->words) << text;
        EXPECT_FALSE(s->speaker) << text;
    }
    auto empty = parse_record<Segment>(R"({"start_ms":0,"end_ms":1,"text":"a","words":[],"speaker":"S"})");
    ASSERT_TRUE(empty);
    // An empty list has to stay distinct from an absent one: the optional is set and holds no
    // words.
    ASSERT_TRUE(empty->words);
    EXPECT_TRUE(empty->words->empty());
    EXPECT_EQ(empty->speaker, "S");
}

TEST(CacheRecords, RefusalsNameTheRecord) {
    // The message is what is expected and the error is what the reader gave.
    struct Case {
        const char* name;
        std::string message;
        std::string error;  // of the reader
    };
    // Generic because the readers return different result types. A text that is read by mistake
    // yields "(read)", which matches no expected message and so fails its case.
    auto error_of = [](auto result) { return result ? std::string("(read)") : result.error().message(); };
    // The readers run while this table is built. The length in a message counts optional fields
    // too: a segment array is refused with "5 elements", although three are enough to read one.
    // Errors inside nested records name the inner record, not the chunk or answer around it.
    const std::vector<Case> cases = {
        {"chunk, short array", "invalid length 1, expected struct CachedChunk with 2 elements", error_of(parse_cached_chunk(R"(["f"])"))},
        {"turns, short array", "invalid length 1, expected struct CachedTurns with 2 elements", error_of(parse_cached_turns(R"(["f"])"))},
        {"answer, empty array", "invalid length 0, expected struct TurnsResponse with 1 element", error_of(parse_turns_response("[]"))},
        {"raw turn, short array", "invalid length 2, expected struct RawTurn with 3 elements",
         error_of(parse_turns_response(R"({"segments":[[0.5,1]]})"))},
        {"turn, short array", "invalid length 2, expected struct Turn with 3 elements",
         error_of(parse_cached_turns(R"({"fingerprint":"f","turns":[[0,1]]})"))},
        {"segment, short array", "invalid length 1, expected struct Segment with 5 elements",
         error_of(parse_cached_chunk(R"({"fingerprint":"f","segments":[[0]]})"))},
        {"word, short array", "invalid length 2, expected struct Word with 4 elements",
         error_of(parse_cached_chunk(R"({"fingerprint":"f","segments":[[0,1,"a",null,[[0,1]]]]})"))},
        {"chunk, too long", "trailing characters", error_of(parse_cached_chunk(R"(["f",[],1])"))},
        {"answer with turns for segments", "missing field `segments`", error_of(parse_turns_response(R"({"turns":[]})"))},
        {"turns without turns", "missing field `turns`", error_of(parse_cached_turns(R"({"fingerprint":"f"})"))},
        {"chunk key twice", "duplicate field `fingerprint`", error_of(parse_cached_chunk(R"({"fingerprint":"f","fingerprint":"f","segments":[]})"))},
        {"raw turn without speaker", "missing field `speaker`", error_of(parse_turns_response(R"({"segments":[{"start":0,"end":1}]})"))},
        {"raw turn time as text", "invalid type: string \"1\", expected f64",
         error_of(parse_turns_response(R"({"segments":[{"start":"1","end":1,"speaker":1}]})"))},
        {"turn end negative", "invalid value: integer `-1`, expected u64",
         error_of(parse_cached_turns(R"({"fingerprint":"f","turns":[{"start_ms":0,"end_ms":-1,"speaker":"a"}]})"))},
        {"not JSON", "expected value", error_of(parse_cached_chunk("?"))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.message) << c.name;
}

TEST(CacheRecords, TheSidecarsTurnsKeepTheirLabelsAsGiven) {
    // The fourth turn is in array form with an object as its speaker, and the extra "model" key
    // must not stop the reading.
    auto answer = parse_turns_response(
        R"({"segments":[{"start":0.5,"end":2.25,"speaker":"A"},{"start":0,"end":0.5,"speaker":0},)"
        R"({"start":1,"end":2,"speaker":null},[3,4,{"id": [1, "x"]}]],"model":{"name":"pyannote"}})");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->segments.size(), 4U);
    EXPECT_EQ(answer->segments[0].start, 0.5);
    EXPECT_EQ(answer->segments[0].end, 2.25);
    EXPECT_EQ(answer->segments[0].speaker, json::Value::string("A"));
    // The number stays a number here and is not yet the text "0".
    EXPECT_EQ(answer->segments[1].speaker, json::Value::u64(0));
    EXPECT_TRUE(answer->segments[2].speaker.is_null());
    EXPECT_EQ(answer->segments[2].speaker_json, "null");
    EXPECT_EQ(answer->segments[3].start, 3.0);
    // The speaker's JSON is written anew without spaces, so it is not a slice of the input.
    EXPECT_EQ(answer->segments[3].speaker_json, R"({"id":[1,"x"]})");
    auto empty = parse_turns_response(R"({"segments":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->segments.empty());
}

}  // namespace
}  // namespace parlox::recording
