#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tts/backend.hpp"

namespace parlox::net {
class HttpClient;
}

namespace parlox::tts {

inline constexpr std::string_view kDeepgramDefaultModel = "aura-2-thalia-en";

// Deepgram's speak endpoint, asked for 16-bit WAV; the answer is handed on
// byte for byte.
class DeepgramAuraTts final : public TtsBackend {
public:
    // `endpoint` is the speak URL without its query; tests point it at a
    // local server.
    DeepgramAuraTts(std::string api_key, std::string model, const TtsClientOptions& options = {},
                    std::string endpoint = std::string(kDeepgramSpeakUrl));
    ~DeepgramAuraTts() override;

    const std::string& model() const { return model_; }
    runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> synthesize(std::string text) const override;

private:
    std::string api_key_;
    std::string model_;
    std::string endpoint_;
    TtsLimits limits_;
    std::shared_ptr<net::HttpClient> client_;
};

}  // namespace parlox::tts
