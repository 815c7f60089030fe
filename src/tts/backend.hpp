#pragma once

// Text-to-speech back ends: an OpenAI-style speech endpoint (Groq, OpenAI, a
// local speech server, OpenRouter) or Deepgram's speak endpoint. A back end is
// built for one read-aloud, sends one request and hands the answer on as a
// stream whose first bytes are always a RIFF/WAVE header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "runtime/task.hpp"
#include "tts/catalogue.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::tts {

// The answer of a speech request, read chunk by chunk. Dropping it closes the
// connection.
class TtsAudioStream {
public:
    virtual ~TtsAudioStream() = default;
    // The next audio bytes; none at the end of the answer. Not read again
    // after none or an error.
    virtual runtime::Task<Result<std::optional<std::string>>> next_chunk() = 0;
};

class TtsBackend {
public:
    virtual ~TtsBackend() = default;
    // One request for the whole text; returns once status and headers are in.
    virtual runtime::Task<Result<std::unique_ptr<TtsAudioStream>>> synthesize(std::string text) const = 0;
};

// The waits of a speech request. The service sets no limit of its own; these
// keep a silent or stalled server from holding a read-aloud for ever.
struct TtsLimits {
    std::chrono::milliseconds connect{10'000};
    // From the start of the request to its status and headers.
    std::chrono::milliseconds headers{30'000};
    // No body byte for this long ends the answer.
    std::chrono::milliseconds body_idle{30'000};
    // The whole answer, read as fast as it is played: a long text takes long.
    std::chrono::milliseconds total{3'600'000};
};

// How back ends reach the network besides their settings.
struct TtsClientOptions {
    EnvLookup env = process_env_lookup();          // proxy variables
    std::optional<std::filesystem::path> ca_file;  // tests only
    TtsLimits limits;
};

// Fixed hosts: no setting or variable sends a key anywhere else.
inline constexpr std::string_view kGroqSpeechUrl = "https://api.groq.com/openai/v1/audio/speech";
inline constexpr std::string_view kOpenAiSpeechUrl = "https://api.openai.com/v1/audio/speech";
inline constexpr std::string_view kDeepgramSpeakUrl = "https://api.deepgram.com/v1/speak";

// Builds the back end `config.backend` names; an empty key counts as none.
Result<std::unique_ptr<TtsBackend>> create_tts_backend(const config::TtsConfig& config,
                                                       std::optional<std::string> api_key,
                                                       const TtsClientOptions& options = {});

// Rate and channel count of a raw 16-bit little-endian PCM answer.
struct PcmFormat {
    std::uint32_t sample_rate = 24000;
    std::uint16_t channels = 1;
    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// Whether an answer of this content type (none when missing) is raw PCM, and
// in which format; none means a complete audio file handed on as it is.
std::optional<PcmFormat> raw_pcm_format(std::optional<std::string_view> content_type,
                                        std::string_view response_format);

// The 44-byte header with open lengths in front of raw PCM; bytes that begin
// with "RIFF" come back unchanged.
std::string wrap_pcm_as_wav(std::string bytes, PcmFormat format);

// Holds raw PCM back until it can tell whether the answer brings its own
// RIFF header (at most three bytes), then hands everything on; a WAV answer
// passes through untouched.
class AnswerFraming {
public:
    explicit AnswerFraming(std::optional<PcmFormat> pcm) : pcm_(pcm) {}
    // The bytes to hand on for this chunk; none while it still collects.
    std::optional<std::string> chunk(std::string bytes);
    // What is left at the end of the answer; none when nothing is.
    std::optional<std::string> end();

private:
    std::optional<PcmFormat> pcm_;
    std::string pending_;
    bool header_done_ = false;
};

}  // namespace parlox::tts
