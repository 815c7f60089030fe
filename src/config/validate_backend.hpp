// What the configured transcription back end needs to work: its API key, its
// model files, its server address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config {

// The host whose speech-to-text models take no prompt or vocabulary.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// Whether `text`, trimmed, is a URL on the OpenRouter host (ASCII case ignored).
bool check_url(std::string_view text);

// A non-empty value that is valid UTF-8; anything else counts as unset.
std::optional<std::string> env_value(const EnvLookup& env, const std::string& variable);

// The key of a cloud back end is present when its section holds a non-empty
// `api_key` (spaces count) or its variable holds a non-empty value.
bool deepgram_key_present(const Config& config, const EnvLookup& env);
bool groq_key_present(const Config& config, const EnvLookup& env);
bool openai_key_present(const Config& config, const EnvLookup& env);

// The whisper model file local-whisper would load.
std::string whisper_model_path(const Config& config, const EnvLookup& env);
// Whether the file system gives metadata for the path (a directory counts).
bool path_has_metadata(const std::string& path);

// Whether any transcription back end is configured at all, whichever is
// selected; the daemon's start-up warns when none is.
bool has_transcription_backend(const Config& config, const EnvLookup& env = process_env_lookup());
inline bool any_backend_usable(const Config& config, const EnvLookup& env = process_env_lookup()) {
    return has_transcription_backend(config, env);
}

// For the daemon's start-up notice: a [general] backend no back end answers
// to, named with the valid ones and the Groq back end the daemon builds
// instead; none for a known name.
std::optional<std::string> unknown_backend_notice(const Config& config);

// The start-up warning when has_transcription_backend is false.
inline constexpr std::string_view kNoBackendWarning =
    "No transcription backend configured. Run 'parlox setup' to get started.";

}  // namespace parlox::config
