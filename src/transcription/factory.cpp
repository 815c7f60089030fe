/*
 * Picks the transcription back end for a configured name, and works out the model, options, cache
 * identity and label for that name. create_backend chooses the class with its key and address,
 * while recording_transcribe_options supplies the model and prompt for each call, so a caller
 * passes both the same name. Sidecar and local whisper have several accepted names; two small
 * predicates keep the functions in step on them. Cloud and sidecar keys are looked up in the
 * environment before the configuration, and no state is kept between calls.
 */
#include "transcription/factory.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/backend_names.hpp"
#include "config/defaults.hpp"
#include "config/validate_backend.hpp"
#include "config/vocabulary.hpp"
#include "log/log.hpp"
#include "transcription/asr_sidecar.hpp"
#include "transcription/deepgram/rest.hpp"
#include "transcription/deepgram/streaming.hpp"
#include "transcription/groq.hpp"
#include "transcription/local_parakeet.hpp"
#include "transcription/local_whisper.hpp"
#include "transcription/local_vosk.hpp"
#include "transcription/openai_compatible_realtime.hpp"
#include "transcription/openai_realtime.hpp"
#include "transcription/openai_realtime_protocol/engine.hpp"
#include "util/file_bytes.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::transcription {

namespace {

constexpr const char* kFactoryLog = "parloxd::transcription";
constexpr std::string_view kVibeVoiceModel = "microsoft/VibeVoice-ASR-HF";
constexpr std::string_view kOpenRouterModel = "openai/whisper-large-v3-turbo";
// The identity text stops growing here: pauses of 900 and 2000 both give phrase_silence_ms=900,
// while 400 stays 400.
constexpr std::uint64_t kIdentitySilenceCapMs = 900;

// The section's key is returned as it stands, so an empty string in the configuration comes back
// as a present but empty key. key_or_warn treats that the same as no key.
std::optional<std::string> cloud_key(const EnvLookup& env, const std::string& variable,
                                     const std::optional<std::string>& section_key) {
    if (auto v = config::env_value(env, variable)) return v;
    return section_key;
}

// A template because each cloud section has its own type; all it needs is an api_key member. A
// missing section and a section without a key both come out as nullopt.
template <typename Section>
std::optional<std::string> section_key(const std::optional<Section>& section) {
    if (!section) return std::nullopt;
    return section->api_key;
}

// An absent or empty key warns; the back end then refuses or fails on its own.
std::string key_or_warn(std::optional<std::string> key, std::string_view warning) {
    if (!key || key->empty()) {
        log::warn(kFactoryLog, "{}", warning);
        // Empty text means "no key" from here on. GroqBackend, for one, tests for it before it
        // posts anything.
        return {};
    }
    return std::move(*key);
}

// With a data home of /data and the leaf parakeet-eou-120m this gives
// /data/parlox/models/parakeet-eou-120m.
std::string data_model_path(const EnvLookup& env, std::string_view leaf) {
    const auto data = xdg::data_home(env);
    const std::filesystem::path base = data ? *data : std::filesystem::path("~/.local/share");
    return path_text(base / "parlox" / "models" / leaf);
}

// backend_identity and recording_model_label both read the path here, and create_backend uses the
// same rule, so the model loaded, the cache identity and the label agree. A section that is
// present decides the path alone; the default is used only without one.
std::string whisper_path(const config::Config& config, const EnvLookup& env) {
    return config.local_whisper ? config.local_whisper->model_path : config::default_local_whisper_model_path(env);
}

// Use these two predicates instead of comparing with one literal. A name missed in create_backend
// would fall through to Groq.
bool is_sidecar(std::string_view name) { return name == "asr-sidecar" || name == "asr" || name == "vibevoice"; }
bool is_local_whisper(std::string_view name) { return name == "local-whisper" || name == "local"; }

// Compares text and looks nothing up; the IPv6 address is expected in its brackets.
bool loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// A key over plain HTTP to another machine can be read on the way.
void warn_on_cleartext_key(const std::string& url) {
    auto parsed = parse_url(url);
    // A URL that does not parse or has no host gives no warning. The check only logs:
    // create_backend goes on to build the back end with the key either way.
    if (!parsed || parsed->scheme != "http" || !parsed->host || loopback_host(*parsed->host)) return;
    log::warn(kFactoryLog,
              "the ASR sidecar API key goes unencrypted over http:// to {}; use https:// or a sidecar on this machine",
              net::display_url(url));
}

// The named back end and the fall-backs all build Groq here, so they share one fixed base URL. An
// empty key is accepted at this point and refused when a request is made.
std::shared_ptr<const TranscriptionBackend> groq_backend(std::string key, const HttpBackendDeps& deps) {
    return std::make_shared<GroqBackend>(std::move(key), deps, std::string(kGroqBaseUrl));
}

// Callers log why they fall back before coming here. A missing key becomes empty text, and each
// request then fails with an error that says how to set one.
std::shared_ptr<const TranscriptionBackend> groq_fallback(const config::Config& config, const HttpBackendDeps& deps) {
    return groq_backend(groq_api_key(config, deps.env).value_or(""), deps);
}

// Drops only a password: it changes no transcript and must not be stored.
std::string without_password(const std::string& url) {
    // parse_url only tells whether there is a password. The cut is made in the original text, so
    // the rest keeps the spelling it has in the configuration.
    auto parsed = parse_url(url);
    if (!parsed || parsed->password.empty()) return url;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const std::size_t authority = scheme_end + 3;
    // The authority ends at the first '/', '?' or '#'. When none follows, find_first_of gives npos
    // and min turns that into the length of the text.
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    // The last '@' in the authority separates the user information from the host, so a password
    // that itself contains '@' is removed whole.
    const std::size_t at = url.rfind('@', authority_end);
    if (at == std::string::npos || at < authority) return url;
    const std::size_t colon = url.find(':', authority);
    // A colon after the '@' introduces a port, not a password.
    if (colon == std::string::npos || colon > at) return url;
    // Keeps the user name and the '@': me:pw@host becomes me@host. Two addresses that differ only
    // in the password therefore get one identity.
    return url.substr(0, colon) + url.substr(at);
}

// The values are given by position, so their order must follow the fields of DeepgramSwitches.
// Without a section the struct's own defaults apply.
DeepgramSwitches deepgram_switches(const config::Config& config) {
    if (!config.deepgram) return {};
    return {config.deepgram->smart_format, config.deepgram->numerals, config.deepgram->paragraphs};
}

}  // namespace

