#pragma once

// The filler words and the [replacements] table compiled into matchers: once
// per loaded configuration, then shared read-only by every dictation and
// session (a table of a few hundred keys takes milliseconds to compile).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "util/error.hpp"

namespace fillerremove {
struct FillerPatterns;
}
namespace parlox::replacements {
struct ReplacementRules;
}

namespace parlox::daemon {

using SharedFillers = std::shared_ptr<const fillerremove::FillerPatterns>;
using SharedReplacements = std::shared_ptr<const replacements::ReplacementRules>;  // null: no rules

// Compiled fresh, or the configuration error naming the bad entry.
Result<SharedFillers> compile_filler_patterns(const std::vector<std::string>& words);
Result<SharedReplacements> compile_replacement_rules(const std::map<std::string, std::string>& table);

// The context's compiled rules. Each is compiled on first use and kept with
// what it was compiled from, so a configuration changed in place (as tests
// do) is compiled anew rather than served stale. Any thread.
class CleaningRules {
public:
    Result<SharedFillers> fillers(const std::vector<std::string>& words);
    Result<SharedReplacements> replacements(const std::map<std::string, std::string>& table);
    // Compiles what `config` will ask for, ahead of the first dictation.
    void warm(const config::Config& config);

private:
    template <typename Source, typename Compiled>
    struct Kept {
        Source source;
        Result<Compiled> compiled;
    };
    std::mutex m_;
    std::optional<Kept<std::vector<std::string>, SharedFillers>> fillers_;
    std::optional<Kept<std::map<std::string, std::string>, SharedReplacements>> replacements_;
};

}  // namespace parlox::daemon
