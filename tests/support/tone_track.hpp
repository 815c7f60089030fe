#pragma once

// Tracks for processing tests: bursts of a tone between stretches of digital
// silence, which the energy speech detector finds exactly where they are.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace parlox::testing {

// `count` bursts of `burst_ms`, each after `gap_ms` of silence, then a last gap.
std::vector<std::int16_t> tone_bursts(std::size_t count, std::uint64_t burst_ms, std::uint64_t gap_ms);

// The samples as a 16 kHz mono WAV file at `path` (its folders made).
void write_track_file(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

}  // namespace parlox::testing
