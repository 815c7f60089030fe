/*
 * Builds and parses WAV headers byte by byte and converts 16-bit samples to and from their
 * little-endian form. Writing goes through encode_wav, which sizes the buffer and has
 * put_wav_header fill in one fixed format. Reading takes two steps: read_wav_header walks the
 * chunks as far as the data chunk and returns where the samples lie, then read_wav_i16 or
 * wav_i16_data takes that header with the same bytes to reach them. The first step passes on the
 * declared data size unchecked, and the second compares it with the buffer.
 */
#include "audio/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace parlox::audio {

namespace {

constexpr std::size_t kHeaderSize = kWavHeaderSize;
constexpr std::uint16_t kFormatPcm = kWavFormatPcm;
constexpr std::uint16_t kFormatFloat = kWavFormatFloat;
constexpr std::uint16_t kFormatExtensible = kWavFormatExtensible;

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) { put_le32(p, v); }
std::uint16_t get_u16(const std::uint8_t* p) { return le_u16(p); }
std::uint32_t get_u32(const std::uint8_t* p) { return le_u32(p); }
bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

struct ParsedFmt {
    WavFormat format;
    FmtFields fields;
};

// The returned format has an extensible tag resolved to plain PCM or float, while the raw fields
// keep the tag as stored. Refusing 0 bits here is what lets read_wav_header divide by the sample
// width.
Result<ParsedFmt> parse_fmt(const std::uint8_t* p, std::uint32_t size) {
    if (size < 16) return fail("WAV fmt chunk is too short");
    const FmtFields fields = read_fmt_fields(ByteView(p, size));
    std::uint16_t tag = fields.format_tag;
    WavFormat f;
    f.channels = fields.channels;
    f.sample_rate = fields.sample_rate;
    f.bits_per_sample = fields.bits_per_sample;
    if (tag == kFormatExtensible) {
        // The sub-format GUID starts with the plain format tag.
        if (!fields.extended) return fail("WAV extensible fmt chunk is too short");
        tag = static_cast<std::uint16_t>(fields.subformat);
    }
    if (tag == kFormatPcm) {
        f.kind = SampleKind::Int;
    } else if (tag == kFormatFloat) {
        f.kind = SampleKind::Float;
    } else {
        return fail(fmt::format("unsupported WAV sample format 0x{:04x}", tag));
    }
    if (f.channels == 0) return fail("WAV fmt chunk declares no channels");
    if (f.bits_per_sample == 0) return fail("WAV fmt chunk declares 0 bits per sample");
    return ParsedFmt{f, fields};
}

}  // namespace

std::uint16_t le_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The first 16 bytes are read without a length check, so a caller must test the size first. Bytes
// 8 to 11, the byte rate, are skipped.
FmtFields read_fmt_fields(ByteView data) {
    static constexpr std::uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const std::uint8_t* p = data.data();
    FmtFields f;
    f.format_tag = le_u16(p);
    f.channels = le_u16(p + 2);
    f.sample_rate = le_u32(p + 4);
    f.block_align = le_u16(p + 12);
    f.bits_per_sample = le_u16(p + 14);
    // The sub-format GUID fills bytes 24 to 39, so 40 bytes is the least that holds it whole.
    if (data.size() >= 40) {
        f.extended = true;
        f.valid_bits = le_u16(p + 18);
        f.subformat = le_u32(p + 24);
        f.standard_guid_tail = std::memcmp(p + 28, kGuidTail, sizeof kGuidTail) == 0;
    }
    return f;
}

void put_wav_header(std::uint8_t* h, std::uint32_t data_size) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 bytes of header plus
    // the data. The sum is 32 bits wide and would wrap for a data_size near 4 GiB, which
    // encode_wav rules out beforehand.
    put_u32(h + 4, 36 + data_size);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, kFormatPcm);
    put_u16(h + 22, 1);
    put_u32(h + 24, 16000);
    // The byte rate follows from the fields around it: 16000 frames a second of 2 bytes each.
    put_u32(h + 28, 32000);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
}

Result<Bytes> encode_wav(std::span<const std::int16_t> samples) {
    // The RIFF size field must hold 36 + 2N.
    if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
        return std::unexpected(Error("failed to write WAV sample").with_cause("the WAV data would pass 4 GiB"));
    }
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    Bytes out(kHeaderSize + data_size);
    put_wav_header(out.data(), data_size);
    std::uint8_t* d = out.data() + kHeaderSize;
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may carry a null pointer, which memcpy must not be given even for 0 bytes.
        if (!samples.empty()) std::memcpy(d, samples.data(), data_size);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) put_u16(d + 2 * i, static_cast<std::uint16_t>(samples[i]));
    }
    return out;
}

