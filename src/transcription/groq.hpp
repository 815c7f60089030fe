/*
 * Declares a back end that keeps an API key and an endpoint string as private state and offers
 * plain and timed transcription as coroutines. Both take the audio as a byte view;
 * post_groq_request also takes a content type, a file name and granularities.
 */
#pragma once

// Groq's OpenAI-compatible transcription endpoint: the default back end.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/openai_rest.hpp"

namespace parlox::transcription {

class GroqBackend final : public HttpBatchBackend {
public:
    // `base_url` is fixed by the factory; tests point it at a local fake.
    GroqBackend(std::string api_key, HttpBackendDeps deps, std::string base_url = "https://api.groq.com");

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;

    // The vector belongs to the call, but its strings are only views, like the other arguments, so
    // the caller keeps what they point to alive until the task has finished.
    runtime::Task<Result<std::string>> post_groq_request(std::string_view content_type, std::string_view file_name,
                                                         audio::ByteView audio,
                                                         std::vector<std::string_view> granularities,
                                                         const TranscribeOptions& options) const;

private:
    std::string api_key_;
    std::string endpoint_;
};

}  // namespace parlox::transcription
