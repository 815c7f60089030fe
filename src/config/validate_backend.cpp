/*
 * Judges whether the selected transcription back end has what it needs. The main step rejects a
 * name the table does not know, then takes one branch by name: cloud back ends need a key from
 * their section or the environment, local ones get a warning when the model path does not exist,
 * and server back ends fail without a usable URL. A missing key becomes an error or a warning
 * through missing_api_key_message. The same key probes also answer the daemon's wider question
 * whether anything is configured, whichever back end is selected.
 */
#include "config/validate_backend.hpp"

#include <sys/stat.h>

#include "config/backend_names.hpp"
#include "config/realtime_settings.hpp"
#include "config/validate.hpp"
#include "config/validate_steps.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// A null `section_key` means the section is absent. Null and the empty string both fall through to
// the variable, which is looked up only then, so a key in config.toml wins over the environment.
bool key_present(const std::string* section_key, const EnvLookup& env, const std::string& variable) {
    if (section_key && !section_key->empty()) return true;
    return env_value(env, variable).has_value();
}

template <typename Section>
const std::string* api_key_of(const std::optional<Section>& section) {
    // The pointer refers into the caller's section, so it must not outlive the Config.
    return section ? &section->api_key : nullptr;
}

// Keeps the order of the table and puts the separator before each name but the first, so two
// matches with " and " give "a and b". No match gives an empty string.
std::string joined_names(BackendNameKind kind, std::string_view separator) {
    std::string out;
    for (const auto& entry : backend_names()) {
        if (entry.kind != kind) continue;
        if (!out.empty()) out += separator;
        out += entry.name;
    }
    return out;
}

// Both lists come from the name table, so a name added there shows up here by itself. The text
// serves as the strict error and as the first part of the start-up notice, which appends a further
// sentence to it.
std::string unknown_backend_text(const std::string& backend) {
    return "Unknown backend '" + backend +
           "'. Valid options: " + joined_names(BackendNameKind::Supported, ", ") + ". (" +
           joined_names(BackendNameKind::NotImplemented, " and ") +
           " are also accepted here but are not implemented yet — they fail at transcription time, so do not "
           "pick one to get out of this error.)";
}

// The three key errors are used in strict mode only; lenient mode words its own warning and leaves
// them out.
constexpr std::string_view kDeepgramKeyError =
    "Deepgram backend selected but no API key configured.\nSet PARLOX_DEEPGRAM_API_KEY or add [deepgram] api_key "
    "to config.toml.\nRun 'parlox setup' to get started.";
constexpr std::string_view kGroqKeyError =
    "Groq backend selected but no API key configured.\nSet PARLOX_GROQ_API_KEY or add [groq] api_key to "
    "config.toml.\nRun 'parlox setup' to get started.";
constexpr std::string_view kOpenAiKeyError =
    "OpenAI backend selected but no API key configured.\nSet PARLOX_OPENAI_API_KEY or add [openai] api_key to "
    "config.toml.\nRun 'parlox setup' to get started.";

Status config_error(std::string text) { return std::unexpected(Error::config(std::move(text))); }

// Goes from section to URL, model, profile and turn detection and reports the first fault only, so
// a user with two faults sees the second after mending the first. Each of them is an error in
// lenient mode too, because none depends on the environment.
Status check_realtime_settings(const Config& config) {
    if (!config.openai_compatible_realtime) {
        return config_error(
            "OpenAI-compatible realtime backend selected but no config section found.\nAdd "
            "[openai-compatible-realtime] to config.toml.");
    }
    const OpenAiCompatibleRealtimeConfig& rt = *config.openai_compatible_realtime;
    // Trimming is for judging only: the view points into the config, which keeps its spaces.
    const std::string_view url = utf8::trim(rt.url);
    if (url.empty()) {
        return config_error(
            "OpenAI-compatible realtime backend selected but no WebSocket URL configured.\nAdd "
            "[openai-compatible-realtime] url to config.toml.");
    }
    const auto parsed = parse_url(url);
    if (!parsed) return config_error("OpenAI-compatible realtime URL is invalid: " + parsed.error().message());
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
        return config_error("OpenAI-compatible realtime URL must use ws:// or wss://, got " + parsed->scheme + "://");
    }
    if (utf8::trim(rt.model).empty()) {
        return config_error(
            "OpenAI-compatible realtime backend selected but model is empty.\nSet [openai-compatible-realtime] "
            "model in config.toml.");
    }
    const std::string_view profile = utf8::trim(rt.profile);
    if (auto ok = parse_realtime_profile(profile); !ok) {
        return config_error("OpenAI-compatible realtime profile is invalid: " + ok.error());
    }
    // A second, narrower gate: a profile that parses is still refused unless it is exactly one of
    // these two names.
    if (profile != "lemonade" && profile != "llamacpp") {
        return config_error("OpenAI-compatible realtime backend supports only the 'lemonade' and 'llamacpp' profiles.");
    }
    if (auto ok = parse_turn_detection(utf8::trim(rt.turn_detection)); !ok) {
        return config_error("OpenAI-compatible realtime turn detection is invalid: " + ok.error());
    }
    return {};
}

// False for an absent section, an empty path or a path that does not exist. The order of the tests
// matters: the section must be there before its path is read.
template <typename Section>
bool model_directory_found(const std::optional<Section>& section) {
    return section && !section->model_path.empty() && path_has_metadata(section->model_path);
}

}  // namespace

