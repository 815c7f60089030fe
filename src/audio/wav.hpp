#pragma once

// The one WAV layout the daemon writes (16 kHz mono 16-bit PCM, a 44-byte
// header and nothing else), and the one reader of WAV files: RIFF/WAVE with
// PCM, IEEE float or WAVE_FORMAT_EXTENSIBLE formats. Written by hand: the
// writer's header is fixed byte for byte, and the reader must report a
// data chunk that claims more bytes than the file holds instead of refusing
// it outright.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace parlox::audio {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class SampleKind { Int, Float };

struct WavFormat {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 16000;
    std::uint16_t bits_per_sample = 16;
    SampleKind kind = SampleKind::Int;

    bool operator==(const WavFormat&) const = default;
};

// What dictation records and every upload and recovery file holds.
inline constexpr WavFormat kDictationFormat{};

// A parsed header. The data chunk's size is as declared: it may claim more
// bytes than the file holds (a truncated file), which the sample readers refuse.
struct WavHeader {
    WavFormat format;
    std::uint16_t block_align = 2;
    std::uint16_t valid_bits = 0;  // a WAVE_FORMAT_EXTENSIBLE header's, when it names them
    std::size_t data_offset = 0;   // first byte of sample data
    std::uint32_t data_size = 0;   // the data chunk's size field
    std::uint32_t sample_count = 0;  // samples of all channels: data_size / bytes per sample
};

// A fmt chunk's fields as stored, from its data (at least 16 bytes); the
// WAVE_FORMAT_EXTENSIBLE fields only when `extended` (40 bytes or more).
struct FmtFields {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    bool extended = false;
    std::uint16_t valid_bits = 0;
    std::uint32_t subformat = 0;    // the sub-format GUID's first 4 bytes
    bool standard_guid_tail = false;  // the rest is the common KSDATAFORMAT tail
};
inline constexpr std::uint16_t kWavFormatPcm = 1;
inline constexpr std::uint16_t kWavFormatFloat = 3;
inline constexpr std::uint16_t kWavFormatExtensible = 0xFFFE;
FmtFields read_fmt_fields(ByteView data);

std::uint16_t le_u16(const std::uint8_t* p);
std::uint32_t le_u32(const std::uint8_t* p);
void put_le32(std::uint8_t* p, std::uint32_t v);

inline constexpr std::size_t kWavHeaderSize = 44;
// The fixed 44-byte header of the daemon's layout for a data chunk of
// `data_size` bytes, written to `out`.
void put_wav_header(std::uint8_t* out, std::uint32_t data_size);

// Samples to a complete WAV file in memory: the fixed 44-byte header, then
// each sample as 2 little-endian bytes.
Result<Bytes> encode_wav(std::span<const std::int16_t> samples);

Result<WavHeader> read_wav_header(ByteView bytes);

// The lengths a header must declare for the bytes a file really holds, its
// data chunk's header at `data_header_at`: whole frames of `block_align`
// bytes (at least 1), no more than keeps the RIFF size within 32 bits.
struct WavLengths {
    std::uint64_t frames = 0;
    std::uint32_t data_size = 0;
    std::uint32_t riff_size = 0;
};
WavLengths wav_lengths_for(std::uint64_t data_header_at, std::uint64_t file_size, std::uint16_t block_align);

// The sample bytes of a 16-bit file: refused when the data size is not twice
// the sample count or when the data runs past the end of `bytes`.
Result<ByteView> wav_i16_data(ByteView bytes, const WavHeader& header);
// The samples of a 16-bit integer file, channels interleaved.
Result<std::vector<std::int16_t>> read_wav_i16(ByteView bytes, const WavHeader& header);

// "WavFormat { channels: 1, sample_rate: 16000, bits_per_sample: 16, sample_format: Int }"
std::string debug_format(const WavFormat& format);

}  // namespace parlox::audio
