/*
 * Reads WAV files back into samples, finds where a track is loud, and makes samples that show
 * their own position.
 */
#include "support/wav_file.hpp"

#include <cmath>
#include <numeric>

#include "audio/wav.hpp"
#include "util/file_bytes.hpp"

namespace parlox::testing {

Result<std::vector<std::int16_t>> read_wav_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path, ReadLimit{std::uint64_t{1} << 32, LinkRule::Follow});
    if (!bytes) return fail("cannot read " + path.string() + ": " + bytes.error().reason);
    const audio::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto header = audio::read_wav_header(view);
    if (!header) return std::unexpected(std::move(header.error()));
    // Another format is an error whose text is the format found; nothing is converted.
    if (header->format != audio::kDictationFormat) return fail(audio::debug_format(header->format));
    return audio::read_wav_i16(view, *header);
}

std::optional<LoudSpan> loud_span(const std::vector<std::int16_t>& s) {
    constexpr std::size_t kBlock = 1600;
    const auto seconds = [](std::size_t samples) { return static_cast<double>(samples) / 16000.0; };
    std::optional<LoudSpan> span;
    // Whole blocks only: 4000 samples give blocks at 0 and 1600, and the last 800 are not
    // measured.
    for (std::size_t at = 0; at + kBlock <= s.size(); at += kBlock) {
        double sum = 0;
        for (std::size_t i = at; i < at + kBlock; ++i) sum += double(s[i]) * s[i];
        if (std::sqrt(sum / kBlock) < 300) continue;
        // `from` is set once while `to` moves on with each loud block, so quiet stretches between
        // bursts lie inside the span.
        if (!span) span = LoudSpan{seconds(at), 0};
        span->to = seconds(at + kBlock);
    }
    return span;
}

std::vector<std::int16_t> sample_ramp(std::size_t n, std::int16_t from) {
    std::vector<std::int16_t> s(n);
    std::iota(s.begin(), s.end(), from);
    return s;
}

}  // namespace parlox::testing
