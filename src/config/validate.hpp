// Checks a loaded configuration as a whole and answers in the user's words:
// either a list of warnings (each names the section and key, says what happens
// instead and what to do) or the first configuration error, which drops the
// warnings found before it. The configuration is never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::config {

// `lenient_keys` off (the daemon): a selected cloud back end without its API
// key is an error. On (the command line, which cannot see the daemon's
// environment): it is a warning that the key must be there instead.
// API keys are read through `env` where they are looked at, never copied.
Result<std::vector<std::string>> validate_config(const Config& config, bool lenient_keys,
                                                 const EnvLookup& env = process_env_lookup());

// Lenient: appends the no-key-in-config.toml warning naming `variable`.
// Strict: the configuration error with `error_text`.
Status missing_api_key_message(bool lenient_keys, std::vector<std::string>& warnings, std::string_view variable,
                               std::string_view error_text);

}  // namespace parlox::config
