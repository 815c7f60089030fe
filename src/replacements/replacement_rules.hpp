// The [replacements] table compiled into one case-insensitive, whole-word
// matcher: a key matches its phrase in any letter case, with any run of white
// space or hyphens between its words, and longer phrases win over the
// shorter ones they contain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unitext/pattern.hpp>

#include "util/error.hpp"

namespace parlox::replacements {

struct ReplacementRules {
    unitext::Pattern matcher;  // its source() is the generated expression
    std::vector<std::string> values;  // alternative i (capture group i + 1) puts values[i] in place
};

// The key's words, Unicode lower-cased and joined by single spaces; white
// space and hyphens separate words. Empty when the key holds no word.
std::string replacement_key_words(std::string_view key);

// None when no key has words; the regular-expression library's error when the
// generated pattern does not compile (for example a table past its size limit).
Result<std::optional<ReplacementRules>> compile_replacements(const std::map<std::string, std::string>& table);

// `text` with every match replaced. A phrase replaced by an empty value takes
// the spaces and tabs after it along.
std::string apply_replacements(const ReplacementRules& rules, std::string_view text);

}  // namespace parlox::replacements
