/*
 * Chooses and configures the text-to-speech back end, and makes raw PCM answers readable as WAV by
 * putting a header in front. create_tts_backend() checks name and key and fills blank settings
 * from the catalogue. For the answer, raw_pcm_format() decides from content type and requested
 * format whether it is raw PCM; AnswerFraming, given such a format, collects just enough bytes for
 * wrap_pcm_as_wav() to tell raw samples from a complete WAV, and without one passes everything
 * through.
 */
#include "tts/backend.hpp"

#include <charconv>
#include <limits>

#include "config/validate_backend.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "tts/catalogue.hpp"
#include "tts/deepgram_aura.hpp"
#include "tts/openai_compat.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

constexpr const char* kBackendLog = "parloxd::tts";

constexpr std::string_view kMissingKey =
    "TTS is enabled but no API key is configured.\n"
    "Add an api_key to [tts], or configure the backend's key (e.g. [groq] api_key / PARLOX_GROQ_API_KEY).";

// A setting counts only when something is left once trimmed.
std::optional<std::string> set_value(const std::optional<std::string>& v) {
    // A blank setting such as "  " counts as none, so the callers' value_or() puts in the default;
    // " x " comes back as "x".
    if (!v) return std::nullopt;
    const auto t = utf8::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// Said once per back end: a key sent in the clear beyond this machine.
void warn_plain_http_key(const std::string& url, const std::optional<std::string>& key) {
    if (!key) return;
    auto parsed = parse_url(url);
    if (!parsed || parsed->scheme != "http" || !parsed->host || is_loopback_host(*parsed->host)) return;
    log::warn(kBackendLog,
              "[tts] url {} is plain http on another machine: the API key travels unencrypted; use https",
              net::display_url(url));
}

std::unique_ptr<TtsBackend> speech_server(const config::TtsConfig& config, std::optional<std::string> key,
                                          const TtsClientOptions& options) {
    OpenAiCompatTts::Settings s;
    s.url = set_value(config.url).value_or(std::string(kLocalSpeechUrl));
    const bool openrouter = config::check_url(s.url);
    s.response_format = config.response_format;
    // Case and surrounding blanks do not matter: " WAV " is changed to pcm too, while other
    // formats stay as configured.
    if (openrouter && utf8::equals_ascii_nocase(utf8::trim(config.response_format), "wav")) {
        log::debug(kBackendLog, "OpenRouter sends no WAV: asking {} for pcm instead", net::display_url(s.url));
        s.response_format = "pcm";
    }
    // The catalogue's defaults, so that the settings show what is spoken with.
    s.model = set_value(config.model).value_or(tts_backend_default_model(config.backend, s.url).value_or(""));
    // The model must be set first, as the default voice depends on it. Where the catalogue has no
    // default, the field stays empty.
    s.voice = set_value(config.voice).value_or(tts_backend_default_voice(config.backend, s.url, s.model).value_or(""));
    s.api_key = std::move(key);
    s.stream = true;
    warn_plain_http_key(s.url, s.api_key);
    return std::make_unique<OpenAiCompatTts>(std::move(s), options);
}

std::unique_ptr<TtsBackend> cloud(const config::TtsConfig& config, std::string key, std::string_view url,
                                  const TtsClientOptions& options) {
    OpenAiCompatTts::Settings s;
    s.url = std::string(url);
    s.model = set_value(config.model).value_or(tts_backend_default_model(config.backend, std::nullopt).value_or(""));
    s.voice = set_value(config.voice)
                  .value_or(tts_backend_default_voice(config.backend, std::nullopt, s.model).value_or(""));
    s.response_format = config.response_format;
    s.api_key = std::move(key);
    return std::make_unique<OpenAiCompatTts>(std::move(s), options);
}

// A decimal number with an optional leading "+"; none when it does not read
// or is 0.
template <typename T>
std::optional<T> positive_number(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    T out{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text must be a number that fits T: "+16000" gives 16000, while "16000Hz", "-1"
    // and, for an 8-bit T, "256" give none.
    if (ec != std::errc{} || end != v.data() + v.size() || out == 0) return std::nullopt;
    return out;
}

std::string_view trim_quotes(std::string_view v) {
    v = utf8::trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    // Low byte first whatever the machine's own order: 44100 is 0xAC44 and goes out in four bytes
    // as 44 AC 00 00. Bits beyond `bytes` are dropped.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Result<std::unique_ptr<TtsBackend>> create_tts_backend(const config::TtsConfig& config,
                                                       std::optional<std::string> api_key,
                                                       const TtsClientOptions& options) {
    if (api_key && api_key->empty()) api_key.reset();
    const std::string& name = config.backend;
    if (name == "tts-sidecar" || name == "openai-compat") return speech_server(config, std::move(api_key), options);
    // The name is checked before the key, so a mistyped back end gets this error. The speech
    // servers above have already returned, as they need no key.
    if (name != "groq" && name != "openai" && name != "deepgram") {
        return fail("Unknown TTS backend '" + name + "'. Valid options: groq, openai, tts-sidecar, deepgram");
    }
    if (!api_key) return fail(std::string(kMissingKey));
    if (name == "groq") {
        return cloud(config, std::move(*api_key), kGroqSpeechUrl, options);
    }
    if (name == "openai") {
        return cloud(config, std::move(*api_key), kOpenAiSpeechUrl, options);
    }
    // Only "deepgram" is left here. The catalogue must have a default model for it, because the
    // argument of value_or() is evaluated even when config.model is set.
    return std::unique_ptr<TtsBackend>(std::make_unique<DeepgramAuraTts>(
        std::move(*api_key), set_value(config.model).value_or(*tts_backend_default_model("deepgram", std::nullopt)), options));
}

std::optional<PcmFormat> raw_pcm_format(std::optional<std::string_view> content_type,
                                        std::string_view response_format) {
    std::string_view header = content_type.value_or("");
    // One byte outside printable ASCII and tab makes the whole header count as missing.
    for (const char c : header) {
        if (c != '\t' && (c < 32 || c > 126)) {
            header = {};
            break;
        }
    }
    const auto semicolon = header.find(';');
    const std::string_view media = utf8::trim(header.substr(0, semicolon));
    const bool pcm_type = utf8::equals_ascii_nocase(media, "audio/l16") || utf8::equals_ascii_nocase(media, "audio/pcm");
    // A PCM content type is enough by itself. A request for pcm counts only when the type is
    // missing or generic, so audio/wav in answer to pcm is still handed on as a file.
    const bool asked_pcm = utf8::equals_ascii_nocase(utf8::trim(response_format), "pcm") &&
                           (media.empty() || utf8::equals_ascii_nocase(media, "application/octet-stream"));
    if (!pcm_type && !asked_pcm) return std::nullopt;
    PcmFormat f;
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
    // For "audio/L16; rate=16000; channels=2" this gives 16000 Hz and 2 channels. Parts without
    // "=", unknown names and unreadable values are skipped, so the defaults of PcmFormat hold; of
    // a repeated parameter the last readable value wins.
    while (!rest.empty()) {
        const auto next = rest.find(';');
        const std::string_view part = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = utf8::to_lower(utf8::trim(part.substr(0, eq)));
        const std::string_view value = trim_quotes(part.substr(eq + 1));
        if (name == "rate") {
            if (auto r = positive_number<std::uint32_t>(value)) f.sample_rate = *r;
        } else if (name == "channels") {
            if (auto c = positive_number<std::uint8_t>(value)) f.channels = *c;
        }
    }
    log::debug(kBackendLog, "TTS answer may be raw PCM (content type {}): read as {} Hz, {} ch, 16-bit", header,
               f.sample_rate, f.channels);
    return f;
}

std::string wrap_pcm_as_wav(std::string bytes, PcmFormat format) {
    if (bytes.starts_with("RIFF")) return bytes;
    // The length is unknown while the answer is still streaming, so both size fields carry the
    // largest 32-bit value.
    constexpr std::uint64_t kOpen = 0xFFFFFFFFu;
    // Computed in 64 bits, since the product can exceed its 32-bit field and is capped below. At
    // 24000 Hz mono it is 48000.
    const std::uint64_t byte_rate = std::uint64_t{format.sample_rate} * format.channels * 2;
    std::string out;
    out.reserve(44 + bytes.size());
    out += "RIFF";
    put_le(out, kOpen, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, format.channels, 2);
    put_le(out, format.sample_rate, 4);
    put_le(out, byte_rate > std::numeric_limits<std::uint32_t>::max() ? kOpen : byte_rate, 4);
    put_le(out, std::uint64_t{format.channels} * 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, kOpen, 4);
    out += bytes;
    return out;
}

std::optional<std::string> AnswerFraming::chunk(std::string bytes) {
    if (!pcm_ || header_done_) return bytes;
    pending_ += bytes;
    // Four bytes are needed to compare with "RIFF". Raw chunks of 3 and 5 bytes give none and then
    // all 8 behind the header, 52 bytes.
    if (pending_.size() < 4) return std::nullopt;
    header_done_ = true;
    return wrap_pcm_as_wav(std::exchange(pending_, {}), *pcm_);
}

std::optional<std::string> AnswerFraming::end() {
    // An answer that ended after 1 to 3 bytes is still held here and gets its header now. An empty
    // answer yields none, not a bare header.
    if (!pcm_ || header_done_ || pending_.empty()) return std::nullopt;
    header_done_ = true;
    return wrap_pcm_as_wav(std::exchange(pending_, {}), *pcm_);
}

}  // namespace parlox::tts
