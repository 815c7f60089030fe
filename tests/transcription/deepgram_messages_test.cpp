/*
 * Checks the readers for Deepgram's JSON messages: the batch answer, the utterance answer, the
 * error body and the streaming message. One table feeds texts through the helper `outcome` and
 * compares the refusal, or its absence. A second test then looks at the values that accepted texts
 * produce, above all the defaults for fields left out. The two belong together: the first says
 * what may be missing, the second what the caller sees in its place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transcription/deepgram/messages.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace {

enum class Kind { Batch, Utterances, Error, Stream };

// The reader's message, or "" when the text reads.
std::string outcome(Kind kind, std::string_view text) {
    // The readers return different result types, so a generic lambda reduces each to its error
    // text and one table can hold rows for all four.
    const auto message = [](const auto& r) { return r ? std::string() : r.error().text(); };
    switch (kind) {
        case Kind::Batch: return message(parse_deepgram_response(text));
        // Reads a similar shape with looser rules: an alternative without a transcript is refused
        // by the batch reader and accepted by this one.
        case Kind::Utterances: return message(parse_utterance_response(text));
        case Kind::Error: return message(parse_deepgram_error(text));
        case Kind::Stream: return message(parse_streaming_result(text));
    }
    // Reached for a value outside the four kinds. The "?" fails a row whether it expects success
    // or one of the listed errors.
    return "?";
}

// Unknown keys are skipped, a repeated known key is refused and a missing required field is named.
// Null differs from missing: it is accepted for `paragraphs`, `utterances`, `speaker` and
// `channel`, but refused for `is_final`, the utterance reader's `channels` and the `transcript`
// inside `paragraphs`, although these may be left out.
TEST(DeepgramMessages, WhatReadsAndWhatIsRefused) {
    struct Case {
        Kind kind;
        std::string text;
        std::string error;  // a part of the message; "" when it reads
    };
    // A struct may also come as an array with its fields in order. In [[[[["a", ...]]]]] the
    // brackets are, from the outside, the results struct, the channel list, one channel, the
    // alternative list and one alternative, which holds transcript and paragraphs; a third element
    // is refused as too many. A streaming channel array has one place: [1, 2] fails for its length
    // and [1] for the type of its element.
    const std::vector<Case> cases = {
        // batch: required all the way down to the first alternative's transcript
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": "a"}]}]}, "extra": 1})", ""},
        {Kind::Batch, R"({"results": {"channels": []}})", ""},
        {Kind::Batch, R"({})", "missing field `results`"},
        {Kind::Batch, R"({"results": {}})", "missing field `channels`"},
        {Kind::Batch, R"({"results": {"channels": [{}]}})", "missing field `alternatives`"},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"confidence": 1}, {"transcript": "b"}]}]}})",
         "missing field `transcript`"},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": null}]}]}})",
         "invalid type: unit value, expected a string"},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "paragraphs": null}]}]}})", ""},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "paragraphs": {}}]}]}})", ""},
        {Kind::Batch,
         R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "paragraphs": {"transcript": null}}]}]}})",
         "invalid type: unit value, expected a string"},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "transcript": "b"}]}]}})",
         "duplicate field `transcript`"},
        {Kind::Batch, R"({"results": {"channels": null}})", "invalid type: unit value, expected a sequence"},
        {Kind::Batch, R"({"results": {"channels": [{"alternatives": [{"transcript": "a"}]}]})", "EOF while parsing"},
        // the array form, in table order
        {Kind::Batch, R"({"results": [[[[["a", {"transcript": "p"}]]]]]})", ""},
        {Kind::Batch, R"({"results": [[[[[]]]]]})", "invalid length 0, expected struct DeepgramAlternative with 2 elements"},
        {Kind::Batch, R"({"results": [[[[["a", null, 3]]]]]})", "invalid length 3, expected fewer elements in array"},
        // utterances: only `results`, and in a word `word`, `start`, `end`, are required
        {Kind::Utterances, R"({"results": {}})", ""},
        {Kind::Utterances, R"({"results": {"utterances": null, "channels": [{"alternatives": [{}]}]}})", ""},
        {Kind::Utterances, R"({"results": {"channels": null}})", "invalid type: unit value, expected a sequence"},
        {Kind::Utterances, R"({"results": {"utterances": [{"end": 1}]}})", "missing field `start`"},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1}]}})", ""},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1, "speaker": null}]}})", ""},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1, "speaker": -1}]}})",
         "invalid value: integer `-1`, expected u32"},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1, "speaker": 4294967296}]}})",
         "expected u32"},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1, "speaker": 1.5}]}})",
         "invalid type: floating point `1.5`, expected u32"},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": "0", "end": 1}]}})",
         "invalid type: string \"0\", expected f64"},
        {Kind::Utterances, R"({"results": {"utterances": [{"start": 0, "end": 1, "words": [{"start": 0, "end": 1}]}]}})",
         "missing field `word`"},
        {Kind::Utterances,
         R"({"results": {"utterances": [{"start": 0, "end": 1, "words": [{"word": "a", "start": 0, "end": 1, "word": "b"}]}]}})",
         "duplicate field `word`"},
        {Kind::Utterances, R"({"results": {"utterances": [[0, 1, "hi", 2, [["a", null, 0, 1]]]]}})", ""},
        // errors: any object
        {Kind::Error, R"({})", ""},
        {Kind::Error, R"({"err_msg": "m", "err_code": "c", "request_id": "r"})", ""},
        {Kind::Error, R"({"err_msg": null})", "invalid type: unit value, expected a string"},
        {Kind::Error, "<html><body>502 Bad Gateway</body></html>", "expected value"},
        // streaming: `type` and the shape of any `channel`
        {Kind::Stream, R"({"type": "Metadata", "request_id": "r", "models": ["m"], "duration": 1.5})", ""},
        {Kind::Stream, R"({"is_final": true})", "missing field `type`"},
        {Kind::Stream, R"({"type": "Results", "channel": [1, 2]})", "invalid length 2, expected fewer elements in array"},
        {Kind::Stream, R"({"type": "Results", "channel": [1]})", "invalid type: integer `1`, expected a sequence"},
        {Kind::Stream, R"({"type": "Results", "channel": 5})", "invalid type: integer `5`, expected struct StreamingChannel"},
        {Kind::Stream, R"({"type": "Results", "channel": {}})", "missing field `alternatives`"},
        {Kind::Stream, R"({"type": "Results", "channel": null, "is_final": true})", ""},
        {Kind::Stream, R"({"type": "Results", "is_final": null})", "invalid type: unit value, expected a boolean"},
        {Kind::Stream, R"({"type": "Results", "type": "Results"})", "duplicate field `type`"},
        {Kind::Stream, "not json", "expected ident"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = outcome(c.kind, c.text);
        // Success needs its own branch: find("") matches at position 0 of any string, so a refusal
        // would otherwise pass as a reading.
        if (c.error.empty()) EXPECT_EQ(got, "");
        else EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
}

TEST(DeepgramMessages, ValuesRead) {
    auto batch = parse_deepgram_response(
        R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "paragraphs": {}}, {"transcript": "b"}]}]}})");
    ASSERT_TRUE(batch);
    const auto& alts = batch->results.channels.at(0).alternatives;
    ASSERT_EQ(alts.size(), 2u);
    // An empty `paragraphs` object counts as present, with an empty transcript, while an absent
    // one leaves the optional unset.
    ASSERT_TRUE(alts[0].paragraphs);
    EXPECT_EQ(alts[0].paragraphs->transcript, "");
    EXPECT_FALSE(alts[1].paragraphs);

    auto utterances = parse_utterance_response(
        R"({"results": {"utterances": [{"start": 1, "end": 2.5, "speaker": 3,
            "words": [{"word": "hi", "punctuated_word": "Hi.", "start": 1, "end": 2, "speaker": 0}]},
            [0.5, 1, "array form"]]}})");
    ASSERT_TRUE(utterances) << utterances.error().text();
    // The reference points into the parsed result, and the dereference relies on the list given in
    // the input.
    const auto& u = *utterances->results.utterances;
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].start, 1.0);
    EXPECT_EQ(u[0].end, 2.5);
    // The first utterance has no transcript, which reads as an empty string and not as an error.
    EXPECT_EQ(u[0].transcript, "");
    // Speakers are unsigned 32-bit numbers, which is why the table above refuses -1, 1.5 and
    // 4294967296, one past the largest value 4294967295.
    EXPECT_EQ(u[0].speaker, 3u);
    ASSERT_EQ(u[0].words.size(), 1u);
    EXPECT_EQ(u[0].words[0].punctuated_word, "Hi.");
    // Speaker 0 is a real speaker and must not be taken for none.
    EXPECT_EQ(u[0].words[0].speaker, 0u);
    // The second utterance is an array that stops after start, end and transcript, so the later
    // fields keep their defaults: no speaker and no words.
    EXPECT_EQ(u[1].transcript, "array form");
    EXPECT_FALSE(u[1].speaker);
    EXPECT_TRUE(u[1].words.empty());
    EXPECT_TRUE(utterances->results.channels.empty());
    auto none = parse_utterance_response(R"({"results": {"utterances": []}})");
    ASSERT_TRUE(none);
    // The optional is set although the list has no items; the reader does not turn an empty list
    // into none.
    EXPECT_TRUE(none->results.utterances && none->results.utterances->empty());

    auto error = parse_deepgram_error(R"({"err_code": "INVALID_AUTH", "err_msg": "bad"})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->err_code, "INVALID_AUTH");
    EXPECT_EQ(error->err_msg, "bad");

    auto stream = parse_streaming_result(R"({"type": "Results"})");
    ASSERT_TRUE(stream);
    // With `type` alone the message reads as not final and without a channel.
    EXPECT_FALSE(stream->is_final);
    EXPECT_FALSE(stream->channel);
    // Pins the byte count of the constant: a stray blank, or a terminating zero counted in, would
    // change it.
    EXPECT_EQ(kCloseStreamMessage.size(), 22u);
}

}  // namespace
