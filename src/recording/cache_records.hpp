#pragma once

// The records of the processing caches in a recording's `.cache` folder and
// of the diarization sidecar's answer: read by the rules of record_json.hpp,
// the cache files written compact (no white space), keys in declaration order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"
#include "recording/record_json.hpp"
#include "util/json_reader.hpp"

namespace parlox::recording {

// One speaker turn of a track, in milliseconds of the track's time line.
struct Turn {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string speaker;

    bool operator==(const Turn&) const = default;
};

// A turn as the diarization sidecar sends it: seconds from the start of the
// uploaded audio, and a speaker label that may be any JSON value.
struct RawTurn {
    double start = 0;
    double end = 0;
    json::Value speaker;
    std::string speaker_json;  // the label's JSON text, compact, for messages

    bool operator==(const RawTurn&) const = default;
};

// The sidecar's answer: {"segments": [...]}.
struct TurnsResponse {
    std::vector<RawTurn> segments;

    bool operator==(const TurnsResponse&) const = default;
};

// The turns cache of one track.
struct CachedTurns {
    std::string fingerprint;
    std::vector<Turn> turns;

    bool operator==(const CachedTurns&) const = default;
};

// The chunk cache: the back end's timed transcription of one chunk.
struct CachedChunk {
    std::string fingerprint;
    std::vector<Segment> segments;

    bool operator==(const CachedChunk&) const = default;
};

ReadResult<TurnsResponse> parse_turns_response(std::string_view body);
ReadResult<CachedTurns> parse_cached_turns(std::string_view text);
ReadResult<CachedChunk> parse_cached_chunk(std::string_view text);

std::string write_cached_turns(const CachedTurns& cache);
// Segments and words leave out `speaker` and `words` when unset.
std::string write_cached_chunk(const CachedChunk& cache);

template <>
ReadResult<Segment> parse_record<Segment>(std::string_view text);
template <>
ReadResult<Word> parse_record<Word>(std::string_view text);
template <>
ReadResult<Turn> parse_record<Turn>(std::string_view text);
template <>
ReadResult<RawTurn> parse_record<RawTurn>(std::string_view text);

}  // namespace parlox::recording
