#pragma once

// Deepgram's live listen API over a secure WebSocket: audio goes out while
// the user speaks and final results come back as text pieces, never revised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transcription/backend.hpp"
#include "transcription/deepgram/listen_query.hpp"
#include "transcription/deepgram/rest.hpp"
#include "transcription/openai_rest.hpp"

namespace parlox::transcription {

struct DeepgramStreamTimings {
    // The longest wait for the server's next message; it ends the stream.
    std::chrono::milliseconds idle{15'000};
};

class DeepgramStreamingBackend final : public TranscriptionBackend {
public:
    // `host` is kDeepgramHost; tests give a local fake's "127.0.0.1:<port>".
    // The WebSocket trusts the default store (SSL_CERT_FILE honoured).
    DeepgramStreamingBackend(std::string api_key, DeepgramSwitches switches, HttpBackendDeps deps,
                             std::string host = std::string(kDeepgramHost), DeepgramStreamTimings timings = {});

    // The whole clip as one chunk through a stream; the final texts joined
    // by one space.
    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    // Fails only when the key is missing or the connection cannot be made;
    // the audio task never outlives the call, cancelled or not.
    runtime::Task<Status> transcribe_stream(runtime::Receiver<AudioChunk> chunks, runtime::Sender<std::string> text,
                                            TranscribeOptions options) const override;
    bool is_streaming() const override { return true; }
    bool supports_prompt(const TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    // Through a REST back end built for the call.
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    std::optional<std::uint32_t> max_request_secs() const override { return 3600; }

private:
    std::string api_key_;
    DeepgramSwitches switches_;
    HttpBackendDeps deps_;
    std::string host_;
    DeepgramStreamTimings timings_;
};

// The samples as one binary frame: 16-bit little-endian, in order.
std::string deepgram_audio_frame(const AudioChunk& chunk);

}  // namespace parlox::transcription
