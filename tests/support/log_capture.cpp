/*
 * Searches a snapshot of the captured messages, so lines logged meanwhile are not seen; a match
 * anywhere in one message is enough.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <regex>

namespace parlox::testing {

bool any_message_matches(const LogCapture& log, const std::string& pattern) {
    const std::regex re(pattern);
    const auto lines = log.messages();
    return std::ranges::any_of(lines, [&](const std::string& l) { return std::regex_search(l, re); });
}

}  // namespace parlox::testing
