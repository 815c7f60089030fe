#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/error.hpp"

namespace parlox::testing {

// The samples of a 16 kHz mono 16-bit WAV file as it is on disk now, read
// with the daemon's WAV reader; an error says why it does not read.
Result<std::vector<std::int16_t>> read_wav_file(const std::filesystem::path& path);

}  // namespace parlox::testing
