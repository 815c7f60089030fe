/*
 * Turns WAV bytes into float samples, either while they arrive or from a complete body. For a
 * stream, scan_wav_header looks at the bytes received so far until it can name the format, the
 * declared data size and the data's offset; a WavStreamDecoder made from the first two then takes
 * the bytes from that offset on, in pieces of any length. A complete body goes through
 * decode_wav_bytes, which corrects an overstated data size with repair_open_wav_sizes before
 * parsing. Both ways choose the sample layout with sample_encoding and convert with decode_sample,
 * so equal samples come out equal.
 */
#include "audio/wav_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "util/utf8.hpp"

namespace parlox::audio {

namespace {

// As a chunk size, this marks a length the sender did not know when it wrote the header.
constexpr std::uint32_t kUnbounded = 0xFFFFFFFFu;
// The scan waits for the whole fmt chunk, so this cap bounds how much a declared size can make it
// wait for.
constexpr std::uint32_t kMaxFmtChunk = 1024;
// A larger declared size is taken as unknown by known_data_size, and the stream is then decoded
// for as long as bytes come.
constexpr std::uint64_t kMaxKnownDataSize = 0x3FFFFFFF;

bool chunk_tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Whether the first bytes of `bytes`, up to `tag`'s length, match it.
bool prefix_matches(ByteView bytes, std::size_t from, std::string_view tag) {
    // With nothing to compare yet, n is 0 and the match holds, so a short buffer is refused only
    // once a byte differs: "RI" passes for "RIFF", "RX" does not.
    const std::size_t n = std::min(bytes.size() > from ? bytes.size() - from : 0, tag.size());
    return std::memcmp(bytes.data() + from, tag.data(), n) == 0;
}

std::int32_t sign_extend_24(const std::uint8_t* p) {
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    // Moving bit 23 up to the sign bit and shifting back copies the sign down: FF FF FF becomes
    // 0xFFFFFF00, which is -256, and then -1.
    return static_cast<std::int32_t>(u << 8) >> 8;
}

HeaderScan not_playable(std::string reason) { return HeaderNotPlayable{std::move(reason)}; }

// The fmt chunk's data (the whole chunk has arrived) as a stream format, or
// the reason it cannot be streamed.
std::variant<StreamFormat, std::string> stream_format_of(ByteView data) {
    if (data.size() < 16) return fmt::format("fmt chunk too short ({} bytes)", data.size());
    const FmtFields f = read_fmt_fields(data);
    std::uint16_t tag = f.format_tag;
    std::uint16_t bits = f.bits_per_sample;
    if (tag == kWavFormatExtensible) {
        if (!f.extended) return std::string("WAVE_FORMAT_EXTENSIBLE fmt chunk too short");
        if (!f.standard_guid_tail) return std::string("unknown WAVE_FORMAT_EXTENSIBLE subformat");
        // The format tag is 16 bits wide, so a sub-format with anything in its upper half would be
        // cut to a different tag below.
        if ((f.subformat >> 16) != 0) return fmt::format("unknown subformat {:#x}", f.subformat);
        tag = static_cast<std::uint16_t>(f.subformat);
        // An extensible header may name fewer valid bits than its container has. Stereo with a
        // block align of 8 and 24 valid bits gives 4 bytes and 24 bits per sample, which
        // sample_encoding maps to I24In32.
        if (f.valid_bits != 0) bits = f.valid_bits;
    }
    if (f.channels == 0) return std::string("zero channels");
    if (f.sample_rate == 0) return std::string("zero sample rate");
    // The sample width is derived by dividing the block align by the channels, so the division
    // must be exact and not give 0.
    if (f.block_align == 0 || f.block_align % f.channels != 0) {
        return fmt::format("block align {} does not fit {} channels", f.block_align, f.channels);
    }
    const auto bytes_per_sample = static_cast<std::uint16_t>(f.block_align / f.channels);
    const auto encoding = sample_encoding(tag, bytes_per_sample, bits);
    if (!encoding) {
        return fmt::format("unsupported format tag {:#x} with {}-byte / {}-bit samples", tag, bytes_per_sample, bits);
    }
    StreamFormat s;
    s.sample_rate = f.sample_rate;
    s.channels = f.channels;
    s.bits = bits;
    s.bytes_per_sample = bytes_per_sample;
    s.encoding = *encoding;
    // Full scale for integers is 2^(bits - 1), so 16 bits give 32768; float samples already have a
    // full scale of 1.
    s.scale = *encoding == SampleEncoding::F32 ? 1.0f : std::ldexp(1.0f, bits - 1);
    return s;
}

}  // namespace

// Only the exact pairs of width and bits listed here are accepted. Both decoding paths rely on a
// result to mean that decode_sample can handle the layout and that the width is 1 to 4 bytes.
std::optional<SampleEncoding> sample_encoding(std::uint16_t format_tag, std::uint16_t bytes_per_sample,
                                              std::uint16_t bits) {
    if (format_tag == kWavFormatFloat) {
        if (bytes_per_sample == 4 && bits == 32) return SampleEncoding::F32;
        return std::nullopt;
    }
    if (format_tag != kWavFormatPcm) return std::nullopt;
    if (bytes_per_sample == 1 && bits == 8) return SampleEncoding::U8;
    if (bytes_per_sample == 2 && bits == 16) return SampleEncoding::I16;
    if (bytes_per_sample == 3 && bits == 24) return SampleEncoding::I24;
    if (bytes_per_sample == 4 && bits == 24) return SampleEncoding::I24In32;
    if (bytes_per_sample == 4 && bits == 32) return SampleEncoding::I32;
    return std::nullopt;
}

// The caller must provide as many readable bytes at p as the encoding takes; nothing is checked
// here.
float decode_sample(SampleEncoding encoding, const std::uint8_t* p) {
    switch (encoding) {
        case SampleEncoding::U8:
            // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255
            // becomes 0.9921875.
            return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
        case SampleEncoding::I16:
            return static_cast<float>(static_cast<std::int16_t>(le_u16(p))) / 32768.0f;
        case SampleEncoding::I24:
        case SampleEncoding::I24In32:
            return static_cast<float>(sign_extend_24(p)) / 8388608.0f;
        case SampleEncoding::I32:
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le_u32(p))) / 2147483648.0);
        case SampleEncoding::F32: {
            const float v = std::bit_cast<float>(le_u32(p));
            // A NaN or an infinity becomes silence, so it cannot spread through later arithmetic
            // on the samples.
            return std::isfinite(v) ? v : 0.0f;
        }
    }
    return 0.0f;
}

