#pragma once

#include <string>
#include <vector>

#include "config/types.hpp"
#include "util/error.hpp"

namespace parlox::cli {

// The agents as a TOML array of tables ("[[agents]]" blocks), keys in the
// order users know from the configuration reference; unset optional keys and
// an empty `args` left out. Fails for text TOML cannot hold (invalid UTF-8).
Result<std::string> agents_to_toml(const std::vector<config::AgentConfig>& agents);

}  // namespace parlox::cli
