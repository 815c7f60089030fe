/*
 * Runs the validation steps one after another over a shared Pass, through which they append to one
 * local list, so the order of the calls is the order in which the user reads the warnings. The
 * back end and recording steps can also end the run early with an error. The agents are judged
 * once, ahead of the two steps that read the result.
 */
#include "config/validate.hpp"

#include "config/validate_steps.hpp"

namespace parlox::config {

Status missing_api_key_message(bool lenient_keys, std::vector<std::string>& warnings, std::string_view variable,
                               std::string_view error_text) {
    if (!lenient_keys) return std::unexpected(Error::config(std::string(error_text)));
    warnings.push_back("no API key in config.toml: the daemon needs " + std::string(variable) +
                       " in its own environment (systemd Environment=, environment.d, or the OpenRC conf.d file)");
    // Success in lenient mode: the caller's key check counts as passed and validation goes on to
    // the later steps.
    return {};
}

Result<std::vector<std::string>> validate_config(const Config& config, bool lenient_keys, const EnvLookup& env) {
    std::vector<std::string> warnings;
    const validation::Pass pass{config, lenient_keys, env, warnings};

    if (auto ok = validation::check_transcription_backend(pass); !ok) return std::unexpected(std::move(ok.error()));
    validation::check_desktop_choices(pass);
    validation::check_silence_timeout(pass);
    validation::check_transcription_hints(pass);
    validation::check_typing(pass);
    validation::check_llm_post_process(pass);
    validation::check_llm_commands(pass);
    if (auto ok = validation::check_recording(pass); !ok) return std::unexpected(std::move(ok.error()));
    const AgentValidation agents = validate_agents(config.agents, env);
    validation::check_agents_and_speech(pass, agents);
    validation::check_hotkey_collisions(pass, agents);
    validation::check_replacements(pass);
    return warnings;
}

}  // namespace parlox::config
