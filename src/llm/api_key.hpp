#pragma once

#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::llm {

inline constexpr std::string_view kMissingLlmKeyMessage =
    "No LLM API key configured.\nAdd [llm] api_key to config.toml, or set PARLOX_OPENAI_API_KEY.\n"
    "Run 'parlox setup' to configure.";

// The key for a chat-completions request: [llm] api_key when not empty, else
// PARLOX_OPENAI_API_KEY, else PARLOX_GROQ_API_KEY. A variable that is empty or
// not valid text counts as unset, so an empty OpenAI variable never hides a
// Groq key. Without a key: the error kMissingLlmKeyMessage.
Result<std::string> llm_api_key(const config::LlmConfig& config, const EnvLookup& env);

}  // namespace parlox::llm
