#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "util/error.hpp"

namespace parlox::testing {

// The samples of a 16 kHz mono 16-bit WAV file as it is on disk now, read
// with the daemon's WAV reader; an error says why it does not read.
Result<std::vector<std::int16_t>> read_wav_file(const std::filesystem::path& path);

// From the first to the end of the last tenth of a second that is clearly
// loud (RMS 300 and more), in seconds from the track's start; none when
// nothing is.
struct LoudSpan {
    double from = 0;
    double to = 0;
};
std::optional<LoudSpan> loud_span(const std::vector<std::int16_t>& samples);

// n samples counting up from `from`: each one tells where it came from.
std::vector<std::int16_t> sample_ramp(std::size_t n, std::int16_t from);

}  // namespace parlox::testing
