#pragma once

// OpenAI's realtime transcription service: a streaming back end whose
// protocol work is the realtime engine's.

#include <string>
#include <string_view>
#include <vector>

#include "transcription/backend.hpp"
#include "transcription/openai_realtime_protocol/engine.hpp"
#include "util/env.hpp"

namespace parlox::transcription {

inline constexpr std::string_view kOpenAiRealtimeHost = "api.openai.com";

// "gpt-transcribe", "gpt-live-transcribe" and "gpt-realtime-whisper", ASCII
// case ignored: the client's commit ends their turns.
bool is_manual_commit_model(std::string_view model);

// "the <name> backend only transcribes live audio ...".
std::string live_only_message(std::string_view backend_name);

class OpenAiRealtimeBackend final : public TranscriptionBackend {
public:
    // `host` (name, or name:port) is fixed by the factory; tests point it at a
    // local fake. `languages` are trimmed and blank entries dropped.
    OpenAiRealtimeBackend(std::string api_key, std::vector<std::string> languages, std::string language, EnvLookup env,
                          std::string host = std::string(kOpenAiRealtimeHost), RealtimeTimings timings = {});

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Status> transcribe_stream(runtime::Receiver<AudioChunk> chunks, runtime::Sender<std::string> text,
                                            TranscribeOptions options) const override;
    bool is_streaming() const override { return true; }
    bool supports_prompt(const TranscribeOptions& options) const override;
    bool uses_server_turn_detection() const override { return true; }
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }

    // What one request's session is built from; fails without a key.
    Result<RealtimeSessionConfig> session_config(const TranscribeOptions& options) const;
    const std::vector<std::string>& languages() const { return languages_; }

private:
    std::string api_key_;
    std::vector<std::string> languages_;
    std::string language_;
    EnvLookup env_;
    std::string host_;
    RealtimeTimings timings_;
};

}  // namespace parlox::transcription
