/*
 * Tries out configurations ahead of a switch. One check loads a single target and reports a
 * refusal as text; the cycle runs that check on one entry after another, stops at the first that
 * passes, and otherwise folds the collected refusals into its own error. Nothing is kept between
 * calls.
 */
#include "config/profile_switch.hpp"

#include <algorithm>

#include "config/profile.hpp"
#include "config/profile_names.hpp"

namespace parlox::config {

std::optional<std::string> check_switch_target(const ProfilePaths& paths, const std::optional<std::string>& target,
                                               bool lenient_keys, const EnvLookup& env) {
    // The base is judged by its text and table alone; `lenient_keys` and `env` play no part in it.
    if (!target) {
        auto text = read_config_text(paths.config);
        if (!text) return "cannot switch to base: " + text.error();
        if (auto base = load_base_table(*text); !base) return "cannot switch to base: " + base.error();
        return std::nullopt;
    }
    const std::string lead = "cannot switch to " + *target + ": ";
    auto load = load_config_for_profile(paths, *target, lenient_keys, env);
    if (!load) return lead + load.error();
    // A load can succeed and still carry a profile error, which is a refusal here.
    if (load->profile_error) return lead + *load->profile_error;
    return std::nullopt;
}

std::expected<NextProfile, std::string> next_loadable_profile(const ProfilePaths& paths,
                                                              const std::vector<std::string>& profiles,
                                                              const std::optional<std::string>& current,
                                                              bool lenient_keys, const EnvLookup& env) {
    if (profiles.empty()) return std::unexpected(std::string(kNoProfilesText));
    // The cycle: the profiles in byte order, then the base (index n).
    const std::size_t n = profiles.size();
    std::size_t start = 0;
    if (current) {
        // Needs `profiles` sorted, but not that `current` is still among them: with a, c and
        // current b, start is 1, so c, the base and a are tried.
        const auto after = std::upper_bound(profiles.begin(), profiles.end(), *current);
        start = static_cast<std::size_t>(after - profiles.begin());
    }

    NextProfile out;
    std::string entries;
    for (std::size_t k = 0; k <= n; ++k) {
        const std::size_t index = (start + k) % (n + 1);
        const std::optional<std::string> candidate =
            index == n ? std::nullopt : std::optional<std::string>(profiles[index]);
        // Back at the current entry, the round is over. If `current` is no longer listed, the loop
        // bound ends it after n + 1 tries.
        if (candidate == current) break;
        const auto refusal = check_switch_target(paths, candidate, lenient_keys, env);
        if (!refusal) {
            out.target = candidate;
            return out;
        }
        const std::string name = candidate.value_or("base");
        if (!entries.empty()) entries += ", ";
        entries += name + " (" + short_switch_reason(name, *refusal) + ")";
        out.skipped.push_back(name);
    }
    return std::unexpected("no other profile loads: " + entries);
}

}  // namespace parlox::config