std::optional<std::string> groq_api_key(const config::Config& config, const EnvLookup& env) {
    return cloud_key(env, "PARLOX_GROQ_API_KEY", section_key(config.groq));
}
std::optional<std::string> openai_api_key(const config::Config& config, const EnvLookup& env) {
    return cloud_key(env, "PARLOX_OPENAI_API_KEY", section_key(config.openai));
}
std::optional<std::string> deepgram_api_key(const config::Config& config, const EnvLookup& env) {
    return cloud_key(env, "PARLOX_DEEPGRAM_API_KEY", section_key(config.deepgram));
}

std::optional<std::string> asr_sidecar_api_key(const config::Config& config, const EnvLookup& env) {
    const auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        const std::string_view t = utf8::trim(*v);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    // A blank variable counts as unset: two spaces fall through to the section's key, while " abc
    // " gives "abc".
    if (auto k = trimmed(env("PARLOX_ASR_SIDECAR_API_KEY"))) return k;
    return config.asr_sidecar ? trimmed(config.asr_sidecar->api_key) : std::nullopt;
}

// The section's own key wins, and an empty one counts as absent. Environment variables matter only
// once the lookup moves on to the key of a cloud service.
std::optional<std::string> tts_api_key(const config::Config& config, const EnvLookup& env) {
    if (config.tts) {
        if (config.tts->api_key && !config.tts->api_key->empty()) return config.tts->api_key;
        const std::string& backend = config.tts->backend;
        if (backend == "openai") return openai_api_key(config, env);
        if (backend == "deepgram") return deepgram_api_key(config, env);
        // Must return before the Groq default below, which would otherwise hand the Groq key to a
        // back end that is not Groq.
        if (backend == "tts-sidecar" || backend == "openai-compat") return std::nullopt;
    }
    // Reached without a tts section, or with a backend name not handled above.
    return groq_api_key(config, env);
}

// The request, the model choice and the cache identity take the address from here, so they cannot
// disagree about it.
std::string asr_sidecar_url(const config::Config& config) {
    return config.asr_sidecar ? config.asr_sidecar->url : config::default_asr_sidecar_url();
}

