#pragma once

// The diarization sidecar: a local HTTP service that takes one track's
// speech as a WAV upload and answers speaker turns. One exchange, the reading
// of its answer, the turns cache in `.cache`, and the whole step for a track
// (cache, request under the retry loop, cache again).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/cache_records.hpp"
#include "recording/record.hpp"
#include "recording/speech_plan.hpp"
#include "runtime/task.hpp"
#include "transcription/retry.hpp"
#include "util/error.hpp"

namespace parlox::net {
class HttpClient;
}

namespace parlox::recording {

// Where a track's turns are cached and what they must match.
struct TurnsCache {
    std::filesystem::path file;  // <cache>/diarization-<track>.json
    std::string fingerprint;     // 16 lower-case hex digits
};

TurnsCache diarization_fingerprint(const std::filesystem::path& cache_dir, TrackChannel track, std::string_view url,
                                   std::uint32_t num_speakers, std::span<const std::uint8_t> wav);
// None, silently, for a missing, unreadable, unparsable or stale file.
std::optional<std::vector<Turn>> load_cached_turns(const TurnsCache& cache);
Status save_cached_turns(const TurnsCache& cache, std::span<const Turn> turns);

// The recording's `num_speakers` (0 when unset); the microphone gets 0 when
// the recording also has a system track.
std::uint32_t num_speakers_for_track(const RecordingMeta& meta, TrackChannel track);

// Seconds of speech in a 16 kHz mono 16-bit WAV of `wav_bytes` bytes.
double wav_speech_seconds(std::size_t wav_bytes);
// The request's limit in seconds: 600, or twice the speech when longer.
double sidecar_timeout(double speech_seconds);

// The answer's turns converted, or the error of the first bad one.
Result<std::vector<Turn>> turns_from_reply(std::span<const RawTurn> turns);
// A successful answer's body as turns sorted by start, then end.
Result<std::vector<Turn>> parse_turns_reply(std::string_view body);

// One exchange: the multipart POST of `wav` (and the hint when not 0) to
// `url` under `limit_secs`. A status other than 500 is an HTTP status error
// the retry loop may try again; 500 is final.
runtime::Task<Result<std::vector<Turn>>> request_turns(net::HttpClient& client, std::string url,
                                                       std::span<const std::uint8_t> wav, std::uint32_t num_speakers,
                                                       double limit_secs);

// The turns of one track's speech, from the cache or from the sidecar through
// the retry loop, and cached when they came from it. Times are those of the
// uploaded audio.
struct SidecarTrack {
    std::string id;  // the recording's, for the log
    std::filesystem::path cache_dir;
    std::string url;
    std::uint32_t num_speakers = 0;
    TrackChannel track = TrackChannel::System;
};
runtime::Task<Result<std::vector<Turn>>> diarize_track(const SidecarTrack& track, std::span<const std::uint8_t> wav,
                                                       net::HttpClient& client, transcription::Sleeper sleep,
                                                       transcription::RetryPolicy retry);

// Turns of the uploaded chunk on the track's time line: each cut to the
// pieces it covers, the silence between pieces giving nothing.
std::vector<Turn> carry_turns(std::span<const Turn> turns, std::span<const ChunkPiece> pieces);

}  // namespace parlox::recording
