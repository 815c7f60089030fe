/*
 * Checks the conversion of WAV bytes to FLAC by round trip: signals are wrapped as WAV, passed
 * through wav_to_flac and read back by libFLAC's stream decoder, whose findings decode() gathers
 * in a Decoded. The decoder callbacks share one Reader, which holds the read position and points
 * at the input and the result, so both must stay in place while the decoder runs. The last test
 * drives prepare_upload on a runtime and checks which format is chosen, what is logged and whose
 * bytes the upload refers to.
 */
#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>

#include <cstring>

#include "audio/wav.hpp"
#include "audio/wav_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "transcription/flac.hpp"

using namespace parlox;
using namespace parlox::audio::testing;
using namespace parlox::transcription;
using audio::Bytes;
using parlox::testing::LogCapture;

namespace {

// What libFLAC's own decoder makes of a stream.
struct Decoded {
    bool ok = false;
    bool md5_checked = false;  // finish() verified the MD5 of the decoded samples
    std::vector<int> metadata_types;
    FLAC__StreamMetadata_StreamInfo info{};
    // Block sizes in stream order, which show how the encoder split the samples.
    std::vector<std::uint32_t> frame_sizes;
    std::vector<std::int16_t> samples;
};

// Client data for the libFLAC callbacks. These are lambdas without captures, since they must
// convert to C function pointers, so all they need travels through the void pointer. Neither input
// nor result is owned.
struct Reader {
    const Bytes* bytes;
    std::size_t pos = 0;
    Decoded* out;
};

Decoded decode(const Bytes& flac) {
    Decoded d;
    Reader r{&flac, 0, &d};
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(dec, true);
    // By default libFLAC reports only STREAMINFO to the metadata callback; asking for all types
    // lets a test notice an extra block. This setting and the MD5 one are accepted only before the
    // decoder is initialised.
    FLAC__stream_decoder_set_metadata_respond_all(dec);
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n, void* u) {
        auto& r = *static_cast<Reader*>(u);
        // On entry n is the buffer's capacity, on return the number of bytes delivered. With 42
        // bytes left and a larger buffer, 42 are copied; the following call takes 0 and reports
        // the end of the stream.
        const std::size_t take = std::min(*n, r.bytes->size() - r.pos);
        std::memcpy(buf, r.bytes->data() + r.pos, take);
        r.pos += take;
        *n = take;
        return take ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const ch[], void* u) {
        auto& d = *static_cast<Reader*>(u)->out;
        d.frame_sizes.push_back(f->header.blocksize);
        // libFLAC hands out 32-bit values per channel. Channel 0 is enough for mono, and the
        // narrowing loses nothing at 16 bits per sample.
        for (std::uint32_t i = 0; i < f->header.blocksize; ++i) d.samples.push_back(static_cast<std::int16_t>(ch[0][i]));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto meta = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
        auto& d = *static_cast<Reader*>(u)->out;
        d.metadata_types.push_back(m->type);
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) d.info = m->data.stream_info;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* u) {
        static_cast<Reader*>(u)->out->ok = false;
    };
    // The four null pointers are the seek, tell, length and end-of-file callbacks, which libFLAC
    // lets a caller omit when the stream is just read from front to back.
    const bool init = FLAC__stream_decoder_init_stream(dec, read, nullptr, nullptr, nullptr, nullptr, write, meta, error,
                                                       &r) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    d.ok = init && FLAC__stream_decoder_process_until_end_of_stream(dec);
    // Must come before delete: with MD5 checking on, the return value tells whether the decoded
    // samples match the digest in STREAMINFO.
    d.md5_checked = FLAC__stream_decoder_finish(dec);
    FLAC__stream_decoder_delete(dec);
    return d;
}

// In FLAC an all-zero digest means that none was stored. The decoder then has nothing to compare
// and finish() still succeeds, so md5_checked proves something only when this returns false.
bool md5_is_zero(const FLAC__StreamMetadata_StreamInfo& info) {
    return std::all_of(std::begin(info.md5sum), std::end(info.md5sum), [](auto b) { return b == 0; });
}

