#pragma once

// The chunk cache of a recording's processing: each transcribed chunk is kept
// in `.cache/` under a name made from its pieces, with the fingerprint of the
// settings that produced it, so a run that stopped half-way resumes at the
// first chunk it did not finish. Blocking file work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "recording/record.hpp"
#include "recording/speech_plan.hpp"
#include "recording/store.hpp"
#include "transcription/backend.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::recording {

// What every chunk of one track is transcribed with.
struct ChunkContext {
    transcription::TranscribeOptions options;
    bool diarize = false;
    bool rms_vad = false;
    bool mic_track = false;
    std::filesystem::path cache_dir;
    std::string fingerprint;  // 16 lower-case hex digits
    bool cached = true;       // false: chunks are neither looked up nor kept
};

// 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);

ChunkContext chunk_context(const std::filesystem::path& folder, std::string_view backend_name,
                           const config::Config& config, std::string_view language, bool diarize, TrackChannel kind,
                           const EnvLookup& env = process_env_lookup());

// The fingerprint of the microphone transcribed from its echo-cancelled file.
std::string echo_cancelled_fingerprint(std::string_view fingerprint);

// `.cache/<mic|system>-<hash of the pieces>.json`.
std::filesystem::path chunk_cache_path(const ChunkContext& context, std::span<const ChunkPiece> pieces);

// The cached answer when the file reads and its fingerprint matches; none
// otherwise, silently.
std::optional<std::vector<transcription::Segment>> load_cached_chunk(const ChunkContext& context,
                                                                     std::span<const ChunkPiece> pieces);
Status save_cached_chunk(const ChunkContext& context, std::span<const ChunkPiece> pieces,
                         std::span<const transcription::Segment> segments);

// Deletes everything in the cache folder but the diarization turns, and the
// folder when nothing is left; problems are warnings. A `.cache` that is a
// symbolic link is left alone, and so is what it points to.
void clear_chunk_cache(const std::filesystem::path& cache_dir);

// "c3:1" for label "1" of the third chunk (index 2).
std::string chunk_speaker_label(std::size_t index, std::string_view label);

// Whether the segment only repeats the recogniser's prompt (then logged).
bool drop_prompt_echo(const transcription::Segment& segment, const std::optional<std::string>& prompt);

}  // namespace parlox::recording