// Returns at the first data chunk, so whatever follows it is not looked at.
Result<WavHeader> read_wav_header(ByteView bytes) {
    if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF")) return fail("not a WAV file: no RIFF header");
    if (!tag_is(bytes.data() + 8, "WAVE")) return fail("not a WAV file: the RIFF form is not WAVE");
    std::optional<ParsedFmt> format;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::uint32_t size = get_u32(chunk + 4);
        const std::size_t body = at + 8;
        if (tag_is(chunk, "data")) {
            if (!format) return fail("WAV data chunk comes before the fmt chunk");
            WavHeader h;
            h.format = format->format;
            h.block_align = format->fields.block_align;
            // Tests the stored tag, because the parsed format no longer shows that the header was
            // extensible.
            if (format->fields.format_tag == kFormatExtensible) h.valid_bits = format->fields.valid_bits;
            h.data_offset = body;
            h.data_size = size;
            // Rounds up to whole bytes: 24 bits take 3 and 12 bits take 2.
            const std::uint32_t sample_bytes = (h.format.bits_per_sample + 7u) / 8u;
            h.sample_count = size / sample_bytes;
            return h;
        }
        // The loop condition keeps body within the buffer, so the subtraction cannot wrap. A data
        // chunk has already returned above, which is how an overlong one still yields a header.
        if (size > bytes.size() - body) return fail("WAV chunk runs past the end of the file before the data");
        if (tag_is(chunk, "fmt ")) {
            auto f = parse_fmt(chunk + 8, size);
            if (!f) return std::unexpected(std::move(f.error()));
            format = *f;
        }
        // Chunks are padded to an even size.
        at = body + size + (size & 1u);
    }
    return fail("WAV file has no data chunk");
}

WavLengths wav_lengths_for(std::uint64_t data_header_at, std::uint64_t file_size, std::uint16_t block_align) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
    const std::uint64_t body = data_header_at + 8;
    const std::uint64_t after = file_size > body ? file_size - body : 0;
    // The RIFF size is the data header's offset plus the data size, so this is what the data may
    // take before that sum passes 32 bits.
    const std::uint64_t room = data_header_at < kMax32 ? kMax32 - data_header_at : 0;
    const std::uint64_t align = block_align == 0 ? 1 : block_align;
    WavLengths out;
    // A 1047-byte file with its data header at 36 has 1003 bytes after it; with 2-byte frames that
    // is 501 frames, a data size of 1002 and a RIFF size of 1038.
    out.frames = std::min(after, room) / align;
    out.data_size = static_cast<std::uint32_t>(out.frames * align);
    out.riff_size = static_cast<std::uint32_t>(data_header_at + out.data_size);
    return out;
}

Result<ByteView> wav_i16_data(ByteView bytes, const WavHeader& header) {
    // The 4 bytes before the samples are the data chunk's size field. With 8-bit samples, 100
    // bytes give a count of 100 and 200 does not match; an odd size such as 101 in a 16-bit file
    // fails too, as its count of 50 gives 100.
    if (header.data_offset < 4 || header.data_offset > bytes.size() ||
        get_u32(bytes.data() + header.data_offset - 4) != static_cast<std::uint32_t>(header.sample_count * 2u)) {
        return fail("WAV samples are not 2 bytes wide");
    }
    const std::uint64_t end = header.data_offset + std::uint64_t{header.sample_count} * 2;
    if (end > bytes.size()) return fail("WAV data chunk runs past the end of the file");
    return bytes.subspan(header.data_offset, static_cast<std::size_t>(end - header.data_offset));
}

Result<std::vector<std::int16_t>> read_wav_i16(ByteView bytes, const WavHeader& header) {
    if (header.format.bits_per_sample != 16 || header.format.kind != SampleKind::Int) {
        return fail("WAV samples are not 16-bit integers");
    }
    auto data = wav_i16_data(bytes, header);
    if (!data) return std::unexpected(std::move(data.error()));
    std::vector<std::int16_t> out(data->size() / 2);
    // Each sample is put together from its bytes, so the result does not depend on the host's byte
    // order or on alignment.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(get_u16(data->data() + 2 * i));
    return out;
}

std::string debug_format(const WavFormat& f) {
    return fmt::format("WavFormat {{ channels: {}, sample_rate: {}, bits_per_sample: {}, sample_format: {} }}", f.channels,
                       f.sample_rate, f.bits_per_sample, f.kind == SampleKind::Int ? "Int" : "Float");
}

}  // namespace parlox::audio
