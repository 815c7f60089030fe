/*
 * Decides where a transcription back end's key comes from and reports it in masked form only.
 * backend_key_source passes the configured name to key_source_for, which picks the variable and
 * the config section that belong to it. For most hosted back ends provider then applies one order:
 * environment, config, Missing.
 */
#include "config/key_source.hpp"

#include "config/load.hpp"
#include "config/validate_backend.hpp"
#include "util/utf8.hpp"

namespace parlox::config {

namespace {

KeySource provider(const EnvLookup& env, const char* variable, const std::string* config_key) {
    // The daemon's own rule: a non-empty variable counts.
    if (auto value = env_value(env, variable)) return {KeySource::Kind::FromEnvironment, mask_key(*value), variable, {}};
    // An empty key in the config counts as absent and falls through to the default KeySource,
    // whose kind is Missing.
    if (config_key && !config_key->empty()) return {KeySource::Kind::FromConfig, mask_key(*config_key), {}, {}};
    return {};
}

template <typename Section>
const std::string* key_of(const std::optional<Section>& section) {
    // Points into the config instead of copying; null tells provider that the section is absent.
    return section ? &section->api_key : nullptr;
}

}  // namespace

bool is_openrouter_url(std::string_view text) { return check_url(text); }

KeySource key_source_for(std::string_view b, const Config& config, const EnvLookup& env) {
    if (b == "local" || b == "local-whisper" || b == "local-vosk" || b == "local-parakeet") {
        return {KeySource::Kind::NotNeeded, {}, {}, {}};
    }
    if (b == "groq") return provider(env, "PARLOX_GROQ_API_KEY", key_of(config.groq));
    if (b == "openai" || b == "openai-realtime") return provider(env, "PARLOX_OPENAI_API_KEY", key_of(config.openai));
    if (b == "deepgram" || b == "deepgram-streaming") {
        return provider(env, "PARLOX_DEEPGRAM_API_KEY", key_of(config.deepgram));
    }
    if (b == "asr" || b == "vibevoice" || b == "asr-sidecar") {
        // The sidecar's variable counts when it is not blank.
        if (auto value = env("PARLOX_ASR_SIDECAR_API_KEY"); value && !utf8::trim(*value).empty()) {
            return {KeySource::Kind::FromEnvironment, mask_key(utf8::trim(*value)), "PARLOX_ASR_SIDECAR_API_KEY", {}};
        }
        if (config.asr_sidecar && config.asr_sidecar->api_key && !utf8::trim(*config.asr_sidecar->api_key).empty()) {
            return {KeySource::Kind::FromConfig, mask_key(utf8::trim(*config.asr_sidecar->api_key)), {}, {}};
        }
        const std::string url = config.asr_sidecar ? config.asr_sidecar->url : AsrSidecarConfig{}.url;
        // On an OpenRouter URL a key is required, so its absence is Missing, not Optional. Without
        // a section the key stays Optional.
        if (config.asr_sidecar && is_openrouter_url(url)) return {};
        return {KeySource::Kind::Optional, {}, {}, "API key"};
    }
    if (b == "openai-compatible-realtime") {
        // No environment variable is consulted for this back end; a blank key in the section
        // counts as none.
        const auto& section = config.openai_compatible_realtime;
        if (section && section->api_key && !utf8::trim(*section->api_key).empty()) {
            return {KeySource::Kind::FromConfig, mask_key(utf8::trim(*section->api_key)), {}, {}};
        }
        return {KeySource::Kind::Optional, {}, {}, "bearer token"};
    }
    // A back end name not listed above reports Missing.
    return {};
}

KeySource backend_key_source(const Config& config, const EnvLookup& env) {
    return key_source_for(config.general.backend, config, env);
}

}  // namespace parlox::config
