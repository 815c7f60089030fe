#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <variant>

#include "audio/wav.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

// A 16 kHz mono 16-bit PCM WAV as a FLAC stream: "fLaC", one STREAMINFO
// block, then fixed 4096-sample frames, with the total sample count and the
// MD5 of the sample bytes. CPU-bound: call it where blocking is allowed. A
// stop request ends it between frames with an error.
Result<audio::Bytes> wav_to_flac(audio::ByteView wav, std::stop_token stop = {});

// wav_to_flac, or a test's stand-in for it.
using FlacEncoder = std::function<Result<audio::Bytes>(audio::ByteView wav, std::stop_token stop)>;

// The file part of a timed upload: the FLAC made from the caller's WAV, or
// that WAV itself (borrowed) when FLAC could not be made.
struct UploadAudio {
    std::variant<audio::ByteView, audio::Bytes> bytes;
    std::string_view content_type;  // "audio/flac" or "audio/wav"
    std::string_view file_name;     // "audio.flac" or "audio.wav"

    audio::ByteView view() const;
    // The bytes as a buffer of their own (moved out when owned).
    audio::Bytes take() &&;
};

// Encodes on the blocking pool; never fails: any failure logs a warning and
// gives the WAV. `wav` must outlive the result.
runtime::Task<UploadAudio> prepare_upload(runtime::BlockingPool& pool, audio::ByteView wav,
                                          FlacEncoder encode = wav_to_flac);

}  // namespace parlox::transcription