bool check_url(std::string_view text) {
    const auto parsed = parse_url(utf8::trim(text));
    if (!parsed || !parsed->host) return false;
    return utf8::equals_ascii_nocase(*parsed->host, kOpenRouterHost);
}

std::optional<std::string> env_value(const EnvLookup& env, const std::string& variable) {
    auto value = env(variable);
    // Empty and malformed values become nullopt, so callers need only ask has_value(). Nothing is
    // trimmed: a value of one space counts as set.
    if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

bool deepgram_key_present(const Config& config, const EnvLookup& env) {
    return key_present(api_key_of(config.deepgram), env, "PARLOX_DEEPGRAM_API_KEY");
}
bool groq_key_present(const Config& config, const EnvLookup& env) {
    return key_present(api_key_of(config.groq), env, "PARLOX_GROQ_API_KEY");
}
bool openai_key_present(const Config& config, const EnvLookup& env) {
    return key_present(api_key_of(config.openai), env, "PARLOX_OPENAI_API_KEY");
}

std::string whisper_model_path(const Config& config, const EnvLookup& env) {
    // The default applies only when the section is absent. A section with an empty model_path
    // yields the empty path, which then fails the file check and leads to the warning.
    return config.local_whisper ? config.local_whisper->model_path : default_local_whisper_model_path(env);
}

bool path_has_metadata(const std::string& path) {
    struct stat st {};
    // Only the result of the call counts, the metadata is not used. stat follows symbolic links,
    // so a dangling link gives false, as does a path behind a directory the process may not
    // search.
    return ::stat(path.c_str(), &st) == 0;
}

bool has_transcription_backend(const Config& config, const EnvLookup& env) {
    if (deepgram_key_present(config, env) || groq_key_present(config, env) || openai_key_present(config, env)) {
        return true;
    }
    // For local back ends the section alone is enough: a missing model file does not make this
    // false. The server back ends below need a URL that is not blank, since their section says
    // nothing without one.
    if (config.local_whisper || config.local_vosk || config.local_parakeet) return true;
    if (config.asr_sidecar && !utf8::trim(config.asr_sidecar->url).empty()) return true;
    return config.openai_compatible_realtime && !utf8::trim(config.openai_compatible_realtime->url).empty();
}

std::optional<std::string> unknown_backend_notice(const Config& config) {
    const std::string& b = config.general.backend;
    // Any name in the table gives no notice, whether its kind is Supported or NotImplemented.
    if (backend_name_kind(b)) return std::nullopt;
    return unknown_backend_text(b) + " Until [general] backend names one of them, dictation uses groq.";
}

namespace validation {

Status check_transcription_backend(const Pass& pass) {
    const Config& config = pass.config;
    const std::string& b = pass.backend();
    // The test is membership in the table, not the kind, so a NotImplemented name gets past it. A
    // name that has no branch below reaches the final return as success.
    if (!backend_name_kind(b)) return config_error(unknown_backend_text(b));

    if (b == "deepgram" || b == "deepgram-streaming") {
        if (!deepgram_key_present(config, pass.env)) {
            return missing_api_key_message(pass.lenient_keys, pass.warnings, "PARLOX_DEEPGRAM_API_KEY",
                                           kDeepgramKeyError);
        }
    } else if (b == "groq") {
        if (!groq_key_present(config, pass.env)) {
            return missing_api_key_message(pass.lenient_keys, pass.warnings, "PARLOX_GROQ_API_KEY", kGroqKeyError);
        }
    } else if (b == "openai" || b == "openai-realtime") {
        if (!openai_key_present(config, pass.env)) {
            return missing_api_key_message(pass.lenient_keys, pass.warnings, "PARLOX_OPENAI_API_KEY",
                                           kOpenAiKeyError);
        }
    } else if (b == "local" || b == "local-whisper") {
        // A missing model is a warning in strict mode too, unlike a missing key, so the later
        // steps still run and add theirs. The path is put in the text because it may be the
        // default one, which the user never wrote.
        const std::string path = whisper_model_path(config, pass.env);
        if (!path_has_metadata(path)) {
            pass.warn("Local whisper backend selected but model file not found: " + path +
                      "\nRun 'parlox setup' to download a model.");
        }
    } else if (b == "local-vosk") {
        if (!model_directory_found(config.local_vosk)) {
            pass.warn("Vosk backend selected but model directory not found.\nRun 'parlox setup' to download a model.");
        }
    } else if (b == "local-parakeet") {
        if (!model_directory_found(config.local_parakeet)) {
            pass.warn(
                "Parakeet backend selected but model directory not found.\nRun 'parlox setup' to download a model.");
        }
    } else if (b == "asr" || b == "vibevoice" || b == "asr-sidecar") {
        // An error whatever lenient_keys says: the URL comes from the configuration itself, which
        // the command line sees as well as the daemon does.
        if (!config.asr_sidecar || utf8::trim(config.asr_sidecar->url).empty()) {
            return config_error(
                "ASR sidecar backend selected but no sidecar URL configured.\nAdd [asr-sidecar] url to config.toml.");
        }
    } else if (b == "openai-compatible-realtime") {
        return check_realtime_settings(config);
    }
    return {};
}

}  // namespace validation
}  // namespace parlox::config
