#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlox {

// RFC 3986 percent-encoding that keeps only the unreserved characters
// (a space becomes %20, never "+").
std::string percent_encode(std::string_view value);

// "key=" + percent_encode(value) for each pair, in order.
std::vector<std::string> format_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Replaces every occurrence of each secret of at least four characters by "***",
// secret by secret in the order given.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace parlox