std::optional<std::uint64_t> known_data_size(std::uint32_t declared) {
    // A declared 0 counts as unknown as well, so such a header does not end the stream before its
    // first sample.
    if (declared >= 1 && declared <= kMaxKnownDataSize) return declared;
    return std::nullopt;
}

// Keeps nothing between calls: each one starts again at the first byte, so the caller passes
// everything received so far, not just the new part.
HeaderScan scan_wav_header(ByteView bytes) {
    if (!prefix_matches(bytes, 0, "RIFF")) return not_playable("not a RIFF/WAVE stream");
    // Nine bytes are the least that include one byte of the form name at offset 8. The 20 asked
    // for below cover the first chunk's header as well.
    if (bytes.size() < 9) return HeaderNeedsMore{};
    if (!prefix_matches(bytes, 8, "WAVE")) return not_playable("not a RIFF/WAVE stream");
    if (bytes.size() < 20) return HeaderNeedsMore{};
    std::optional<StreamFormat> format;
    std::uint64_t at = 12;
    for (;;) {
        // A skipped chunk may end beyond the bytes at hand, and then more are asked for as well. A
        // stream that ends without a data chunk therefore never gets a refusal here; the caller
        // has to notice the end itself.
        if (at + 8 > bytes.size()) return HeaderNeedsMore{};
        const std::uint8_t* chunk = bytes.data() + at;
        const std::uint32_t size = le_u32(chunk + 4);
        const std::uint64_t body = at + 8;
        if (chunk_tag_is(chunk, "data")) {
            if (!format) return not_playable("data chunk before fmt chunk");
            return HeaderFound{*format, size, static_cast<std::size_t>(body)};
        }
        // A chunk without a length cannot be skipped. The data chunk was handled above, where this
        // size is allowed.
        if (size == kUnbounded) {
            const auto id = utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(chunk), 4));
            return not_playable(fmt::format("unbounded {} chunk before data", id));
        }
        if (chunk_tag_is(chunk, "fmt ")) {
            if (size > kMaxFmtChunk) return not_playable(fmt::format("oversized fmt chunk ({} bytes)", size));
            if (body + size > bytes.size()) return HeaderNeedsMore{};
            auto parsed = stream_format_of(bytes.subspan(static_cast<std::size_t>(body), size));
            if (auto* reason = std::get_if<std::string>(&parsed)) return not_playable(std::move(*reason));
            format = std::get<StreamFormat>(parsed);
        }
        // Chunks are padded to an even size, and the 64-bit offset cannot wrap on a large declared
        // one.
        at = body + size + (size & 1u);
    }
}

WavStreamDecoder::WavStreamDecoder(StreamFormat format, std::uint32_t data_size) : format_(format) {
    const auto known = known_data_size(data_size);
    size_known_ = known.has_value();
    remaining_ = known.value_or(0);
    partial_.reserve(format_.frame_bytes());
}

void WavStreamDecoder::decode_frame(const std::uint8_t* p, std::vector<float>& out) const {
    for (std::uint16_t c = 0; c < format_.channels; ++c) {
        out.push_back(decode_sample(format_.encoding, p));
        p += format_.bytes_per_sample;
    }
}

