/*
 * Collects the API keys and URL credentials of the config and the environment into one list, which
 * remember_known_secrets passes to remember_secret one at a time. Empty values are left out. A key
 * set in both places is listed twice.
 */
#include "config/known_secrets.hpp"

#include <array>
#include <optional>

#include "util/text_mask.hpp"
#include "util/url.hpp"

namespace parlox::config {
namespace {

constexpr std::array kKeyVariables = {"PARLOX_OPENAI_API_KEY", "PARLOX_GROQ_API_KEY", "PARLOX_DEEPGRAM_API_KEY",
                                      "PARLOX_ASR_SIDECAR_API_KEY"};

void add(std::vector<std::string>& out, const std::string& secret) {
    // An empty text is no secret, and as a search text it would be found at every position of a
    // message.
    if (!secret.empty()) out.push_back(secret);
}

void add(std::vector<std::string>& out, const std::optional<std::string>& secret) {
    if (secret) add(out, *secret);
}

void add_url_credentials(std::vector<std::string>& out, const std::optional<std::string>& text) {
    // A URL that is absent or does not parse adds nothing; its section's api_key is added
    // separately.
    if (!text) return;
    auto url = parse_url(*text);
    if (!url) return;
    for (const std::string* part : {&url->username, &url->password}) {
        add(out, *part);
        // A peer may send back either form, so a password written `p%40ss` is listed as it stands
        // and as `p@ss`. One without escapes is listed once.
        if (const std::string decoded = percent_decode(*part); decoded != *part) add(out, decoded);
    }
}

}  // namespace

std::vector<std::string> known_secrets(const Config& config, const EnvLookup& env) {
    std::vector<std::string> out;
    if (config.deepgram) add(out, config.deepgram->api_key);
    if (config.groq) add(out, config.groq->api_key);
    if (config.openai) add(out, config.openai->api_key);
    if (config.asr_sidecar) {
        add(out, config.asr_sidecar->api_key);
        add_url_credentials(out, config.asr_sidecar->url);
    }
    if (config.openai_compatible_realtime) {
        add(out, config.openai_compatible_realtime->api_key);
        add_url_credentials(out, config.openai_compatible_realtime->url);
    }
    if (config.llm) {
        add(out, config.llm->api_key);
        add_url_credentials(out, config.llm->api_url);
    }
    if (config.tts) {
        add(out, config.tts->api_key);
        add_url_credentials(out, config.tts->url);
    }
    if (config.recording) add_url_credentials(out, config.recording->diarization_url);
    for (const char* name : kKeyVariables) add(out, env(name));
    return out;
}

void remember_known_secrets(const Config& config, const EnvLookup& env) {
    for (const std::string& secret : known_secrets(config, env)) remember_secret(secret);
}

}  // namespace parlox::config
