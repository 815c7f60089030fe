#pragma once

// A self-hosted server that speaks the realtime protocol in the Lemonade or
// llama.cpp dialect, at a URL of the user's choice.

#include <memory>
#include <optional>
#include <string>

#include "config/realtime_settings.hpp"
#include "transcription/backend.hpp"
#include "transcription/openai_realtime_protocol/engine.hpp"

namespace parlox::transcription {

class OpenAiCompatibleRealtimeBackend final : public TranscriptionBackend {
public:
    struct Settings {
        std::string url;       // trimmed, query kept
        std::string endpoint;  // no credentials, query or fragment
        std::string model;
        std::optional<std::string> api_key;
        config::TurnDetection turn_detection = config::TurnDetection::ServerVad;
        RealtimeProfile profile = RealtimeProfile::Lemonade;
    };

    explicit OpenAiCompatibleRealtimeBackend(Settings settings, RealtimeTimings timings = {})
        : settings_(std::move(settings)), timings_(timings) {}

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Status> transcribe_stream(runtime::Receiver<AudioChunk> chunks, runtime::Sender<std::string> text,
                                            TranscribeOptions options) const override;
    bool is_streaming() const override { return true; }
    bool supports_prompt(const TranscribeOptions&) const override { return false; }
    // By profile: llama.cpp deltas carry their own spaces, Lemonade's whole
    // transcripts need one between them.
    bool uses_server_turn_detection() const override { return settings_.profile == RealtimeProfile::LlamaCpp; }
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }

    const Settings& settings() const { return settings_; }
    RealtimeSessionConfig session_config() const;
    // A blank model in the request becomes the configured one.
    TranscribeOptions prepared(TranscribeOptions options) const;

private:
    Settings settings_;
    RealtimeTimings timings_;
};

// Checks in order: URL present, parsable, ws or wss; model present; profile
// lemonade or llamacpp; turn detection known. Every text is trimmed first.
Result<std::shared_ptr<OpenAiCompatibleRealtimeBackend>> new_openai_compatible_realtime(
    const std::string& url, const std::string& model, const std::string& profile, const std::string& turn_detection,
    const std::optional<std::string>& api_key, RealtimeTimings timings = {});

}  // namespace parlox::transcription
