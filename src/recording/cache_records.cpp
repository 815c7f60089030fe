/*
 * Turns JSON text into cache and diarization records and writes the cache records back. Each
 * reader pairs a field table with a callback that gets a field's index in that table and reads the
 * value into the matching member, so table and switch must change together. The readers nest: a
 * chunk reads segments, and a segment reads words. The public parse functions run them over a
 * whole text, and the `parse_record` specializations run the same readers on a single record.
 * Fingerprints are only carried along here; comparing them is left to the caller.
 */
#include "recording/cache_records.hpp"

#include "recording/json_parts.hpp"
#include "transcription/verbose_json.hpp"

namespace parlox::recording {

namespace {

using namespace parts;
namespace rec = json::record;
using json::Value;
using json::stream::FieldSpec;
using json::stream::read_record;

// The entries marked `true` are those `write_word` always writes; `speaker`, which it may leave
// out, goes without the mark.
constexpr FieldSpec kWordFields[] = {{"start_ms", true}, {"end_ms", true}, {"text", true}, {"speaker"}};

// The case numbers are positions in `kWordFields`: index 2 is `text`. An entry inserted in the
// middle shifts those after it, and the last one falls to `default`.
Failure read_word(Reader& r, Word& w) {
    return read_record(r, "struct Word", kWordFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_u64(rr, w.start_ms);
            case 1: return read_u64(rr, w.end_ms);
            case 2: return read_string(rr, w.text);
            default: return read_opt_string(rr, w.speaker);
        }
    });
}

// Both `speaker` and `words` may be left out by `write_segment`, so neither is marked.
constexpr FieldSpec kSegmentFields[] = {{"start_ms", true}, {"end_ms", true}, {"text", true}, {"speaker"}, {"words"}};

Failure read_segment(Reader& r, Segment& s) {
    return read_record(r, "struct Segment", kSegmentFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_u64(rr, s.start_ms);
            case 1: return read_u64(rr, s.end_ms);
            case 2: return read_string(rr, s.text);
            case 3: return read_opt_string(rr, s.speaker);
            default:
                // `words` is an optional list, so a segment without word times stays distinct from
                // one whose list is empty.
                return json::stream::read_optional(rr, s.words, [](Reader& r2, std::vector<Word>& words) {
                    return read_list_of(r2, words, read_word);
                });
        }
    });
}

constexpr FieldSpec kTurnFields[] = {{"start_ms", true}, {"end_ms", true}, {"speaker", true}};

// Takes start and end as they come, without comparing them. Unlike in a word or segment, the
// speaker is a plain string here, since a turn without one says nothing.
Failure read_turn(Reader& r, Turn& t) {
    return read_record(r, "struct Turn", kTurnFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_u64(rr, t.start_ms);
            case 1: return read_u64(rr, t.end_ms);
            default: return read_string(rr, t.speaker);
        }
    });
}

constexpr FieldSpec kRawTurnFields[] = {{"start", true}, {"end", true}, {"speaker", true}};

// `text` is the whole input, for the label's own JSON text.
Failure read_raw_turn(std::string_view text, Reader& r, RawTurn& t) {
    // Accepts the times as floating-point seconds; converting them to the milliseconds of `Turn`
    // is not done here.
    auto seconds = [](const Value& v) { return rec::read_f64(kCtx, v); };
    return read_record(r, "struct RawTurn", kRawTurnFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return json::stream::read_value(rr, t.start, seconds);
            case 1: return json::stream::read_value(rr, t.end, seconds);
            // The label is parsed as a generic value, so a number or an object is taken as well as
            // a string. Its compact text is kept beside it for messages. `nullopt` means success.
            default: {
                json::Error err;
                if (!rr.parse_value(t.speaker, err)) return err;
                t.speaker_json = transcription::compact_source(text, t.speaker);
                return std::nullopt;
            }
        }
    });
}

constexpr FieldSpec kTurnsResponseFields[] = {{"segments", true}};
constexpr FieldSpec kCachedTurnsFields[] = {{"fingerprint", true}, {"turns", true}};
constexpr FieldSpec kCachedChunkFields[] = {{"fingerprint", true}, {"segments", true}};

// An unset speaker leaves the key out instead of writing null, which keeps the files small when
// there are many words.
void write_word(JsonWriter& w, const Word& word) {
    w.begin_object();
    w.key("start_ms").u64(word.start_ms);
    w.key("end_ms").u64(word.end_ms);
    w.key("text").string(word.text);
    if (word.speaker) w.key("speaker").string(*word.speaker);
    w.end_object();
}

