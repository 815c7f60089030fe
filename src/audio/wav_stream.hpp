#pragma once

// Reading the RIFF/WAVE answer of a speech service: incrementally while it
// arrives (the header rescanned on every chunk, then the data chunk decoded
// chunk by chunk), or whole, for an answer that cannot be read incrementally.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/wav.hpp"
#include "util/error.hpp"

namespace parlox::audio {

enum class SampleEncoding { U8, I16, I24, I24In32, I32, F32 };

// From the format tag, the bytes per sample and the (valid) bits; none for a
// combination playback does not decode.
std::optional<SampleEncoding> sample_encoding(std::uint16_t format_tag, std::uint16_t bytes_per_sample,
                                              std::uint16_t bits);
// One sample of `encoding` at `p` as a float; non-finite floats give 0, so a
// level computed from it stays within 0 and 1.
float decode_sample(SampleEncoding encoding, const std::uint8_t* p);

// The parsed fmt chunk of a streamed answer.
struct StreamFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;  // the valid bits when an extensible header names them
    std::uint16_t bytes_per_sample = 0;
    SampleEncoding encoding = SampleEncoding::I16;
    float scale = 1.0f;  // 2^(bits - 1) for integers, 1 for floats

    bool is_float() const { return encoding == SampleEncoding::F32; }
    std::size_t frame_bytes() const { return std::size_t{channels} * bytes_per_sample; }
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// A data chunk's size counts as known from 1 to 0x3FFFFFFF bytes; 0,
// 0xFFFFFFFF and anything larger are what open-length headers write.
std::optional<std::uint64_t> known_data_size(std::uint32_t declared);

struct HeaderNeedsMore {
    friend bool operator==(const HeaderNeedsMore&, const HeaderNeedsMore&) = default;
};
struct HeaderFound {
    StreamFormat format;
    std::uint32_t data_size = 0;    // as declared
    std::size_t data_offset = 0;    // where the audio starts, arrived or not
    friend bool operator==(const HeaderFound&, const HeaderFound&) = default;
};
struct HeaderNotPlayable {
    std::string reason;
    friend bool operator==(const HeaderNotPlayable&, const HeaderNotPlayable&) = default;
};
using HeaderScan = std::variant<HeaderNeedsMore, HeaderFound, HeaderNotPlayable>;

// Keeps no state: call it again from the start with every byte received so
// far whenever more have arrived.
HeaderScan scan_wav_header(ByteView bytes);

// The data chunk of a streamed answer, decoded as it arrives.
class WavStreamDecoder {
public:
    WavStreamDecoder(StreamFormat format, std::uint32_t data_size);

    // Appends the samples of every whole frame to `out`; the bytes of an
    // incomplete frame wait for the next call, bytes past a known data size
    // are ignored.
    void feed(ByteView bytes, std::vector<float>& out);

    const StreamFormat& format() const { return format_; }
    bool size_known() const { return size_known_; }
    std::uint64_t remaining() const { return remaining_; }
    std::size_t partial_bytes() const { return partial_.size(); }

private:
    void decode_frame(const std::uint8_t* p, std::vector<float>& out) const;

    StreamFormat format_;
    bool size_known_ = false;
    std::uint64_t remaining_ = 0;
    Bytes partial_;
};

struct DecodedClip {
    std::vector<float> samples;  // interleaved
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Copies `body` with an open or overlong data size written as the whole
// frames that follow (and the RIFF size to match); none when it needs no repair.
std::optional<Bytes> repair_open_wav_sizes(ByteView body);

// The whole body, its open lengths repaired, through the WAV reader.
Result<DecodedClip> decode_wav_bytes(ByteView body);

}  // namespace parlox::audio
