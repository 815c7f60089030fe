#pragma once

// The record of one meeting recording, as `recording.json` holds it, and the
// light header that listings read from the same file. Reading and writing are
// in record_json.hpp; the folder operations build on both.

#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/timestamp.hpp"
#include "transcription/segment.hpp"

namespace parlox::recording {

// The timed transcription of one piece of audio (a back end's answer, kept by
// the chunk cache); the merged transcript is a list of TranscriptSegment.
using transcription::Segment;
using transcription::Word;

// Times in records: an instant with the offset it is written in. Readers give
// it the local zone's offset; the writer keeps whatever offset it holds.
using Time = ipc::LocalTime;

inline constexpr std::uint32_t kRecordFormatVersion = 1;
inline constexpr std::uint32_t kRecordSampleRate = 16000;
// What the summary step stores for a transcript too short to summarize: no
// summary to show.
inline constexpr std::string_view kTooShortToSummarize = "Too short to summarize.";

enum class RecordingPhase : std::uint8_t { Recording, Processing, Done, Failed, Waiting };
enum class RecordingEndReason : std::uint8_t { Stopped, MaxDuration, Shutdown, Recovered, DiskFull };
enum class TitleSource : std::uint8_t { User, Default, Llm };
enum class SummaryTrigger : std::uint8_t { Auto, Asked };
// One of the two tracks: the microphone or the system audio.
enum class TrackChannel : std::uint8_t { Mic, System };

// Every written value of one of the enums above, in the order of its values
// (the order in which a reading error lists them).
template <typename E>
std::span<const std::string_view> wire_names();
template <>
std::span<const std::string_view> wire_names<RecordingPhase>();
template <>
std::span<const std::string_view> wire_names<RecordingEndReason>();
template <>
std::span<const std::string_view> wire_names<TitleSource>();
template <>
std::span<const std::string_view> wire_names<SummaryTrigger>();
template <>
std::span<const std::string_view> wire_names<TrackChannel>();

// The written value: "recording", "max_duration", "llm", "asked", "mic", ...
template <typename E>
std::string_view wire_name(E value) {
    return wire_names<E>()[static_cast<std::size_t>(value)];
}

// Audio measures of one track. Levels are stored already rounded (one
// decimal for dB values, four for shares) by whoever builds the record.
struct TrackQuality {
    std::string vad;  // the speech detector that measured; empty when unknown
    std::optional<float> speech_dbfs;
    std::optional<float> noise_dbfs;
    std::optional<float> snr_db;
    float clipped = 0;
    float dc_offset = 0;
    float speech_share = 0;
    std::optional<float> echo_path_db;
    std::vector<std::string> warnings;  // "too-quiet", "noisy", "clipping", ...

    bool operator==(const TrackQuality&) const = default;
};

struct TrackMeta {
    TrackChannel kind = TrackChannel::Mic;
    std::string file;    // relative to the recording folder: "audio/mic.wav"
    std::string device;  // the capture device's name
    std::int64_t offset_ms = 0;  // from `started_at` to the first sample; may be negative
    std::uint64_t samples = 0;
    std::optional<TrackQuality> quality;

    bool operator==(const TrackMeta&) const = default;
};

// One voice of the transcript.
struct Speaker {
    std::string id;  // "me", "others", "mic", "M1", "S2", ...
    std::string name;
    std::string source;  // where the name came from: "user", "self", "llm", ...
    std::optional<std::string> evidence;
    std::uint64_t talk_ms = 0;
    std::optional<TrackChannel> channel;
    bool minor = false;

    bool operator==(const Speaker&) const = default;
};

// One segment of the merged transcript; times from `started_at`.
struct TranscriptSegment {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string speaker;  // a Speaker's id
    TrackChannel channel = TrackChannel::Mic;
    std::string text;

    bool operator==(const TranscriptSegment&) const = default;
};

// A named voice: its track and a millisecond at which it speaks.
struct VoiceAnchor {
    TrackChannel channel = TrackChannel::Mic;
    std::uint64_t first_ms = 0;

