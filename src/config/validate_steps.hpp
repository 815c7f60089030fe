// The checks of one validation pass, in the order validate_config runs them.
// Each appends its warnings to the pass's list; the ones returning Status can
// end the pass with a configuration error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.hpp"
#include "config/types.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::config::validation {

struct Pass {
    const Config& config;
    bool lenient_keys;
    const EnvLookup& env;
    std::vector<std::string>& warnings;

    // [general] backend exactly as written.
    const std::string& backend() const { return config.general.backend; }
    void warn(std::string text) const { warnings.push_back(std::move(text)); }
};

// Entries of [general] vocabulary that are not blank.
std::size_t usable_vocabulary_terms(const Config& config);
// [general] prompt when it is not blank.
bool has_prompt(const Config& config);

Status check_transcription_backend(const Pass& pass);
void check_desktop_choices(const Pass& pass);
void check_silence_timeout(const Pass& pass);
void check_transcription_hints(const Pass& pass);
void check_typing(const Pass& pass);
void check_llm_post_process(const Pass& pass);
void check_llm_commands(const Pass& pass);
Status check_recording(const Pass& pass);
void check_agents_and_speech(const Pass& pass, const AgentValidation& agents);
void check_hotkey_collisions(const Pass& pass, const AgentValidation& agents);
void check_replacements(const Pass& pass);

}  // namespace parlox::config::validation
