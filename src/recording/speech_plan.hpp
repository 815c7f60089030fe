#pragma once

// Where a track's speech is and how it goes to the back end: speech flags per
// 100-ms block become padded speech regions, regions are packed into chunks
// no longer than a request may be (with a second of silence between pieces),
// and the times of an answer are carried from the chunk back to the track.
// Pure functions: no files, clocks or settings.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transcription/segment.hpp"

namespace parlox::recording {

inline constexpr std::uint64_t kTrackRate = 16000;
inline constexpr std::uint64_t kBlockSamples = 1600;       // 100 ms
inline constexpr std::uint64_t kPieceGapSamples = 16000;  // silence between two pieces of a chunk

// A stretch of the track to transcribe, in samples.
struct SpeechRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const SpeechRegion&) const = default;
};

// A piece of a chunk: where it starts in the chunk's audio, its first sample
// in the track and its length.
struct ChunkPiece {
    std::uint64_t offset = 0;
    std::uint64_t start = 0;
    std::uint64_t len = 0;

    bool operator==(const ChunkPiece&) const = default;
};
using Chunk = std::vector<ChunkPiece>;

// The last piece's end in the chunk; 0 for none.
std::uint64_t chunk_length(std::span<const ChunkPiece> pieces);

// Runs of speech flags (1 = speech) padded by 300 ms, joined when less than a
// second apart, and kept when they hold at least 300 ms of speech.
std::vector<SpeechRegion> detect_speech(std::span<const std::uint8_t> flags, std::uint64_t samples);

// Regions packed into chunks of at most `max_secs` of audio each (none: one
// chunk); a region longer than that is cut at its pauses first. `levels` and
// `flags` are per block of the whole track.
std::vector<Chunk> plan_chunks(std::span<const SpeechRegion> regions, std::span<const double> levels,
                               std::span<const std::uint8_t> flags, std::optional<std::uint32_t> max_secs);

// Pieces (start, end) of a stretch longer than `max_secs`, relative to its
// first sample, each ending in the longest pause of its last minute (or half
// piece), else at its quietest block.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_long_audio(std::span<const double> levels,
                                                                      std::span<const std::uint8_t> flags,
                                                                      std::uint64_t length, std::uint32_t rate,
                                                                      std::uint32_t max_secs);

// One segment of a chunk's answer on the track's time line: none when it lies
// in no piece, several when its words fall into different pieces.
std::vector<transcription::Segment> speech_windows(std::span<const ChunkPiece> pieces,
                                                   const transcription::Segment& segment);

// One byte (1 or 0) per bit from `first` up to `end`, least significant bit
// of each byte first.
std::vector<std::uint8_t> unpack_marks(std::span<const std::uint8_t> mask, std::uint64_t first, std::uint64_t end);

}  // namespace parlox::recording