TEST(WavToFlac, DecodesBackToTheSameSamplesInFixedFrames) {
    struct Case {
        std::size_t samples;
        // Expected block sizes; when empty, only the number of frames is checked.
        std::vector<std::uint32_t> frames;
    };
    // 4097 leaves a single sample for a second frame, and 3 * 4096 shows that an exact multiple
    // adds no empty frame at the end.
    const std::vector<Case> cases = {
        {4097, {4096, 1}},
        {3 * 4096, {4096, 4096, 4096}},
        {1, {1}},
        {480'000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto samples = test_signal(c.samples, static_cast<std::uint32_t>(c.samples));
        const auto wav = audio::encode_wav(samples).value();
        auto flac = wav_to_flac(wav);
        ASSERT_TRUE(flac) << flac.error().full_text();
        // Only STREAMINFO, flagged as the last metadata block.
        ASSERT_GT(flac->size(), 42u);
        EXPECT_EQ(std::string(flac->begin(), flac->begin() + 4), "fLaC");
        // The top bit marks the last metadata block and the low seven bits hold the type, 0 for
        // STREAMINFO, which together give 0x80.
        EXPECT_EQ((*flac)[4], 0x80);

        const Decoded d = decode(*flac);
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(d.md5_checked);
        EXPECT_FALSE(md5_is_zero(d.info));
        EXPECT_EQ(d.metadata_types, std::vector<int>{FLAC__METADATA_TYPE_STREAMINFO});
        EXPECT_EQ(d.info.sample_rate, 16000u);
        EXPECT_EQ(d.info.channels, 1u);
        EXPECT_EQ(d.info.bits_per_sample, 16u);
        EXPECT_EQ(d.info.total_samples, c.samples);
        // Holds for the one-sample case too, because FLAC leaves the last block out of the minimum
        // block size.
        EXPECT_EQ(d.info.min_blocksize, 4096u);
        EXPECT_EQ(d.info.max_blocksize, 4096u);
        if (!c.frames.empty()) {
            EXPECT_EQ(d.frame_sizes, c.frames);
        } else {
            // Division rounded up: 480,000 samples make 117 full frames and one of 768, so 118.
            EXPECT_EQ(d.frame_sizes.size(), (c.samples + 4095) / 4096);
        }
        EXPECT_TRUE(d.samples == samples);
    }
}

TEST(WavToFlac, NoSamplesGiveTheMarkerAndStreamInfoOnly) {
    const auto wav = audio::encode_wav({}).value();
    auto flac = wav_to_flac(wav);
    ASSERT_TRUE(flac) << flac.error().full_text();
    // 4 bytes of marker, 4 of block header and 34 of STREAMINFO.
    EXPECT_EQ(flac->size(), 42u);
    const Decoded d = decode(*flac);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.metadata_types, std::vector<int>{FLAC__METADATA_TYPE_STREAMINFO});
    EXPECT_EQ(d.info.total_samples, 0u);
    EXPECT_EQ(d.info.min_blocksize, 4096u);
    EXPECT_TRUE(d.frame_sizes.empty());
}

