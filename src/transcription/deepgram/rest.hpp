#pragma once

// Deepgram's pre-recorded listen API: a whole clip in one HTTPS POST of its
// raw bytes, for dictations and for timed segments with speaker labels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "transcription/backend.hpp"
#include "transcription/deepgram/listen_query.hpp"
#include "transcription/flac.hpp"
#include "transcription/openai_rest.hpp"

namespace parlox::transcription {

// The [deepgram] switches, fixed when a back end is built.
struct DeepgramSwitches {
    bool smart_format = true;
    bool numerals = false;
    bool paragraphs = false;
};

class DeepgramBackend final : public TranscriptionBackend {
public:
    // `host` is kDeepgramHost; tests give a local fake's "127.0.0.1:<port>".
    DeepgramBackend(std::string api_key, DeepgramSwitches switches, HttpBackendDeps deps,
                    std::string host = std::string(kDeepgramHost), FlacEncoder encoder = wav_to_flac);

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    bool is_streaming() const override { return false; }
    bool supports_prompt(const TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    std::optional<std::uint32_t> max_request_secs() const override { return 3600; }

    // One POST of `audio` (copied) as `mime`; the body of a 2xx answer. Any
    // other status is an error keeping it: RetryableHttpError for 429, 500,
    // 502 to 504 and 520 to 524, else HttpStatusError.
    runtime::Task<Result<std::string>> deepgram_post_audio(audio::ByteView audio, std::string_view mime,
                                                           net::QueryPairs extra,
                                                           const TranscribeOptions& options) const;

private:
    std::string api_key_;
    std::string listen_url_;
    HttpBackendDeps deps_;
    std::shared_ptr<net::HttpClient> client_;
    DeepgramSwitches switches_;
    FlacEncoder encoder_;
};

std::shared_ptr<DeepgramBackend> new_deepgram_rest(std::string api_key, DeepgramSwitches switches,
                                                   HttpBackendDeps deps, std::string host = std::string(kDeepgramHost));

// The answer of an utterances request as segments: one per utterance with
// text, else one from the first channel's first alternative.
Result<std::vector<Segment>> utterances_to_segments(std::string_view body);

// The message of a failed answer: "Deepgram API: invalid API key: ..." for
// 401 and 403, "... rate limited: ..." for 429, else the generic form.
Error deepgram_answer_error(std::uint16_t status, std::optional<Wait> retry_after, std::string_view body,
                            const std::vector<std::string>& keys = {});

}  // namespace parlox::transcription