void write_segment(JsonWriter& w, const Segment& s) {
    w.begin_object();
    w.key("start_ms").u64(s.start_ms);
    w.key("end_ms").u64(s.end_ms);
    w.key("text").string(s.text);
    if (s.speaker) w.key("speaker").string(*s.speaker);
    // Tests whether the list is set, not whether it holds words: a set but empty list is written
    // as `"words":[]`.
    if (s.words) {
        w.key("words").begin_array();
        for (const auto& word : *s.words) write_word(w, word);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

// The table has one field, so the index is ignored. `body` is captured down to the innermost
// reader, which needs the whole input for the speaker labels.
ReadResult<TurnsResponse> parse_turns_response(std::string_view body) {
    return json::stream::parse_document<TurnsResponse>(body, [body](Reader& r, TurnsResponse& out) {
        return read_record(r, "struct TurnsResponse", kTurnsResponseFields, [&](std::size_t, Reader& rr) {
            return read_list_of(rr, out.segments, [body](Reader& r2, RawTurn& t) { return read_raw_turn(body, r2, t); });
        });
    });
}

// Index 0 is the fingerprint and the other one the turns, as in `kCachedTurnsFields`.
ReadResult<CachedTurns> parse_cached_turns(std::string_view text) {
    return json::stream::parse_document<CachedTurns>(text, [](Reader& r, CachedTurns& out) {
        return read_record(r, "struct CachedTurns", kCachedTurnsFields, [&](std::size_t i, Reader& rr) -> Failure {
            if (i == 0) return read_string(rr, out.fingerprint);
            return read_list_of(rr, out.turns, read_turn);
        });
    });
}

// Works like `parse_cached_turns`, but with segments, whose words are read along with them.
ReadResult<CachedChunk> parse_cached_chunk(std::string_view text) {
    return json::stream::parse_document<CachedChunk>(text, [](Reader& r, CachedChunk& out) {
        return read_record(r, "struct CachedChunk", kCachedChunkFields, [&](std::size_t i, Reader& rr) -> Failure {
            if (i == 0) return read_string(rr, out.fingerprint);
            return read_list_of(rr, out.segments, read_segment);
        });
    });
}

// Must write the keys that `kCachedTurnsFields` and `kTurnFields` name, or the file cannot be read
// back. One turn gives
// `{"fingerprint":"ab","turns":[{"start_ms":0,"end_ms":1500,"speaker":"A"}]}`.
std::string write_cached_turns(const CachedTurns& cache) {
    JsonWriter w(false);
    w.begin_object();
    w.key("fingerprint").string(cache.fingerprint);
    w.key("turns").begin_array();
    for (const auto& t : cache.turns) {
        w.begin_object();
        w.key("start_ms").u64(t.start_ms);
        w.key("end_ms").u64(t.end_ms);
        w.key("speaker").string(t.speaker);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// The counterpart of `parse_cached_chunk`. A segment without speaker and words shrinks to
// `{"start_ms":0,"end_ms":900,"text":"hi"}`.
std::string write_cached_chunk(const CachedChunk& cache) {
    JsonWriter w(false);
    w.begin_object();
    w.key("fingerprint").string(cache.fingerprint);
    w.key("segments").begin_array();
    for (const auto& s : cache.segments) write_segment(w, s);
    w.end_array();
    w.end_object();
    return w.take();
}

// Here the whole text is one segment, read by the same function as a segment inside a chunk, so
// both follow one set of rules.
template <>
ReadResult<Segment> parse_record<Segment>(std::string_view text) {
    return json::stream::parse_document<Segment>(text, read_segment);
}
template <>
ReadResult<Word> parse_record<Word>(std::string_view text) {
    return json::stream::parse_document<Word>(text, read_word);
}
template <>
ReadResult<Turn> parse_record<Turn>(std::string_view text) {
    return json::stream::parse_document<Turn>(text, read_turn);
}
// Needs the lambda because `read_raw_turn` takes the input text as well as the reader.
template <>
ReadResult<RawTurn> parse_record<RawTurn>(std::string_view text) {
    return json::stream::parse_document<RawTurn>(text, [text](Reader& r, RawTurn& t) { return read_raw_turn(text, r, t); });
}

}  // namespace parlox::recording
