#include "support/wav_file.hpp"

#include "audio/wav.hpp"
#include "util/file_bytes.hpp"

namespace parlox::testing {

Result<std::vector<std::int16_t>> read_wav_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail("cannot read " + path.string() + ": " + bytes.error().message());
    const audio::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto header = audio::read_wav_header(view);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->format != audio::kDictationFormat) return fail(audio::debug_format(header->format));
    return audio::read_wav_i16(view, *header);
}

}  // namespace parlox::testing
