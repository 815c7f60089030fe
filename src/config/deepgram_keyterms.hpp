// The vocabulary terms that ride to Deepgram as `keyterm` query pairs. Every
// term travels in the request URI, so the list is cut to fixed limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::config {

inline constexpr std::size_t kKeytermMaxBytes = 4096;  // encoded query text
inline constexpr std::size_t kKeytermMaxTerms = 200;
inline constexpr std::size_t kKeytermMaxWords = 300;

// Models whose name begins with "nova-3" or "flux" (case counts) take keyterms.
bool deepgram_model_takes_keyterms(std::string_view model);

// The terms that fit, each trimmed, in vocabulary order. Blank entries are
// skipped; a term that does not fit is skipped and later ones are still tried.
std::vector<std::string> deepgram_keyterms(const std::vector<std::string>& vocabulary);

}  // namespace parlox::config
