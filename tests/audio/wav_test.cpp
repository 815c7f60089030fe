/*
 * Checks the fixed-format WAV encoder against exact bytes and against the reader, then the reader
 * against files the encoder would not produce. Reading takes two steps: read_wav_header reports
 * the format, data offset and sample count, and read_wav_i16 uses that header to take 16-bit
 * samples from the same bytes. The header step accepts formats that the sample step refuses, so
 * the tests keep apart which of the two fails.
 */
#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "audio/wav_fixture.hpp"

using namespace parlox;
using namespace parlox::audio;
using namespace parlox::audio::testing;

namespace {

// Spelled out byte by byte so that a change in layout cannot hide behind a matching change in the
// reader. Two samples make 4 data bytes and a RIFF size of 36 + 4 = 40. The rate 16000 is 0x3E80,
// and the byte rate 32000 is 0x7D00, both stored low byte first.
TEST(EncodeWav, HeaderIsTheFixedFortyFourBytes) {
    // clang-format off
    const Bytes golden = {
        'R','I','F','F', 40,0,0,0, 'W','A','V','E',
        'f','m','t',' ', 16,0,0,0, 1,0, 1,0, 0x80,0x3E,0,0, 0x00,0x7D,0,0, 2,0, 16,0,
        'd','a','t','a', 4,0,0,0,
        0x01,0x00, 0x00,0x80,
    };
    // clang-format on
    const std::int16_t samples[] = {1, -32768};
    auto wav = encode_wav(samples);
    ASSERT_TRUE(wav) << wav.error().full_text();
    EXPECT_EQ(*wav, golden);

    // No samples is valid input and gives a bare header, with a RIFF size of 36 and a data size of
    // 0.
    auto empty = encode_wav({});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 44u);
    EXPECT_EQ(Bytes(empty->begin() + 4, empty->begin() + 8), (Bytes{36, 0, 0, 0}));
    EXPECT_EQ(Bytes(empty->begin() + 40, empty->end()), (Bytes{0, 0, 0, 0}));
}

// A full round trip over 16001 samples, which make 44 + 32002 bytes.
TEST(EncodeWav, ReadsBackTheSameSamples) {
    const auto samples = test_signal(16'001);
    auto wav = encode_wav(samples);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->size(), 44 + 2 * samples.size());
    auto header = read_wav_header(*wav);
    ASSERT_TRUE(header) << header.error().full_text();
    EXPECT_EQ(header->format, kDictationFormat);
    EXPECT_EQ(header->data_offset, 44u);
    EXPECT_EQ(header->sample_count, samples.size());
    auto back = read_wav_i16(*wav, *header);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, samples);
}

// The sample count runs over all channels: 8 bytes of 16-bit stereo are 4 samples, not 2 frames.
// With the 12-byte LIST chunk in front, the data starts at 56 instead of 44, so the offset cannot
// be taken as fixed.
TEST(WavReader, ReportsFormatsAndSkipsOtherChunks) {
    struct Case {
        const char* name;
        WavSpec spec;
        WavFormat format;
        std::uint32_t samples;
    };
    const std::vector<Case> cases = {
        {"44.1 kHz stereo", {.channels = 2, .rate = 44100, .data = Bytes(8)}, {2, 44100, 16, SampleKind::Int}, 4},
        {"8-bit", {.bits = 8, .data = Bytes(3)}, {1, 16000, 8, SampleKind::Int}, 3},
        {"float", {.format_tag = 3, .bits = 32, .data = Bytes(8)}, {1, 16000, 32, SampleKind::Float}, 2},
        {"a LIST chunk first", {.data = Bytes(6), .extra_chunk = true}, kDictationFormat, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = make_wav(c.spec);
        auto header = read_wav_header(bytes);
        ASSERT_TRUE(header) << header.error().full_text();
        EXPECT_EQ(header->format, c.format);
        EXPECT_EQ(header->sample_count, c.samples);
        EXPECT_EQ(header->data_offset, bytes.size() - c.spec.data.size());
    }
}

// Each case sets one of the two error fields. A data size of 4000 over 10 real bytes, an odd size
// and float samples all pass the header step and fail only when samples are asked for.
TEST(WavReader, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* header_error;  // nullptr: the header reads, the samples do not
        const char* samples_error;
    };
    const auto header_only = make_wav({});
    auto riff_only = header_only;
    // Offset 8 is the first letter of "WAVE"; the RIFF tag before it stays intact, so the form
    // check is the one that fails.
    riff_only[8] = 'X';
    const std::vector<Case> cases = {
        {"empty", {}, "not a WAV file: no RIFF header", nullptr},
        {"not WAVE", riff_only, "not a WAV file: the RIFF form is not WAVE", nullptr},
        {"no data chunk", Bytes(header_only.begin(), header_only.begin() + 36), "WAV file has no data chunk", nullptr},
        {"data claims more than there is", make_wav({.data = Bytes(10), .declared_size = 4000}), nullptr,
         "WAV data chunk runs past the end of the file"},
        {"odd data size", make_wav({.data = Bytes(5)}), nullptr, "WAV samples are not 2 bytes wide"},
        {"float samples", make_wav({.format_tag = 3, .bits = 32, .data = Bytes(8)}), nullptr,
         "WAV samples are not 16-bit integers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = read_wav_header(c.bytes);
        if (c.header_error) {
            ASSERT_FALSE(header);
            EXPECT_EQ(header.error().text(), c.header_error);
            // There is no header to hand on after a refusal, so the sample step is left out.
            continue;
        }
        ASSERT_TRUE(header) << header.error().full_text();
        auto samples = read_wav_i16(c.bytes, *header);
        ASSERT_FALSE(samples);
        EXPECT_EQ(samples.error().text(), c.samples_error);
    }
}

// The whole text is pinned, field names and order included.
TEST(WavReader, DebugFormatNamesEveryField) {
    EXPECT_EQ(debug_format({2, 44100, 8, SampleKind::Float}),
              "WavFormat { channels: 2, sample_rate: 44100, bits_per_sample: 8, sample_format: Float }");
}

}  // namespace
