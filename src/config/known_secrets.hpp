#pragma once

#include <string>
#include <vector>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::config {

// What a peer could send back that must never be shown: every api_key of the
// configuration, the key variables of the environment, and the user names
// and passwords written into the configured URLs (as written and decoded).
std::vector<std::string> known_secrets(const Config& config, const EnvLookup& env);

// known_secrets handed to the masking step of peer texts (remember_secret).
void remember_known_secrets(const Config& config, const EnvLookup& env);

}  // namespace parlox::config
