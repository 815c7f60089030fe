// Where the configured transcription back end's key comes from: the
// environment (which wins), config.toml, or nowhere; and whether one is
// needed at all. The Config screen and the setup wizard both ask.
#pragma once

#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config {

struct KeySource {
    enum class Kind : std::uint8_t { FromEnvironment, FromConfig, NotNeeded, Optional, Missing };
    Kind kind = Kind::Missing;
    std::string masked;    // FromEnvironment, FromConfig: the key masked
    std::string variable;  // FromEnvironment: the variable's name
    std::string what;      // Optional: "API key" or "bearer token"
    friend bool operator==(const KeySource&, const KeySource&) = default;
};

// For `config.general.backend`, with the variables of `env`.
KeySource backend_key_source(const Config& config, const EnvLookup& env);
// The same rule for one named back end ("groq", "asr-sidecar", ...).
KeySource key_source_for(std::string_view backend, const Config& config, const EnvLookup& env);

// Whether the text, trimmed, is a URL on the OpenRouter host.
bool is_openrouter_url(std::string_view text);

}  // namespace parlox::config
