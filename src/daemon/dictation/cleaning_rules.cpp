/*
 * Compiles the configured filler words and replacement table into shared read-only matchers and
 * caches the latest result of each next to its source. One mutex covers both caches and is held
 * while compiling, so simultaneous callers do not compile the same input twice.
 */
#include "daemon/dictation/cleaning_rules.hpp"

#include <fmt/format.h>

#include "fillerremove/filler_remove.hpp"
#include "replacements/replacement_rules.hpp"

namespace parlox::daemon {

Result<SharedFillers> compile_filler_patterns(const std::vector<std::string>& words) {
    auto patterns = fillerremove::compile_filler_words(words);
    if (!patterns) {
        Error e("invalid custom filler word in configuration");
        e.with_cause(fmt::format("'{}': {}", patterns.error().word, patterns.error().message));
        return std::unexpected(std::move(e));
    }
    return std::make_shared<const fillerremove::FillerPatterns>(std::move(*patterns));
}

Result<SharedReplacements> compile_replacement_rules(const std::map<std::string, std::string>& table) {
    auto rules = replacements::compile_replacements(table);
    if (!rules) {
        Error e("invalid [replacements] key in configuration");
        e.with_cause(rules.error());
        return std::unexpected(std::move(e));
    }
    // Two layers: the outer result reports a bad key, while an empty inner value means there are
    // no rules, which is a success with a null pointer.
    if (!*rules) return nullptr;
    return std::make_shared<const replacements::ReplacementRules>(std::move(**rules));
}

Result<SharedFillers> CleaningRules::fillers(const std::vector<std::string>& words) {
    std::lock_guard lock(m_);
    // The comparison is by value and order: {"um", "uh"} followed by {"uh", "um"} compiles again.
    // Errors are cached like successes, so a bad word is reported again without recompiling.
    // Matchers already handed out survive the replacement through their shared pointers.
    if (!fillers_ || fillers_->source != words) fillers_.emplace(words, compile_filler_patterns(words));
    return fillers_->compiled;
}

Result<SharedReplacements> CleaningRules::replacements(const std::map<std::string, std::string>& table) {
    std::lock_guard lock(m_);
    if (!replacements_ || replacements_->source != table) replacements_.emplace(table, compile_replacement_rules(table));
    return replacements_->compiled;
}

void CleaningRules::warm(const config::Config& config) {
    // Errors are dropped here because the cache returns them again at first real use.
    if (config.general.remove_filler_words) (void)fillers(config.general.filler_words);
    (void)replacements(config.replacements);
}

}  // namespace parlox::daemon
