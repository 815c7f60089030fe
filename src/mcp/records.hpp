/*
 * Plain aggregates that carry data into and out of the tools. The parameter records are filled by
 * position in the decoders, so swapping two members of the same type would swap their values
 * without a compile error. The result records are encoded member by member in to_json: a new field
 * joins the defaulted equality by itself, but reaches the JSON only once it is added there.
 */
#pragma once

// The parameter and result records of the four tools, as plain values. Their
// JSON Schemas are schema.hpp's; decoding is params.hpp's, encoding
// result_json.hpp's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace parlox::mcp {

// What a tool gives: its record, or one text saying why not.
template <typename T>
using ToolResult = std::expected<T, std::string>;

// The times stay unparsed text, and limit is as the caller gave it, so 0 is possible here.
struct ListParams {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> query;
    std::optional<std::uint32_t> limit;
    bool operator==(const ListParams&) const = default;
};

// Decoding fails when id is missing, but an empty id still gets this far.
struct RecordingParams {
    std::string id;
    bool operator==(const RecordingParams&) const = default;
};

struct SearchParams {
    std::string query;
    std::optional<std::string> since;
    std::optional<std::uint32_t> limit;
    bool operator==(const SearchParams&) const = default;
};

// The millisecond fields are 64 bits wide and so take values above 4294967295, which offset and
// max_chars cannot. Decoding does not compare start_ms with end_ms.
struct TranscriptParams {
    std::string id;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> max_chars;
    std::optional<std::uint64_t> start_ms;
    std::optional<std::uint64_t> end_ms;
    std::optional<std::string> speaker;
    bool operator==(const TranscriptParams&) const = default;
};

// Without a duration the JSON has null, whereas an empty speakers list is written as an empty
// array.
struct ListedRecording {
    std::string id;
    std::string title;
    std::string started_at;
    std::optional<std::uint64_t> duration_s;
    std::string status;
    std::vector<std::string> speakers;
    bool has_summary = false;
    bool operator==(const ListedRecording&) const = default;
};

struct ListOutput {
    std::vector<ListedRecording> recordings;
    bool more = false;
    bool operator==(const ListOutput&) const = default;
};

struct SpeakerInfo {
    std::string id;
    std::string name;
    std::string source;
    std::uint64_t talk_s = 0;
    std::optional<std::string> track;
    bool operator==(const SpeakerInfo&) const = default;
};

// A missing transcript is none rather than an empty string, so the two stay distinct in the JSON.
struct RecordingFiles {
    std::string dir;
    std::string recording_json;
    std::optional<std::string> transcript;
    std::vector<std::string> audio;
    bool operator==(const RecordingFiles&) const = default;
};

// The optional texts keep "not there" apart from "there but empty". The counter and the flag start
// at 0 and false, so a record filled only in part still has defined values.
struct RecordingInfo {
    std::string id;
    std::string title;
    std::string title_source;
    std::string status;
    std::optional<std::string> error;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::uint64_t> duration_s;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    std::vector<SpeakerInfo> speakers;
    std::vector<std::string> participants;
    std::optional<std::string> summary;
    bool summary_stale = false;
    std::optional<std::string> summarized_at;
    std::uint64_t transcript_lines = 0;
    std::optional<std::string> backend;
    std::optional<std::string> model;
    std::vector<std::string> notes;
    RecordingFiles files;
    bool operator==(const RecordingInfo&) const = default;
};

struct SearchHit {
    std::string id;
    std::string title;
    std::string started_at;
    std::string field;  // "title", "summary" or "transcript"
    std::optional<std::string> time;
    std::optional<std::string> speaker;
    // Optional because 0 is itself a valid number: none is written as null, 0 as 0.
    std::optional<std::uint64_t> offset;
    std::string snippet;
    bool operator==(const SearchHit&) const = default;
};

struct SearchOutput {
    std::vector<SearchHit> hits;
    bool truncated = false;
    bool operator==(const SearchOutput&) const = default;
};

struct TranscriptOutput {
    std::string id;
    std::string title;
    std::string status;
    std::uint64_t total_lines = 0;
    std::uint64_t offset = 0;
    std::uint64_t returned = 0;
    // None is written as null, which a reader can tell from an offset of 0.
    std::optional<std::uint64_t> next_offset;
    std::string transcript;
    bool operator==(const TranscriptOutput&) const = default;
};

}  // namespace parlox::mcp
