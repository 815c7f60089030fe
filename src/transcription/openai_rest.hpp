#pragma once

// OpenAI's REST transcription endpoint, and what every HTTP back end shares:
// the multipart form, the POST with its limits, the reading of an error
// answer and the phrase-by-phrase path for long audio.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/blocking.hpp"
#include "transcription/backend.hpp"
#include "transcription/retry.hpp"
#include "util/env.hpp"

namespace parlox::transcription {

// A sidecar may think about the audio for minutes before it answers: a
// request may take this long beyond the length of its clip.
inline constexpr std::chrono::milliseconds kSidecarAnswerBase{120'000};

// What the HTTP back ends are built with besides their settings.
struct HttpBackendDeps {
    runtime::BlockingPool* pool = nullptr;  // FLAC encoding and phrase cutting
    EnvLookup env = process_env_lookup();   // keys read at request time; proxies
    Sleeper sleep = timer_sleeper();        // between retries of a phrase
    std::optional<std::filesystem::path> ca_file;  // tests only
    std::chrono::milliseconds sidecar_answer_base = kSidecarAnswerBase;  // tests shorten it
};

// How the form of one back end differs from the others'.
struct FormShape {
    std::optional<std::string_view> response_format;
    std::vector<std::string_view> granularities;
    std::string_view prompt_field = "prompt";
};

// "file", "model", then the shape's fields, "language" unless it is "auto",
// the prompt when there is one.
std::vector<net::Part> build_transcription_form(audio::ByteView audio, std::string_view file_name,
                                                std::string_view content_type, const FormShape& shape,
                                                const TranscribeOptions& options);

inline constexpr std::size_t kCloudUploadLimit = 26'214'400;

// "audio file too large (...)" or "cannot transcribe empty audio"; nothing for
// a size that may be sent.
std::optional<Error> upload_size_error(std::size_t size, std::size_t limit, std::string_view limit_label);

// POSTs a form; a time-out is a transfer failure like any other.
runtime::Task<Result<net::Response>> post_form(net::HttpClient& client, std::string url,
                                               std::vector<net::Part> parts, std::optional<std::string> key,
                                               net::Limits limits);

// A non-2xx answer of Groq or OpenAI ({"error": {"message": ...}}) as the
// error the retry loop sorts; `service` is "Groq" or "OpenAI". The body's
// text goes through the peer-text masking, with `keys` (the request's own).
Error cloud_answer_error(std::string_view service, std::uint16_t status, std::optional<Wait> retry_after,
                         std::string_view body, const std::vector<std::string>& keys = {});

// Whole-chunk audio cut at pauses, each phrase sent through `backend`'s
// transcribe under the retry loop; segments over each phrase's span.
runtime::Task<Result<std::vector<Segment>>> transcribe_phrases(const TranscriptionBackend& backend,
                                                               runtime::BlockingPool& pool, const Sleeper& sleep,
                                                               audio::ByteView wav, const TranscribeOptions& options);

// A successful answer's required "text" member; `type_name` names the
// record in the reader's error ("struct OpenAITranscriptionResponse").
Result<std::string> read_text_answer(std::string_view body, std::string_view type_name);

// The answer of a plain request as the transcript, trimmed; a blank one
// logs "<service> returned empty transcription" and is no error.
Result<std::string> transcript_of(Result<std::string> body, std::string_view type_name, std::string_view service);
// The answer of a timed request as its segments.
Result<std::vector<Segment>> verbose_segments_of(Result<std::string> body);

// What the HTTP batch back ends share: their answers to the queries, one
// client for all their requests, and what they were built with.
class HttpBatchBackend : public TranscriptionBackend {
public:
    bool is_streaming() const final { return false; }
    bool supports_prompt(const TranscribeOptions&) const final { return true; }
    bool uses_server_turn_detection() const final { return false; }
    std::optional<std::uint32_t> max_request_secs() const final { return 600; }

protected:
    explicit HttpBatchBackend(HttpBackendDeps deps);

    HttpBackendDeps deps_;
    std::shared_ptr<net::HttpClient> client_;
};

// "verbose_json" for models named "whisper...", else "json".
std::string_view openai_response_format(std::string_view model);

class OpenAiRestBackend final : public HttpBatchBackend {
public:
    // `base_url` is fixed by the factory; tests point it at a local fake.
    OpenAiRestBackend(std::string api_key, HttpBackendDeps deps, std::string base_url = "https://api.openai.com");

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;

    runtime::Task<Result<std::string>> post_transcription_request(std::string_view content_type,
                                                                  std::string_view file_name, audio::ByteView audio,
                                                                  std::string_view response_format,
                                                                  std::vector<std::string_view> granularities,
                                                                  const TranscribeOptions& options) const;

private:
    std::string api_key_;
    std::string endpoint_;
};

}  // namespace parlox::transcription
