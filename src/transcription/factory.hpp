#pragma once

// The back ends the configuration names, and the settings that go with a
// name: the model to request, the keys, the options and cache identity of a
// recording. Nothing here fails: problems become warnings and a usable back
// end, Groq when the name or its section is unusable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "transcription/backend.hpp"
#include "transcription/model_name.hpp"
#include "transcription/openai_rest.hpp"
#include "util/env.hpp"

namespace parlox::transcription {

// The hosts of the cloud services; no setting or variable changes them, so
// a key never goes anywhere else.
inline constexpr std::string_view kGroqBaseUrl = "https://api.groq.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";

std::shared_ptr<const TranscriptionBackend> create_backend(std::string_view name, const config::Config& config,
                                                           const HttpBackendDeps& deps);

// Each service's variable when it holds a non-empty text, else its section's
// key, else none.
std::optional<std::string> groq_api_key(const config::Config& config, const EnvLookup& env);
std::optional<std::string> openai_api_key(const config::Config& config, const EnvLookup& env);
std::optional<std::string> deepgram_api_key(const config::Config& config, const EnvLookup& env);
// Trimmed, and only when something is left.
std::optional<std::string> asr_sidecar_api_key(const config::Config& config, const EnvLookup& env);
std::optional<std::string> tts_api_key(const config::Config& config, const EnvLookup& env);

std::string asr_sidecar_url(const config::Config& config);

TranscribeOptions recording_transcribe_options(std::string_view name, const config::Config& config,
                                               std::string_view language);
// The settings a cached recording transcript depends on.
std::string backend_identity(std::string_view name, const config::Config& config,
                             const EnvLookup& env = process_env_lookup());
std::string recording_model_label(std::string_view name, const config::Config& config, const TranscribeOptions& options,
                                  const EnvLookup& env = process_env_lookup());

}  // namespace parlox::transcription
