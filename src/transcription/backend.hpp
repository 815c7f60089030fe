#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "config/choices.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transcription/segment.hpp"
#include "util/error.hpp"

namespace parlox::transcription {

// 16 kHz mono samples as the capture delivers them.
using AudioChunk = std::vector<std::int16_t>;

// What one request needs besides the audio; copied freely.
struct TranscribeOptions {
    std::string language;
    std::string model;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    bool diarize = false;
    config::VadKind vad = config::VadKind::Earshot;  // the splitter's speech detector
    bool soft_voices = false;

    bool operator==(const TranscribeOptions&) const = default;
};

// Every speech-to-text engine. Back ends are immutable once built, so one
// object serves concurrent calls from any number of tasks without a lock.
// The coroutines borrow the back end and their arguments until they end.
class TranscriptionBackend {
public:
    virtual ~TranscriptionBackend();

    // One request for a finished clip (a WAV from encode_wav); the whole
    // transcript, possibly empty.
    virtual runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const = 0;
    // Runs for a live session: reads chunks until their channel ends and sends
    // final text pieces. The default collects the audio and sends at most one
    // piece: the transcript of the whole clip.
    virtual runtime::Task<Status> transcribe_stream(runtime::Receiver<AudioChunk> chunks,
                                                    runtime::Sender<std::string> text,
                                                    TranscribeOptions options) const;
    virtual bool is_streaming() const = 0;
    virtual bool supports_prompt(const TranscribeOptions& options) const = 0;
    virtual bool uses_server_turn_detection() const = 0;
    virtual runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                         const TranscribeOptions& options) const = 0;
    // The longest audio one request may carry; none means no limit.
    virtual std::optional<std::uint32_t> max_request_secs() const = 0;
};

}  // namespace parlox::transcription