// Appends the whole frames to out and keeps the rest for the next call. With 4-byte frames, a
// first piece of 6 bytes gives one frame and keeps 2; a second of 5 completes a frame with its
// first 2 bytes and keeps 3.
void WavStreamDecoder::feed(ByteView bytes, std::vector<float>& out) {
    if (size_known_) {
        // Bytes past the declared data size are dropped, so chunks that follow the data are not
        // decoded as sound.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bytes = bytes.first(take);
        remaining_ -= take;
    }
    const std::size_t frame = format_.frame_bytes();
    // Guards the division below against a format without a frame size.
    if (frame == 0) return;
    if (!partial_.empty()) {
        const std::size_t need = frame - partial_.size();
        const std::size_t n = std::min(need, bytes.size());
        partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        // The piece was too short to finish the frame and is already stored whole in partial_.
        if (partial_.size() < frame) return;
        decode_frame(partial_.data(), out);
        partial_.clear();
    }
    const std::size_t whole = bytes.size() / frame;
    out.reserve(out.size() + whole * format_.channels);
    for (std::size_t i = 0; i < whole; ++i) decode_frame(bytes.data() + i * frame, out);
    partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole * frame), bytes.end());
}

// None means the body is to be used as it is: the sizes already fit, or no data chunk could be
// reached.
std::optional<Bytes> repair_open_wav_sizes(ByteView body) {
    if (body.size() < 44 || !chunk_tag_is(body.data(), "RIFF") || !chunk_tag_is(body.data() + 8, "WAVE")) return std::nullopt;
    std::uint16_t block_align = 0;
    std::uint64_t at = 12;
    while (at + 8 <= body.size()) {
        const std::uint8_t* chunk = body.data() + at;
        const std::uint32_t size = le_u32(chunk + 4);
        // The block align lies 12 bytes into the chunk's data, so at offset 20 from its tag. If no
        // fmt chunk was seen it stays 0, which wav_lengths_for treats as 1.
        if (chunk_tag_is(chunk, "fmt ") && at + 24 <= body.size()) block_align = le_u16(chunk + 20);
        if (chunk_tag_is(chunk, "data")) {
            const std::uint64_t after = body.size() - (at + 8);
            // Only a size that is unbounded or claims more than the body holds is replaced; a
            // smaller one may be followed by other chunks.
            if (size != kUnbounded && size <= after) return std::nullopt;
            const WavLengths lengths = wav_lengths_for(at, body.size(), block_align);
            Bytes copy(body.begin(), body.end());
            put_le32(copy.data() + at + 4, lengths.data_size);
            put_le32(copy.data() + 4, lengths.riff_size);
            return copy;
        }
        if (size == kUnbounded) return std::nullopt;
        at += 8 + std::uint64_t{size} + (size & 1u);
    }
    return std::nullopt;
}

Result<DecodedClip> decode_wav_bytes(ByteView body) {
    const auto repaired = repair_open_wav_sizes(body);
    // The view points into the repaired copy when there is one, so that copy must live until the
    // samples are decoded.
    const ByteView bytes = repaired ? ByteView(*repaired) : body;
    auto header = read_wav_header(bytes);
    if (!header) return std::unexpected(Error("failed to read WAV header").with_cause(std::move(header.error())));
    const WavFormat& f = header->format;
    const bool is_float = f.kind == SampleKind::Float;
    const auto decode_failure = [&](std::string why) {
        return std::unexpected(
            Error(is_float ? "failed to decode float WAV samples" : "failed to decode integer WAV samples")
                .with_cause(std::move(why)));
    };
    if (f.channels == 0) return fail("WAV reports zero channels");
    // The block align gives the real container width when it divides evenly; otherwise the bits
    // are rounded up to whole bytes.
    const std::uint16_t bytes_per_sample = header->block_align != 0 && header->block_align % f.channels == 0
                                               ? static_cast<std::uint16_t>(header->block_align / f.channels)
                                               : static_cast<std::uint16_t>((f.bits_per_sample + 7) / 8);
    const std::uint16_t bits = header->valid_bits != 0 ? header->valid_bits : f.bits_per_sample;
    const auto encoding = sample_encoding(is_float ? kWavFormatFloat : kWavFormatPcm, bytes_per_sample, bits);
    if (!encoding) return decode_failure(fmt::format("{}-byte / {}-bit samples are not supported", bytes_per_sample, bits));
    const std::uint64_t end = std::uint64_t{header->data_offset} + header->data_size;
    if (end > bytes.size()) return decode_failure("the data chunk runs past the end of the file");
    // An accepted encoding has a width of at least 1, so neither this nor the division below can
    // divide by zero.
    if (header->data_size % bytes_per_sample != 0) return decode_failure("the data chunk ends inside a sample");
    DecodedClip clip;
    clip.sample_rate = f.sample_rate;
    clip.channels = f.channels;
    const std::size_t n = header->data_size / bytes_per_sample;
    clip.samples.reserve(n);
    const std::uint8_t* p = bytes.data() + header->data_offset;
    // Channels stay interleaved as in the file, and n counts the samples of all channels together.
    for (std::size_t i = 0; i < n; ++i) clip.samples.push_back(decode_sample(*encoding, p + i * bytes_per_sample));
    return clip;
}

}  // namespace parlox::audio
