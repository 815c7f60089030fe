/*
 * Builds WAV bodies in memory, some well formed and some not, and checks what the header scan, the
 * streaming decoder and the whole-body decoder make of them. The helpers lay down chunks whose
 * size fields can differ from the bytes that follow. scan_wav_header answers with a variant:
 * found, needs more, or not playable with a reason. A found header's format and data size are what
 * a WavStreamDecoder is built from, and each feed then appends normalised floats to the caller's
 * vector. decode_wav_bytes takes a complete body instead and words its refusals differently, so
 * the two paths have separate tables of expected errors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "audio/wav_fixture.hpp"
#include "audio/wav_stream.hpp"

using namespace parlox;
using namespace parlox::audio;
using namespace parlox::audio::testing;

namespace {

// A RIFF/WAVE body built chunk by chunk.
struct Riff {
    // The chained calls return a reference to the same object, so a test that starts from a
    // temporary Riff has to copy this member out within the same expression.
    Bytes bytes;
    Riff() {
        put_tag(bytes, "RIFF");
        // The RIFF size stays open in every body built here, so a result that depends on sizes is
        // decided by the chunks' own size fields.
        put_u32(bytes, 0xFFFFFFFFu);
        put_tag(bytes, "WAVE");
    }
    // Appends one chunk, and with a declared size writes that number whatever the body holds. An
    // unbounded LIST, for example, has 0xFFFFFFFF in its size field and no bytes behind it.
    Riff& chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> declared = std::nullopt) {
        put_tag(bytes, id);
        put_u32(bytes, declared.value_or(static_cast<std::uint32_t>(body.size())));
        bytes.insert(bytes.end(), body.begin(), body.end());
        // RIFF chunks start at even offsets, so an odd body gets a pad byte that its size does not
        // count: three bytes of LIST take 8 + 3 + 1 = 12. A declared size turns the padding off,
        // leaving exactly the bytes the test gave.
        if (body.size() % 2 == 1 && !declared) bytes.push_back(0);
        return *this;
    }
    // Unlike chunk(), this does not pad an odd length. The samples are therefore the last bytes of
    // the body, and a test can work out the data offset as the total size minus the sample bytes.
    Riff& data(const Bytes& samples, std::optional<std::uint32_t> declared = std::nullopt) {
        put_tag(bytes, "data");
        put_u32(bytes, declared.value_or(static_cast<std::uint32_t>(samples.size())));
        bytes.insert(bytes.end(), samples.begin(), samples.end());
        return *this;
    }
};

// The plain 16-byte fmt body. Block align and bits are independent arguments and are not checked
// against each other, which lets a test describe 24-bit samples in 4 bytes or a block align that
// does not fit the channels.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t block_align,
               std::uint16_t bits) {
    Bytes b;
    put_u16(b, tag);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, rate * block_align);
    put_u16(b, block_align);
    put_u16(b, bits);
    return b;
}

// The 40-byte extensible form: the 16 plain bytes, a 2-byte extension size, then the 22 bytes it
// announces (2 for the valid bits, 4 for the channel mask, 16 for the GUID). The GUID's first four
// bytes carry the subformat, which takes the place of the format tag.
Bytes extensible_body(std::uint16_t channels, std::uint16_t block_align, std::uint16_t container_bits,
                      std::uint16_t valid_bits, std::uint32_t subformat, bool standard_tail = true) {
    Bytes b = fmt_body(0xFFFE, channels, 48000, block_align, container_bits);
    put_u16(b, 22);
    put_u16(b, valid_bits);
    put_u32(b, 0);  // channel mask
    put_u32(b, subformat);
    const Bytes tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail.begin(), tail.end());
    // One changed byte at the end is enough to make the GUID a foreign one, even though its
    // subformat number is still a known one.
    if (!standard_tail) b.back() = 0x72;
    return b;
}

// What a speech back end puts before raw 16-bit PCM: every length open.
Bytes open_length_header(std::uint32_t rate = 24000) {
    // 12 bytes of RIFF start, 24 of fmt chunk and 8 of data chunk header give the usual 44, with
    // no samples after them.
    return Riff().chunk("fmt ", fmt_body(1, 1, rate, 2, 16)).data({}, 0xFFFFFFFFu).bytes;
}

// Turns any scan result into text. The two bracketed strings stand for results without a reason,
// so a failed comparison shows which result came instead.
std::string reason_of(const HeaderScan& s) {
    if (auto* r = std::get_if<HeaderNotPlayable>(&s)) return r->reason;
    if (std::holds_alternative<HeaderNeedsMore>(s)) return "<needs more>";
    return "<found>";
}

// The scale is the divisor that brings a sample into -1 to 1: 2 to the power of bits - 1 for
// integers, so 128 for 8 bits and 8388608 for 24, and 1 for floats. The 24-bit scale is the same
// in 3 and in 4 bytes, because only the valid bits count. The extensible float gives 0 valid bits
// and is still expected to report the container's 32.
TEST(ScanWavHeader, FoundFormatsAndTheirEncodings) {
    struct Case {
        const char* name;
        Bytes fmt;
        SampleEncoding encoding;
        std::uint16_t bits;
        std::uint16_t bytes_per_sample;
        float scale;
    };
    const std::vector<Case> cases = {
        {"u8", fmt_body(1, 1, 8000, 1, 8), SampleEncoding::U8, 8, 1, 128.0f},
        {"i16 stereo", fmt_body(1, 2, 44100, 4, 16), SampleEncoding::I16, 16, 2, 32768.0f},
        {"i24", fmt_body(1, 1, 48000, 3, 24), SampleEncoding::I24, 24, 3, 8388608.0f},
        {"i24 in 32", fmt_body(1, 1, 48000, 4, 24), SampleEncoding::I24In32, 24, 4, 8388608.0f},
        {"i32", fmt_body(1, 1, 48000, 4, 32), SampleEncoding::I32, 32, 4, 2147483648.0f},
        {"f32", fmt_body(3, 1, 48000, 4, 32), SampleEncoding::F32, 32, 4, 1.0f},
        {"extensible 24 valid bits in 4 bytes", extensible_body(2, 8, 32, 24, 1), SampleEncoding::I24In32, 24, 4,
         8388608.0f},
        {"extensible float", extensible_body(1, 4, 32, 0, 3), SampleEncoding::F32, 32, 4, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight sample bytes end the body, so the data offset is the size minus 8: 44 for a plain
        // fmt chunk (52 - 8) and 68 for an extensible one (76 - 8).
        const Bytes body = Riff().chunk("fmt ", c.fmt).data(Bytes(8)).bytes;
        const auto scan = scan_wav_header(body);
        const auto* found = std::get_if<HeaderFound>(&scan);
        ASSERT_NE(found, nullptr) << reason_of(scan);
        EXPECT_EQ(found->format.encoding, c.encoding);
        EXPECT_EQ(found->format.bits, c.bits);
        EXPECT_EQ(found->format.bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(found->format.scale, c.scale);
        EXPECT_EQ(found->data_size, 8u);
        EXPECT_EQ(found->data_offset, body.size() - 8);
    }
}

// A stream may be cut anywhere, so every prefix is scanned. Here the data starts at 12 + 24 + 14 +
// 8 = 58, where 14 is the LIST chunk with its five bytes and pad. Prefixes of 0 to 57 bytes must
// ask for more, and those of 58 to 74 must give the same result as the whole body.
TEST(ScanWavHeader, AHeaderFedByteByByteGivesTheSameResultAsWhole) {
    const Bytes body =
        Riff().chunk("fmt ", fmt_body(1, 2, 22050, 4, 16)).chunk("LIST", Bytes(5, 'x')).data(Bytes(16)).bytes;
    const auto whole = scan_wav_header(body);
    ASSERT_TRUE(std::holds_alternative<HeaderFound>(whole)) << reason_of(whole);
    const std::size_t data_offset = std::get<HeaderFound>(whole).data_offset;
    for (std::size_t n = 0; n < data_offset; ++n) {
        EXPECT_EQ(scan_wav_header(ByteView(body).first(n)), HeaderScan(HeaderNeedsMore{})) << "after " << n << " bytes";
    }
    // Starts at the offset itself: the header counts as found before the first sample byte has
    // arrived, and later samples do not change the answer.
    for (std::size_t n = data_offset; n <= body.size(); ++n) {
        EXPECT_EQ(scan_wav_header(ByteView(body).first(n)), whole) << "after " << n << " bytes";
    }
}

TEST(ScanWavHeader, ChunksBeforeDataAreSkippedWithTheirPadByte) {
    // An odd LIST is followed by its pad byte; reading the pad as the next
    // chunk's first byte would miss "data".
    const Bytes odd = Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)).chunk("LIST", Bytes(3, 'a')).data(Bytes(4)).bytes;
    // The data begins at 12 + 24 + 12 + 8 = 56 in a body of 60 bytes, the second 12 being the LIST
    // chunk with its pad.
    const auto scan = scan_wav_header(odd);
    ASSERT_TRUE(std::holds_alternative<HeaderFound>(scan)) << reason_of(scan);
    EXPECT_EQ(std::get<HeaderFound>(scan).data_offset, odd.size() - 4);

    // A later fmt chunk replaces the first.
    const Bytes twice =
        Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)).chunk("fmt ", fmt_body(3, 2, 48000, 8, 32)).data({}).bytes;
    const auto second = scan_wav_header(twice);
    ASSERT_TRUE(std::holds_alternative<HeaderFound>(second)) << reason_of(second);
    EXPECT_EQ(std::get<HeaderFound>(second).format.encoding, SampleEncoding::F32);
    EXPECT_EQ(std::get<HeaderFound>(second).format.channels, 2);
}

// Refusals have to come as soon as the bytes rule the stream out, since a caller that is told to
// wait would go on buffering. The reason texts are compared whole, numbers included.
TEST(ScanWavHeader, ReasonsAnswersAreNotPlayableIncrementally) {
    const Bytes pcm16 = fmt_body(1, 1, 16000, 2, 16);
    // Cut before the bits field, the last two bytes of the plain form.
    Bytes short_fmt(pcm16.begin(), pcm16.begin() + 14);
    Bytes mp3 = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes riff_not_wave = Riff().bytes;
    // Offset 8 is where the form type sits, after the RIFF tag and its size.
    std::memcpy(riff_not_wave.data() + 8, "AVI ", 4);
    struct Case {
        const char* name;
        Bytes body;
        std::string reason;
    };
    // Several cases refuse on very little input. Two bytes that cannot begin "RIFF" are enough,
    // and a fmt chunk of 1025 bytes is refused from its declared size with no body present. The
    // chunk id that is not valid UTF-8 must come out with U+FFFD in place of its bad byte, so that
    // the reason is valid text. Format faults are seen only in bodies where a data chunk follows
    // the fmt chunk.
    const std::vector<Case> cases = {
        {"an MP3 body", mp3, "not a RIFF/WAVE stream"},
        {"a partial non-RIFF start", {'I', 'D'}, "not a RIFF/WAVE stream"},
        {"RIFF but not WAVE", riff_not_wave, "not a RIFF/WAVE stream"},
        {"data before fmt", Riff().data(Bytes(4)).bytes, "data chunk before fmt chunk"},
        {"unbounded LIST", Riff().chunk("fmt ", pcm16).chunk("LIST", {}, 0xFFFFFFFFu).bytes,
         "unbounded LIST chunk before data"},
        {"unbounded id with invalid bytes", Riff().chunk("\xFFxyz", {}, 0xFFFFFFFFu).bytes,
         "unbounded \xEF\xBF\xBDxyz chunk before data"},
        {"oversized fmt", Riff().chunk("fmt ", {}, 1025).bytes, "oversized fmt chunk (1025 bytes)"},
        {"short fmt", Riff().chunk("fmt ", short_fmt).data({}).bytes, "fmt chunk too short (14 bytes)"},
        {"short extensible", Riff().chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 2, 16)).data({}).bytes,
         "WAVE_FORMAT_EXTENSIBLE fmt chunk too short"},
        {"foreign GUID", Riff().chunk("fmt ", extensible_body(1, 2, 16, 16, 1, false)).data({}).bytes,
         "unknown WAVE_FORMAT_EXTENSIBLE subformat"},
        {"subformat past 16 bits", Riff().chunk("fmt ", extensible_body(1, 2, 16, 16, 0x00020001)).data({}).bytes,
         "unknown subformat 0x20001"},
        {"zero channels", Riff().chunk("fmt ", fmt_body(1, 0, 16000, 2, 16)).data({}).bytes, "zero channels"},
        {"zero rate", Riff().chunk("fmt ", fmt_body(1, 1, 0, 2, 16)).data({}).bytes, "zero sample rate"},
        {"block align zero", Riff().chunk("fmt ", fmt_body(1, 2, 16000, 0, 16)).data({}).bytes,
         "block align 0 does not fit 2 channels"},
        {"block align uneven", Riff().chunk("fmt ", fmt_body(1, 2, 16000, 3, 16)).data({}).bytes,
         "block align 3 does not fit 2 channels"},
        {"12-bit", Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 12)).data({}).bytes,
         "unsupported format tag 0x1 with 2-byte / 12-bit samples"},
        {"a-law", Riff().chunk("fmt ", fmt_body(6, 1, 8000, 1, 8)).data({}).bytes,
         "unsupported format tag 0x6 with 1-byte / 8-bit samples"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason_of(scan_wav_header(c.body)), c.reason) << c.name;
    }
}

// Follows a speech stream from its header to its samples: the 44 bytes are scanned, and the format
// and open size found there set up the decoder.
TEST(ScanWavHeader, TheOpenLengthHeaderBeforeRawPcmStreamsWithUnknownSize) {
    const Bytes header = open_length_header();
    ASSERT_EQ(header.size(), 44u);
    const auto scan = scan_wav_header(header);
    const auto* found = std::get_if<HeaderFound>(&scan);
    ASSERT_NE(found, nullptr) << reason_of(scan);
    EXPECT_EQ(found->data_offset, 44u);
    EXPECT_FALSE(known_data_size(found->data_size));

    WavStreamDecoder decoder(found->format, found->data_size);
    EXPECT_FALSE(decoder.size_known());
    std::vector<float> out;
    // Each feed brings one mono frame per sample, so 100 feeds of two samples give 200 floats.
    // 16384 / 32768 is 0.5.
    for (int i = 0; i < 100; ++i) decoder.feed(le_samples({16384, -16384}), out);
    EXPECT_EQ(out.size(), 200u);
    EXPECT_EQ(out.front(), 0.5f);
    EXPECT_EQ(out.back(), -0.5f);
}

// Pins both edges of the accepted range: 0 and everything tried from 0x40000000 up count as
// unknown, while 1 and 0x3FFFFFFF come back unchanged.
TEST(KnownDataSize, OnlyPlausibleSizesCount) {
    for (std::uint32_t v : {0u, 0x40000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) EXPECT_FALSE(known_data_size(v)) << v;
    for (std::uint32_t v : {1u, 0x3FFFFFFFu}) EXPECT_EQ(known_data_size(v), v);
}

// Feeds raw sample bytes straight to the decoder, without a header. Integers are divided by 2 to
// the power of bits - 1, so the lowest value is exactly -1 and the highest falls one step short of
// 1. Unsigned 8-bit samples are centred on 0x80 first: 0xFF gives (255 - 128) / 128.
TEST(WavStreamDecoder, EachEncodingsExtremeValues) {
    const auto f32 = [](float v) {
        Bytes b;
        put_u32(b, std::bit_cast<std::uint32_t>(v));
        return b;
    };
    struct Case {
        const char* name;
        SampleEncoding encoding;
        std::uint16_t bytes;
        Bytes data;
        std::vector<float> values;
    };
    // In the i32 row the quotient 2147483647 / 2147483648 is too close to 1 for a float to hold,
    // so the expected value rounds to 1.0. The f32 row starts without data, which the loop below
    // fills in.
    const std::vector<Case> cases = {
        {"u8", SampleEncoding::U8, 1, {0x00, 0x80, 0xFF}, {-1.0f, 0.0f, 127.0f / 128.0f}},
        {"i16", SampleEncoding::I16, 2, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}, {-1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
        {"i24", SampleEncoding::I24, 3, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, {-1.0f, 8388607.0f / 8388608.0f}},
        // The fourth byte is padding, whatever it holds.
        {"i24 in 32", SampleEncoding::I24In32, 4, {0x00, 0x00, 0x80, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF},
         {-1.0f, 8388607.0f / 8388608.0f}},
        {"i32", SampleEncoding::I32, 4, {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F},
         {-1.0f, static_cast<float>(2147483647.0 / 2147483648.0)}},
        {"f32", SampleEncoding::F32, 4, {}, {1.0f, -1.0f, 0.0f, 0.0f, 0.0f}},
    };
    // Taken by value because the float case appends to its data and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.encoding == SampleEncoding::F32) {
            // NaN and both infinities are expected to decode as 0, so the last three of the five
            // values are zeros. This also keeps the vector comparison usable, since NaN is not
            // equal to itself.
            for (float v : {1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
                const Bytes b = f32(v);
                c.data.insert(c.data.end(), b.begin(), b.end());
            }
        }
        // Filled in by hand without bits or scale, so the expected values must follow from the
        // encoding and the byte width.
        StreamFormat f;
        f.sample_rate = 8000;
        f.channels = 1;
        f.bytes_per_sample = c.bytes;
        f.encoding = c.encoding;
        // An open size, so the decoder has no end at which to stop taking bytes.
        WavStreamDecoder d(f, 0xFFFFFFFFu);
        std::vector<float> out;
        d.feed(c.data, out);
        EXPECT_EQ(out, c.values);
    }
}

// Network reads do not respect frame borders, so the decoder has to keep the start of a frame
// until the rest arrives. A frame here is 4 bytes, two channels of 2 bytes, and the input is three
// frames or 12 bytes.
TEST(WavStreamDecoder, PartialFramesCarryOverAndAKnownSizeStopsDecoding) {
    StreamFormat stereo16;
    stereo16.sample_rate = 16000;
    stereo16.channels = 2;
    stereo16.bits = 16;
    stereo16.bytes_per_sample = 2;
    stereo16.encoding = SampleEncoding::I16;
    const Bytes frames = le_samples({100, -100, 200, -200, 300, -300});

    // Every split of three frames gives the same samples.
    for (std::size_t cut = 0; cut <= frames.size(); ++cut) {
        WavStreamDecoder d(stereo16, 0xFFFFFFFFu);
        std::vector<float> out;
        d.feed(ByteView(frames).first(cut), out);
        // Only whole frames come out. A cut at 7 gives 7 / 4 * 2 = 2 samples and leaves 3 bytes
        // waiting.
        EXPECT_EQ(out.size(), cut / 4 * 2) << cut;
        EXPECT_EQ(d.partial_bytes(), cut % 4) << cut;
        d.feed(ByteView(frames).subspan(cut), out);
        ASSERT_EQ(out.size(), 6u) << cut;
        // Cuts at 9, 10 and 11 fall inside the third frame, so its values show that the carried
        // bytes were joined in the right order.
        EXPECT_EQ(out[4], 300.0f / 32768.0f);
        EXPECT_EQ(out[5], -300.0f / 32768.0f);
    }

    // Declared 8 bytes: the third frame is past the data chunk.
    WavStreamDecoder d(stereo16, 8);
    std::vector<float> out;
    d.feed(ByteView(frames).first(3), out);
    // These 9 bytes pass the declared end: 5 complete the 8 bytes of data, and the other 4 must be
    // dropped.
    d.feed(ByteView(frames).subspan(3), out);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(d.remaining(), 0u);
    // Once nothing remains, further input is ignored and the output keeps its four samples.
    d.feed(frames, out);
    EXPECT_EQ(out.size(), 4u);
}

// The expected samples follow from the same scaling as in streaming: the 8-bit 0xC0 is (192 - 128)
// / 128 = 0.5, and the 24-bit 0x400000 is 4194304 / 8388608 = 0.5. The half-frame case has 6 bytes
// in frames of 4, so 4096 is left out. The last case declares 400 bytes but has 2, and still gives
// its one sample.
TEST(DecodeWavBytes, WholeBodiesOfEachKind) {
    const Bytes f32_one = [] {
        Bytes b;
        put_u32(b, std::bit_cast<std::uint32_t>(0.25f));
        return b;
    }();
    struct Case {
        const char* name;
        Bytes body;
        std::vector<float> samples;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    const std::vector<Case> cases = {
        {"16-bit stereo", Riff().chunk("fmt ", fmt_body(1, 2, 22050, 4, 16)).data(le_samples({16384, -32768})).bytes,
         {0.5f, -1.0f}, 22050, 2},
        {"8-bit", Riff().chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)).data({0x00, 0xC0}).bytes, {-1.0f, 0.5f}, 8000, 1},
        {"float", Riff().chunk("fmt ", fmt_body(3, 1, 48000, 4, 32)).data(f32_one).bytes, {0.25f}, 48000, 1},
        {"extensible 24 in 32",
         Riff().chunk("fmt ", extensible_body(1, 4, 32, 24, 1)).data({0x00, 0x00, 0x40, 0x00}).bytes, {0.5f}, 48000, 1},
        // The open-length header with half a frame at the end: the reader sees
        // the whole frames only.
        {"open lengths, trailing half frame", [] {
             Bytes b = Riff().chunk("fmt ", fmt_body(1, 2, 24000, 4, 16)).data(le_samples({16384, 8192, 4096}), 0xFFFFFFFFu).bytes;
             return b;
         }(),
         {0.5f, 0.25f}, 24000, 2},
        {"a data size past the end", Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)).data(le_samples({-16384}), 400).bytes,
         {-0.5f}, 16000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = decode_wav_bytes(c.body);
        ASSERT_TRUE(clip) << clip.error().full_text();
        EXPECT_EQ(clip->samples, c.samples);
        EXPECT_EQ(clip->sample_rate, c.rate);
        EXPECT_EQ(clip->channels, c.channels);
    }
}

// Ten bytes of data in 4-byte frames hold two whole frames, so the data size at offset 40 becomes
// 8. The RIFF size at offset 4 counts everything after its own field: 36 more header bytes plus
// those 8.
TEST(DecodeWavBytes, RepairWritesWholeFramesIntoBothSizes) {
    Bytes body = Riff().chunk("fmt ", fmt_body(1, 2, 24000, 4, 16)).data(Bytes(10), 0xFFFFFFFFu).bytes;
    const auto repaired = repair_open_wav_sizes(body);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(le_u32(repaired->data() + 40), 8u);
    EXPECT_EQ(le_u32(repaired->data() + 4), 8u + 36u);
    // A data size that fits is left alone, and so is a walk stopped by an
    // unbounded chunk.
    EXPECT_FALSE(repair_open_wav_sizes(Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)).data(Bytes(10)).bytes));
    EXPECT_FALSE(repair_open_wav_sizes(
        Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 16)).chunk("LIST", Bytes(2), 0xFFFFFFFFu).data(Bytes(10)).bytes));
}

// The error starts with the step that failed: reading the header, decoding integer samples or
// decoding float samples. Unsupported widths pass the header step and are refused only when the
// samples are decoded, and an empty body gives the same error as one that is not RIFF.
TEST(DecodeWavBytes, RefusedBodiesNameTheReader) {
    const Bytes mp3(200, 0xFF);
    struct Case {
        const char* name;
        Bytes body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an MP3 body", mp3, "failed to read WAV header: not a WAV file: no RIFF header"},
        {"empty", {}, "failed to read WAV header: not a WAV file: no RIFF header"},
        {"12-bit", Riff().chunk("fmt ", fmt_body(1, 1, 16000, 2, 12)).data(Bytes(4)).bytes,
         "failed to decode integer WAV samples: 2-byte / 12-bit samples are not supported"},
        {"64-bit float", Riff().chunk("fmt ", fmt_body(3, 1, 16000, 8, 64)).data(Bytes(8)).bytes,
         "failed to decode float WAV samples: 8-byte / 64-bit samples are not supported"},
    };
    for (const auto& c : cases) {
        auto clip = decode_wav_bytes(c.body);
        ASSERT_FALSE(clip) << c.name;
        EXPECT_EQ(clip.error().full_text(), c.error) << c.name;
    }
    // The streaming side gives its own reason for the same MP3 body.
    EXPECT_EQ(reason_of(scan_wav_header(mp3)), "not a RIFF/WAVE stream");
}

}  // namespace
