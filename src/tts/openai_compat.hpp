#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tts/backend.hpp"

namespace parlox::net {
class HttpClient;
}

namespace parlox::tts {

// An OpenAI-style speech endpoint: Groq, OpenAI, a local speech server or
// OpenRouter. The JSON body is model, voice, input, response_format and, when
// `stream` is set, stream: true.
class OpenAiCompatTts final : public TtsBackend {
public:
    struct Settings {
        std::string url;  // the endpoint, used unchanged
        std::string model;
        std::string voice;
        std::string response_format;
        std::optional<std::string> api_key;  // sent as "Bearer <key>"
        bool stream = false;
    };

    OpenAiCompatTts(Settings settings, const TtsClientOptions& options = {});
    ~OpenAiCompatTts() override;

    const Settings& settings() const { return settings_; }
    runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> synthesize(std::string text) const override;

private:
    Settings settings_;
    TtsLimits limits_;
    std::shared_ptr<net::HttpClient> client_;
};

}  // namespace parlox::tts
