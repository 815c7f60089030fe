#pragma once

// Tracks for processing tests: bursts of a tone between stretches of digital
// silence, which the energy speech detector finds exactly where they are.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/record.hpp"

namespace parlox::testing {

// `count` bursts of `burst_ms`, each after `gap_ms` of silence, then a last gap.
std::vector<std::int16_t> tone_bursts(std::size_t count, std::uint64_t burst_ms, std::uint64_t gap_ms);

// The samples as a 16 kHz mono WAV file at `path` (its folders made).
void write_track_file(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// A stopped recording titled "call" under `root`, waiting to be processed
// (or in `status`), with these samples as its mic and system tracks; it
// started and ended `ago` before now.
struct StoppedRecording {
    std::filesystem::path folder;
    std::string id;
};
StoppedRecording stopped_recording(const std::filesystem::path& root, const std::vector<std::int16_t>& mic,
                                   const std::vector<std::int16_t>& system,
                                   recording::RecordingPhase status = recording::RecordingPhase::Processing,
                                   std::chrono::hours ago = std::chrono::hours(0));

}  // namespace parlox::testing