// Each branch returns, so only an unmatched name reaches the last two lines. Local whisper and the
// OpenAI-compatible back end receive their model here; the Groq, OpenAI, Deepgram and sidecar
// branches pass none, and theirs comes from backend_model_name through the options of a call.
std::shared_ptr<const TranscriptionBackend> create_backend(std::string_view name, const config::Config& config,
                                                           const HttpBackendDeps& deps) {
    const EnvLookup& env = deps.env;
    if (name == "groq") {
        std::string key = key_or_warn(groq_api_key(config, env), "no Groq API key configured");
        log::info(kFactoryLog, "using Groq transcription backend");
        return groq_backend(std::move(key), deps);
    }
    if (name == "openai" || name == "openai-realtime") {
        std::string key = key_or_warn(openai_api_key(config, env), "no OpenAI API key configured");
        if (name == "openai") {
            log::info(kFactoryLog, "using OpenAI REST transcription backend");
            return std::make_shared<OpenAiRestBackend>(std::move(key), deps, std::string(kOpenAiBaseUrl));
        }
        log::info(kFactoryLog, "using OpenAI Realtime transcription backend");
        // The key may come from the environment with no openai section present, hence the empty
        // language list for that case.
        return std::make_shared<OpenAiRealtimeBackend>(
            std::move(key), config.openai ? config.openai->languages : std::vector<std::string>{},
            config.general.language, env);
    }
    if (name == "deepgram" || name == "deepgram-streaming") {
        std::string key = key_or_warn(deepgram_api_key(config, env), "no Deepgram API key configured");
        const bool streaming = name == "deepgram-streaming";
        log::info(kFactoryLog, "using Deepgram {} transcription backend", streaming ? "streaming" : "REST");
        if (streaming) return std::make_shared<DeepgramStreamingBackend>(std::move(key), deepgram_switches(config), deps);
        return new_deepgram_rest(std::move(key), deepgram_switches(config), deps);
    }
    if (is_sidecar(name)) {
        // A sidecar may run without a key, so this bypasses key_or_warn: nullopt is passed on and
        // nothing is logged about it.
        const auto key = asr_sidecar_api_key(config, env);
        if (key) log::info(kFactoryLog, "ASR sidecar API key configured");
        const std::string url = asr_sidecar_url(config);
        log::info(kFactoryLog, "using ASR sidecar transcription backend ({})", net::display_url(url));
        if (key) warn_on_cleartext_key(url);
        return std::make_shared<AsrSidecarBackend>(url, key, deps);
    }
    if (is_local_whisper(name)) {
        // Without a section only the model path is given; the remaining fields keep the defaults
        // of LocalWhisperConfig.
        const config::LocalWhisperConfig section =
            config.local_whisper ? *config.local_whisper : config::LocalWhisperConfig{whisper_path(config, env)};
        log::info(kFactoryLog, "using local whisper transcription backend (model: {}, segmentation: {}, flash_attn: {})",
                  section.model_path, section.segmentation, section.flash_attn ? "true" : "false");
        LocalWhisperSettings settings{section.model_path, section.flash_attn, parse_segmentation(section.segmentation),
                                      section.phrase_silence_ms};
        // deps.pool must be set, as it is dereferenced here.
        return std::make_shared<LocalWhisperBackend>(std::move(settings), built_in_whisper_engine(), *deps.pool);
    }
    if (name == "local-vosk") {
        const std::string path = config.local_vosk ? config.local_vosk->model_path
                                                   : data_model_path(env, "vosk-model-small-en-us-0.15");
        log::info(kFactoryLog, "using Vosk transcription backend (model: {})", path);
        return std::make_shared<LocalVoskBackend>();
    }
    if (name == "local-parakeet") {
        const std::string path =
            config.local_parakeet ? config.local_parakeet->model_path : data_model_path(env, "parakeet-eou-120m");
        log::info(kFactoryLog, "using Parakeet transcription backend (model: {})", path);
        return std::make_shared<LocalParakeetBackend>();
    }
    if (name == "openai-compatible-realtime") {
        if (!config.openai_compatible_realtime) {
            log::warn(kFactoryLog,
                      "openai-compatible-realtime backend selected but config section is missing; falling back to groq");
            return groq_fallback(config, deps);
        }
        const config::OpenAiCompatibleRealtimeConfig section = *config.openai_compatible_realtime;
        const std::string endpoint = realtime_endpoint_label(section.url);
        log::info(kFactoryLog, "using OpenAI-compatible realtime transcription backend ({}, profile={}, turn_detection={})",
                  endpoint, section.profile, section.turn_detection);
        // The key comes from the section alone; no environment variable is looked up for it in
        // this branch.
        auto backend = new_openai_compatible_realtime(section.url, section.model, section.profile,
                                                      section.turn_detection, section.api_key);
        // A failure to build arrives as an error value, not an exception, and is turned into a
        // warning and Groq. The log shows the endpoint label, not the configured URL.
        if (!backend) {
            log::warn(kFactoryLog, "failed to initialize OpenAI-compatible realtime backend for {}: {}; falling back to groq",
                      endpoint, backend.error().message());
            return groq_fallback(config, deps);
        }
        return *backend;
    }
    log::warn(kFactoryLog, "unknown backend '{}', falling back to groq", name);
    return groq_fallback(config, deps);
}

