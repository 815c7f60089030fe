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

// A text quoted from a peer or a child (an error body, a program's output)
// is never longer than this in a log line, a notice or a reply.
inline constexpr std::size_t kQuotedTextBound = 2048;

// `text` when it holds at most `bound` bytes; otherwise its first bytes up to
// a character boundary within the bound, then "… (N bytes more)", N being
// the bytes left out.
std::string cut_quoted_text(std::string text, std::size_t bound = kQuotedTextBound);

// The password of every URL in `text` with credentials ("scheme://user:pass@")
// replaced by "***", the user name kept; a lone user part ("scheme://token@")
// is replaced whole, as it is usually a token. Everything else unchanged.
std::string mask_url_credentials(std::string_view text);

// The one masking step for text that came from a peer (an error body, a status
// text, a server's own message): every remembered secret and each of `also`
// (the request's own keys) replaced by "***" as mask_secrets does, in plain
// and in percent-encoded form, longest first, URL credentials masked as
// mask_url_credentials does, and the result cut as cut_quoted_text does.
// Runs before such text reaches a log line, a notice, a reply or the history.
std::string mask_peer_text(std::string text, const std::vector<std::string>& also = {});

}  // namespace parlox
