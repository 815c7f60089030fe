/*
 * Encodes dictation WAVs as FLAC in memory and decides which bytes a timed upload carries.
 * wav_to_flac checks the header, feeds libFLAC one block at a time while three callbacks fill a
 * Sink, and trims the metadata once the encoder has finished. prepare_upload runs that on the
 * blocking pool and settles for the caller's WAV when it fails. The result therefore either owns
 * its bytes or borrows them, and UploadAudio hides which.
 */
#include "transcription/flac.hpp"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "log/log.hpp"
#include "util/duration.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kFlacLog = "parloxd::transcription";
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::size_t kStreamInfoEnd = 4 + 4 + 34;  // "fLaC", block header, STREAMINFO

// Frees the encoder on each early return of wav_to_flac.
struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

// The output buffer as libFLAC sees a file: it seeks back at the end to
// write the final STREAMINFO (MD5, sample count, frame sizes) in place.
struct Sink {
    audio::Bytes out;
    std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t, uint32_t, void* data) {
    auto& s = *static_cast<Sink*>(data);
    // Grows only when a write passes the end. After a seek back the bytes are replaced in place:
    // 16 bytes at position 26 leave a 5000-byte buffer at 5000 bytes.
    if (s.pos + bytes > s.out.size()) s.out.resize(s.pos + bytes);
    std::memcpy(s.out.data() + s.pos, buffer, bytes);
    s.pos += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
    auto& s = *static_cast<Sink*>(data);
    // The end itself is a valid position, where the next write appends; anything beyond it would
    // leave a gap.
    if (offset > s.out.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    s.pos = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<const Sink*>(data)->pos;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Through libFLAC's functions, not its string tables: `parlox` loads the
// library on first use, which works for functions only.
Error encoder_error(const FLAC__StreamEncoder* e) {
    return Error(std::string("FLAC encoder: ") + FLAC__stream_encoder_get_resolved_state_string(e));
}

// libFLAC always writes a VORBIS_COMMENT block after STREAMINFO; the stream
// keeps STREAMINFO alone, marked as the last metadata block.
Status keep_stream_info_only(audio::Bytes& flac) {
    // The size test comes first so that byte 4 exists. Its low seven bits are the block type, 0
    // for STREAMINFO, and its top bit marks the last metadata block.
    if (flac.size() < kStreamInfoEnd || std::memcmp(flac.data(), "fLaC", 4) != 0 || (flac[4] & 0x7F) != 0) {
        return fail("FLAC encoder: the stream does not start with STREAMINFO");
    }
    std::size_t at = kStreamInfoEnd;
    bool last = (flac[4] & 0x80) != 0;
    while (!last) {
        // Makes sure the four header bytes can be read. A body that is too long is caught on the
        // next turn or after the loop.
        if (at + 4 > flac.size()) return fail("FLAC encoder: metadata runs past the end of the stream");
        last = (flac[at] & 0x80) != 0;
        // The length is 24-bit big-endian and leaves out the header: bytes 0, 1, 2 mean 258, so
        // `at` moves on by 262.
        const std::size_t len = (std::size_t{flac[at + 1]} << 16) | (std::size_t{flac[at + 2]} << 8) | flac[at + 3];
        at += 4 + len;
    }
    // The last block's length is still unchecked here, and erase needs a range inside the buffer.
    if (at > flac.size()) return fail("FLAC encoder: metadata runs past the end of the stream");
    // If STREAMINFO was already the last block, `at` is still 42 and nothing is erased.
    flac.erase(flac.begin() + static_cast<std::ptrdiff_t>(kStreamInfoEnd), flac.begin() + static_cast<std::ptrdiff_t>(at));
    // The block that carried the mark may just have gone. Without it a decoder would take the
    // first audio frame for another metadata header.
    flac[4] |= 0x80;
    return {};
}

}  // namespace

Result<audio::Bytes> wav_to_flac(audio::ByteView wav, std::stop_token stop) {
    auto header = audio::read_wav_header(wav);
    if (!header) return std::unexpected(std::move(header.error()));
    // The encoder below is set to one channel, 16 bits and 16000 Hz without consulting the header,
    // so other formats must stop here.
    if (header->format != audio::kDictationFormat) {
        return fail("not a 16 kHz mono 16-bit PCM WAV: " + audio::debug_format(header->format));
    }
    auto data = audio::wav_i16_data(wav, *header);
    if (!data) return std::unexpected(std::move(data.error()));

    Encoder enc(FLAC__stream_encoder_new());
    if (!enc) return fail("FLAC encoder: could not allocate the encoder");
    FLAC__StreamEncoder* e = enc.get();
    const std::uint32_t count = header->sample_count;
    // The settings uploads have always used: LPC up to order 10 with 15-bit
    // coefficients over a Tukey(0.4) window, fixed predictors beside it.
    const bool configured = FLAC__stream_encoder_set_channels(e, 1) && FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
                            FLAC__stream_encoder_set_sample_rate(e, 16000) &&
                            FLAC__stream_encoder_set_blocksize(e, kBlockSize) &&
                            FLAC__stream_encoder_set_max_lpc_order(e, 10) &&
                            FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
                            FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
                            FLAC__stream_encoder_set_min_residual_partition_order(e, 0) &&
                            FLAC__stream_encoder_set_max_residual_partition_order(e, 6) &&
                            FLAC__stream_encoder_set_do_exhaustive_model_search(e, false) &&
                            FLAC__stream_encoder_set_verify(e, false) &&
                            FLAC__stream_encoder_set_total_samples_estimate(e, count);
    if (!configured) return std::unexpected(encoder_error(e));

    // libFLAC keeps this address from init on, so the sink must stay in place until the encoder
    // has finished.
    Sink sink;
    // Half the PCM size plus one: speech rarely compresses worse.
    sink.out.reserve(std::size_t{count} + 1);
    const auto init = FLAC__stream_encoder_init_stream(e, write_cb, seek_cb, tell_cb, nullptr, &sink);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        // Only this status leaves the reason in the encoder's state; the others are reported by
        // number.
        if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return std::unexpected(encoder_error(e));
        return fail("FLAC encoder: the encoder refused its settings (init status " + std::to_string(init) + ")");
    }

    FLAC__int32 block[kBlockSize];
    const std::uint8_t* p = data->data();
    for (std::uint32_t done = 0; done < count;) {
        if (stop.stop_requested()) return fail("FLAC encoding was stopped");
        // 10000 samples go in as 4096, 4096 and 1808. With no samples the loop is skipped and
        // finish still runs.
        const std::uint32_t n = std::min(kBlockSize, count - done);
        for (std::uint32_t i = 0; i < n; ++i, p += 2) {
            // libFLAC takes 32-bit samples. Joining the bytes as unsigned and then converting to
            // signed 16-bit keeps the sign: FF FF gives -1 and 00 80 gives -32768.
            block[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        }
        if (!FLAC__stream_encoder_process_interleaved(e, block, n)) return std::unexpected(encoder_error(e));
        done += n;
    }
    // Must come before the trimming: it flushes the remaining samples and seeks back to
    // STREAMINFO, and removing bytes earlier would upset the stream it is still writing.
    if (!FLAC__stream_encoder_finish(e)) return std::unexpected(encoder_error(e));
    if (auto s = keep_stream_info_only(sink.out); !s) return std::unexpected(std::move(s.error()));
    return std::move(sink.out);
}

// For owned bytes the view points into this object and must not be used after it is destroyed or
// taken from.
audio::ByteView UploadAudio::view() const {
    if (const auto* owned = std::get_if<audio::Bytes>(&bytes)) return *owned;
    return std::get<audio::ByteView>(bytes);
}

audio::Bytes UploadAudio::take() && {
    if (auto* owned = std::get_if<audio::Bytes>(&bytes)) return std::move(*owned);
    const auto v = std::get<audio::ByteView>(bytes);
    return audio::Bytes(v.begin(), v.end());
}

runtime::Task<UploadAudio> prepare_upload(runtime::BlockingPool& pool, audio::ByteView wav, FlacEncoder encode) {
    const UploadAudio fallback{wav, "audio/wav", "audio.wav"};
    // An empty WAV is returned without a pool job or a warning.
    if (wav.empty()) co_return fallback;
    // The job has its own copy, so the caller's WAV stays whole for the fall-back.
    audio::Bytes copy(wav.begin(), wav.end());
    const auto started = std::chrono::steady_clock::now();
    // `finished` is false only when the encoder threw; it selects the warning, and both failures
    // end in the WAV.
    struct Outcome {
        Result<audio::Bytes> flac;
        bool finished = true;
    };
    // The job borrows `copy` and `encode` from this coroutine's frame, so the coroutine has to
    // wait for it, which the co_await below does.
    auto job = [&copy, &encode](std::stop_token stop) -> Outcome {
        try {
            return {encode(copy, std::move(stop)), true};
        } catch (const std::exception& ex) {
            return {std::unexpected(Error(ex.what())), false};
        }
    };
    auto work = runtime::run_blocking(pool, std::move(job));
    Outcome out = co_await std::move(work);
    if (!out.finished) {
        log::warn(kFlacLog, "FLAC encoder did not finish, uploading WAV instead: {}", out.flac.error().text());
        co_return fallback;
    }
    if (!out.flac) {
        log::warn(kFlacLog, "FLAC encoding failed, uploading WAV instead: {}", out.flac.error().full_text());
        co_return fallback;
    }
    // Includes any wait for a pool thread, as the clock started before the job was queued.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    log::debug(kFlacLog, "encoded {} bytes of WAV as {} bytes of FLAC in {}", wav.size(), out.flac->size(),
               format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    co_return UploadAudio{std::move(*out.flac), "audio/flac", "audio.flac"};
}

}  // namespace parlox::transcription