    bool operator==(const VoiceAnchor&) const = default;
};

// A name the user gave to a speaker, optionally tied to its voice.
struct SpeakerNameEntry {
    std::string name;
    std::optional<VoiceAnchor> anchor;

    bool operator==(const SpeakerNameEntry&) const = default;
};

// Set while a recording waits for the network to come back.
struct NetworkWait {
    Time since;  // the first failed attempt
    std::uint32_t attempts = 0;
    Time last_attempt_at;

    bool operator==(const NetworkWait&) const = default;
};

struct RecordingMeta {
    std::uint32_t version = kRecordFormatVersion;
    std::string id;  // the folder name
    std::optional<std::string> title;
    std::optional<TitleSource> title_source;  // unset on records older than it
    RecordingPhase status = RecordingPhase::Recording;
    Time started_at;
    std::optional<Time> ended_at;
    std::optional<RecordingEndReason> end_reason;
    std::uint32_t sample_rate = kRecordSampleRate;
    std::vector<TrackMeta> tracks;
    std::optional<std::string> mic_language;
    std::optional<std::string> system_language;
    std::optional<std::string> others_label;
    std::optional<bool> shared_mic;
    std::optional<std::uint32_t> num_speakers;
    std::vector<std::string> participants;
    // Keyed by speaker id, in byte order of the keys.
    std::map<std::string, SpeakerNameEntry> speaker_names;
    std::optional<std::string> diarization;
    std::optional<std::string> backend;
    std::optional<std::string> model;
    std::vector<Speaker> speakers;
    std::vector<TranscriptSegment> segments;
    std::vector<std::string> errors;
    std::optional<std::string> error;
    bool audio_deleted = false;
    std::uint32_t attempts = 0;
    std::optional<NetworkWait> network_wait;
    std::optional<std::string> summary;
    std::optional<std::string> summary_model;
    std::optional<Time> summarized_at;
    bool summary_stale = false;
    std::optional<SummaryTrigger> summary_pending;

    bool operator==(const RecordingMeta&) const = default;
};

// Of the transcript's segments the header keeps each speaker once, in the
// order they first speak.
struct SegmentSpeaker {
    std::string speaker;

    bool operator==(const SegmentSpeaker&) const = default;
};

// The light read of `recording.json` for listings and look-ups: no transcript
// text, no options, no errors list.
struct RecordingHeader {
    std::uint32_t version = kRecordFormatVersion;
    std::string id;
    std::optional<std::string> title;
    std::optional<TitleSource> title_source;
    RecordingPhase status = RecordingPhase::Recording;
    Time started_at;
    std::optional<Time> ended_at;
    std::uint32_t sample_rate = kRecordSampleRate;
    std::vector<TrackMeta> tracks;
    std::vector<Speaker> speakers;
    std::vector<SegmentSpeaker> segments;
    std::optional<std::string> summary;
    bool summary_stale = false;
    std::optional<SummaryTrigger> summary_pending;
    std::optional<std::string> error;
    bool audio_deleted = false;

    bool operator==(const RecordingHeader&) const = default;
};

// What listings order and filter by, read from the head of `recording.json`.
struct RecordingKey {
    std::string id;
    std::optional<std::string> title;
    Time started_at;

    bool operator==(const RecordingKey&) const = default;
};

// The calendar date and clock time a Time shows in its own offset.
struct WallClock {
    int year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
WallClock wall_clock(const Time& t);

// A record as a new recording starts it: format 1, 16 kHz, "recording", no
// end, no transcript, and the title's source "user" for a non-blank title,
// else "default". The store adds the recording's options.
RecordingMeta started_recording_meta(std::string id, std::optional<std::string> title, Time started_at);

// Where the title came from: the stored source when there is one; records
// written before it existed count as "default" when the title is null or
// blank, else as "user".
TitleSource effective_title_source(const std::optional<TitleSource>& stored, const std::optional<std::string>& title);
inline TitleSource effective_title_source(const RecordingMeta& m) { return effective_title_source(m.title_source, m.title); }
inline TitleSource effective_title_source(const RecordingHeader& h) { return effective_title_source(h.title_source, h.title); }

}  // namespace parlox::recording
