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

// The keys this process knows: configuration keys, the key variables it read,
// credentials in configured URLs. The list only grows; parloxd fills it once
// its configuration is loaded.
void remember_secret(std::string_view secret);

// The one masking step for text that came from a peer (an error body, a status
// text, a server's own message): every remembered secret and each of `also`
// (the request's own keys) replaced by "***" as mask_secrets does, in plain
// and in percent-encoded form, longest first. Runs before such text reaches a
// log line, a notice, a reply or the history.
std::string mask_peer_text(std::string text, const std::vector<std::string>& also = {});

}  // namespace parlox
