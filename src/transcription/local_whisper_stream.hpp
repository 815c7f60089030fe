#pragma once

// The window grid of the local whisper stream's `window` segmentation:
// windows end every 2 s from 4 s on and reach back at most 4 s (the first)
// or 8 s, so the text arrives while the user still speaks.

#include <cstdint>
#include <optional>

#include "transcription/phrase_split.hpp"

namespace parlox::transcription {

inline constexpr std::uint64_t kFirstWindowEnd = 64'000;
inline constexpr std::uint64_t kWindowStep = 32'000;
inline constexpr std::uint64_t kLongestWindow = 128'000;
// A tail shorter than this is decoded with the 2 s before it.
inline constexpr std::uint64_t kShortestTail = 16'000;

// The window that ends at `next_end` once `buffered` (at least next_end)
// samples arrived; `prev_end` 0 means none was taken yet.
SampleRange stream_window(std::uint64_t next_end, std::uint64_t buffered, std::uint64_t prev_end);
// The window after the audio ended; none when nothing came after prev_end.
std::optional<SampleRange> final_stream_window(std::uint64_t buffered, std::uint64_t prev_end);

}  // namespace parlox::transcription
