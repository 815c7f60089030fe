/*
 * Finds the LLM key by trying the config first and then two environment variables in a fixed
 * order; the first usable source wins.
 */
#include "llm/api_key.hpp"

#include <optional>

#include "util/utf8.hpp"

namespace parlox::llm {

namespace {

std::optional<std::string> usable_variable(const EnvLookup& env, const std::string& name) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

}  // namespace

Result<std::string> llm_api_key(const config::LlmConfig& config, const EnvLookup& env) {
    if (!config.api_key.empty()) return config.api_key;
    for (const char* name : {"PARLOX_OPENAI_API_KEY", "PARLOX_GROQ_API_KEY"}) {
        // Unset, empty and non-UTF-8 all arrive here as nullopt, so the loop moves on.
        if (auto value = usable_variable(env, name)) return std::move(*value);
    }
    return fail(std::string(kMissingLlmKeyMessage));
}

}  // namespace parlox::llm