// Where a section is present its model is used, and a default stands in only when the section is
// absent. The local names give fixed labels: local whisper's real model is the file that
// create_backend passes on.
std::string backend_model_name(std::string_view name, const config::Config& config) {
    if (name == "groq") return config.groq ? config.groq->model : config::default_groq_model();
    if (name == "openai") return config.openai ? config.openai->model : config::default_openai_model();
    // Shares the openai section's model with the REST back end but has a default of its own.
    if (name == "openai-realtime") return config.openai ? config.openai->model : "gpt-realtime-whisper";
    if (name == "deepgram" || name == "deepgram-streaming") return config::deepgram_model(config);
    if (name == "openai-compatible-realtime") {
        return config.openai_compatible_realtime ? config.openai_compatible_realtime->model
                                                 : config::default_realtime_model();
    }
    if (is_sidecar(name)) {
        std::string model = config.asr_sidecar ? config.asr_sidecar->model : config::default_asr_sidecar_model();
        // Both conditions must hold. A sidecar model with any other name goes out as configured,
        // whatever the URL.
        if (model == kVibeVoiceModel && config::check_url(asr_sidecar_url(config))) {
            log::debug(kFactoryLog, "OpenRouter has no {}: sending {} instead", model, kOpenRouterModel);
            model = kOpenRouterModel;
        }
        return model;
    }
    if (is_local_whisper(name)) return "base.en";
    if (name == "local-vosk") return "small-en-us";
    if (name == "local-parakeet") return "eou-120m";
    // create_backend sends an unknown name to Groq, so it gets Groq's default model here.
    return config::default_groq_model();
}

TranscribeOptions recording_transcribe_options(std::string_view name, const config::Config& config,
                                               std::string_view language) {
    TranscribeOptions o;
    o.language = std::string(language);
    o.model = backend_model_name(name, config);
    // Both OpenAI back ends read one configured model, so a realtime name can turn up for the REST
    // one. Under "openai", "GPT-Realtime-Whisper" becomes "gpt-transcribe", with case ignored;
    // under "openai-realtime" it is left alone.
    if (name == "openai" && (utf8::equals_ascii_nocase(o.model, "gpt-realtime-whisper") ||
                             utf8::equals_ascii_nocase(o.model, "gpt-live-transcribe"))) {
        o.model = "gpt-transcribe";
    }
    o.vocabulary = config.general.vocabulary;
    // Must come after the vocabulary is set, since the prompt is made from it. Local whisper gets
    // no prompt but still carries the vocabulary.
    if (!is_local_whisper(name)) o.prompt = config::transcription_prompt(std::nullopt, o.vocabulary);
    o.diarize = false;
    o.vad = config::vad_kind(config.audio);
    o.soft_voices = true;
    return o;
}

// The text is the value compared, so field order and spelling count: a changed format makes the
// identity differ even though the settings did not. Names outside the two groups give empty text.
std::string backend_identity(std::string_view name, const config::Config& config, const EnvLookup& env) {
    if (is_sidecar(name)) return "url=" + without_password(asr_sidecar_url(config));
    if (is_local_whisper(name)) {
        const std::string path = whisper_path(config, env);
        // Without a section 400 has to equal the default in LocalWhisperConfig, which
        // create_backend uses then; otherwise the identity would describe settings that were not
        // in force.
        const std::uint64_t silence = config.local_whisper ? config.local_whisper->phrase_silence_ms : 400;
        const bool flash = config.local_whisper && config.local_whisper->flash_attn;
        return fmt::format("model_path={}\nphrase_silence_ms={}\nflash_attn={}", path,
                           std::min(silence, kIdentitySilenceCapMs), flash ? "true" : "false");
    }
    return {};
}

// For local whisper the requested model is a fixed label, so the file name is shown instead:
// /data/models/small.bin gives small.bin. A path ending in a slash has no file name and is shown
// whole.
std::string recording_model_label(std::string_view name, const config::Config& config, const TranscribeOptions& options,
                                  const EnvLookup& env) {
    if (!is_local_whisper(name)) return options.model;
    const std::string path = whisper_path(config, env);
    const std::filesystem::path file = std::filesystem::path(path).filename();
    return file.empty() ? path : path_text(file);
}

}  // namespace parlox::transcription