TEST(WavToFlac, RefusesWavsOfAnotherShape) {
    const std::string shape = "not a 16 kHz mono 16-bit PCM WAV: ";
    struct Case {
        const char* name;
        Bytes wav;
        std::string error;
    };
    // A WAV that parses but has the wrong format is refused with the values found in it, while a
    // damaged one gets a message of its own: 1000 declared bytes over 8 real ones run past the
    // end, and 7 bytes do not divide into 2-byte samples.
    const std::vector<Case> cases = {
        {"44.1 kHz", make_wav({.rate = 44100, .data = Bytes(4)}),
         shape + "WavFormat { channels: 1, sample_rate: 44100, bits_per_sample: 16, sample_format: Int }"},
        {"stereo", make_wav({.channels = 2, .data = Bytes(4)}),
         shape + "WavFormat { channels: 2, sample_rate: 16000, bits_per_sample: 16, sample_format: Int }"},
        {"8-bit", make_wav({.bits = 8, .data = Bytes(4)}),
         shape + "WavFormat { channels: 1, sample_rate: 16000, bits_per_sample: 8, sample_format: Int }"},
        {"float", make_wav({.format_tag = 3, .bits = 32, .data = Bytes(8)}),
         shape + "WavFormat { channels: 1, sample_rate: 16000, bits_per_sample: 32, sample_format: Float }"},
        {"data past the end", make_wav({.data = Bytes(8), .declared_size = 1000}),
         "WAV data chunk runs past the end of the file"},
        {"odd data size", make_wav({.data = Bytes(7)}), "WAV samples are not 2 bytes wide"},
        {"not a WAV", Bytes{'n', 'o', 'p', 'e'}, "not a WAV file: no RIFF header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flac = wav_to_flac(c.wav);
        ASSERT_FALSE(flac);
        EXPECT_EQ(flac.error().full_text(), c.error);
    }
}

TEST(PrepareUpload, FlacWhenItCanElseTheCallersWav) {
    runtime::Runtime rt;
    LogCapture logs("debug");

    const auto speech = audio::encode_wav(test_signal(20'000)).value();
    UploadAudio flac = rt.block_on(prepare_upload(rt.blocking(), speech));
    EXPECT_EQ(flac.content_type, "audio/flac");
    EXPECT_EQ(flac.file_name, "audio.flac");
    EXPECT_TRUE(std::holds_alternative<Bytes>(flac.bytes));
    // Relies on test_signal giving the same samples for the same argument, as the signal is
    // generated anew here.
    EXPECT_EQ(decode(Bytes(flac.view().begin(), flac.view().end())).samples, test_signal(20'000));
    EXPECT_TRUE(logs.contains("encoded " + std::to_string(speech.size()) + " bytes of WAV as " +
                              std::to_string(flac.view().size()) + " bytes of FLAC in "))
        << logs.joined_messages();

    // White noise: FLAC larger than the WAV is still what goes up.
    std::vector<std::int16_t> noise(8000);
    std::uint32_t x = 7;
    // The upper 16 bits of a linear congruential generator. Unsigned overflow wraps by definition
    // and the seed is fixed, so each run gets the same noise: from 7 the state becomes 3429651764,
    // whose upper half 52332 is stored as -13204.
    for (auto& s : noise) s = static_cast<std::int16_t>((x = x * 1103515245u + 12345u) >> 16);
    const auto noisy = audio::encode_wav(noise).value();
    UploadAudio big = rt.block_on(prepare_upload(rt.blocking(), noisy));
    EXPECT_EQ(big.content_type, "audio/flac");
    EXPECT_GT(big.view().size(), noisy.size());

    const auto stereo = make_wav({.channels = 2, .rate = 44100, .data = Bytes(16)});
    UploadAudio wav = rt.block_on(prepare_upload(rt.blocking(), stereo));
    EXPECT_EQ(wav.content_type, "audio/wav");
    EXPECT_EQ(wav.file_name, "audio.wav");
    // The view points into the argument's buffer, so that buffer must live as long as the upload
    // is in use.
    EXPECT_EQ(wav.view().data(), stereo.data()) << "the caller's WAV, not a copy";
    EXPECT_TRUE(logs.contains("FLAC encoding failed, uploading WAV instead: not a 16 kHz mono 16-bit PCM WAV: "))
        << logs.joined_messages();

    // The capture still holds the messages of the earlier uploads, so silence is shown by an
    // unchanged line count.
    const auto before = logs.lines().size();
    const Bytes empty;
    UploadAudio none = rt.block_on(prepare_upload(rt.blocking(), empty));
    EXPECT_EQ(none.content_type, "audio/wav");
    EXPECT_EQ(none.file_name, "audio.wav");
    EXPECT_TRUE(none.view().empty());
    EXPECT_EQ(logs.lines().size(), before) << "no encoding tried, nothing logged";
    // take() is called on an rvalue, so it comes after the checks that still read the upload.
    EXPECT_TRUE(std::move(none).take().empty());
}

}  // namespace
