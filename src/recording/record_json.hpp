#pragma once

// `recording.json` read and written exactly.
//
// Reading follows one set of rules for the record and every record nested in
// it: an object (keys compared byte for byte, a known key twice is "duplicate
// field `k`", an unknown key is skipped whatever it holds and however deep,
// the first required key missing is "missing field `k`") or an array of the
// values in declaration order; enums as their written value or as an object
// whose one key is that value and whose value is null; times as RFC 3339 text
// with an offset, held in the local zone; at most 127 levels of what is read.
// Errors carry the line and column where the reader stopped (Error::text()).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "recording/record.hpp"
#include "util/json_reader.hpp"
#include "util/json_stream.hpp"

namespace parlox::recording {

template <typename T>
using ReadResult = std::expected<T, json::Error>;

// The whole contents of a `recording.json`. Pure: no file is touched.
ReadResult<RecordingMeta> parse_recording_meta(std::string_view bytes);
// The same read with each transcript segment handed to `each` as it is read
// instead of kept (`segments` stays empty), for a reader that needs the
// transcript only in passing. Segments before a failure may have been handed.
using SegmentSink = json::stream::FnRef<void(TranscriptSegment&&)>;
ReadResult<RecordingMeta> parse_recording_meta(std::string_view bytes, SegmentSink each);
// The light read of the same bytes: 16 of the members, the segments reduced
// to their speakers, each once; the other members are skipped unread, so a
// bad value there fails the full read but not this one.
ReadResult<RecordingHeader> parse_recording_header(std::string_view bytes);

// The key of a record from the first bytes of its `recording.json`: its
// object's `id`, `title` and `started_at`, read as the header reads them.
// None when the bytes end, or the record is of another form or goes wrong,
// before all three are read: the whole file tells then. A key says nothing of
// the rest, which the header read still has to accept.
std::optional<RecordingKey> parse_recording_key(std::string_view head);

// The exact bytes of `recording.json`: pretty-printed with two spaces, members
// in declaration order, no line feed after the final "}". Left out when unset:
// `title_source`, a track's `quality`, a speaker's `evidence` and `channel`, a
// name's `anchor`, `vad` when empty, `echo_path_db`, and `summary`,
// `summary_model`, `summarized_at`, `summary_pending`; `summary_stale` and a
// speaker's `minor` when false. Everything else is always written, null
// included. `speaker_names` entries are always objects.
std::string write_recording_meta(const RecordingMeta& meta);

// One record from a JSON text by the same rules, for the records nested in
// `recording.json` (TrackMeta, TrackQuality, Speaker, TranscriptSegment,
// SpeakerNameEntry, VoiceAnchor, NetworkWait, SegmentSpeaker) and for the
// chunk cache's Segment and Word (cache_records.hpp).
template <typename T>
ReadResult<T> parse_record(std::string_view text);
template <>
ReadResult<TrackMeta> parse_record<TrackMeta>(std::string_view text);
template <>
ReadResult<TrackQuality> parse_record<TrackQuality>(std::string_view text);
template <>
ReadResult<Speaker> parse_record<Speaker>(std::string_view text);
template <>
ReadResult<TranscriptSegment> parse_record<TranscriptSegment>(std::string_view text);
template <>
ReadResult<SegmentSpeaker> parse_record<SegmentSpeaker>(std::string_view text);
template <>
ReadResult<NetworkWait> parse_record<NetworkWait>(std::string_view text);
template <>
ReadResult<SpeakerNameEntry> parse_record<SpeakerNameEntry>(std::string_view text);
template <>
ReadResult<VoiceAnchor> parse_record<VoiceAnchor>(std::string_view text);

// The message of a `speaker_names` value that is neither a string nor an
// object with a `name` (and, if any, an `anchor` that reads).
inline constexpr std::string_view kSpeakerNameEntryMismatch =
    "data did not match any variant of untagged enum SpeakerNameEntry";

}  // namespace parlox::recording
