#include "support/tone_track.hpp"

#include <cmath>
#include <stdexcept>

#include "audio/wav.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

std::vector<std::int16_t> tone_bursts(std::size_t count, std::uint64_t burst_ms, std::uint64_t gap_ms) {
    std::vector<std::int16_t> out;
    for (std::size_t b = 0; b < count; ++b) {
        out.insert(out.end(), gap_ms * 16, 0);
        for (std::uint64_t i = 0; i < burst_ms * 16; ++i) {
            out.push_back(static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0)));
        }
    }
    out.insert(out.end(), gap_ms * 16, 0);
    return out;
}

void write_track_file(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    auto wav = audio::encode_wav(samples);
    if (!wav) throw std::runtime_error(wav.error().full_text());
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string(wav->begin(), wav->end()));
}

}  // namespace parlox::testing
