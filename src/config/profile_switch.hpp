// Checking a switch target before the daemon restarts into it, and cycling
// to the next profile (or the base) that loads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "util/env.hpp"

namespace parlox::config {

// None when `target` (none: the base) loads cleanly; else
// "cannot switch to <name>: <why>".
std::optional<std::string> check_switch_target(const ProfilePaths& paths, const std::optional<std::string>& target,
                                               bool lenient_keys, const EnvLookup& env = process_env_lookup());

struct NextProfile {
    std::optional<std::string> target;  // none: the base
    std::vector<std::string> skipped;   // the candidates tried before it ("base" for the base)
};
// The entry after `current` in the cycle of the sorted `profiles` followed by
// the base that loads; "no other profile loads: a (reason), base (reason)"
// when none does.
std::expected<NextProfile, std::string> next_loadable_profile(const ProfilePaths& paths,
                                                              const std::vector<std::string>& profiles,
                                                              const std::optional<std::string>& current,
                                                              bool lenient_keys,
                                                              const EnvLookup& env = process_env_lookup());

}  // namespace parlox::config
