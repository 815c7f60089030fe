// The few UTF-8 steps the bridge needs; a stray byte counts as one character.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace agentbridge::detail {

// The length of the valid sequence at `s[i]`, 0 when the byte starts none.
std::size_t sequence_length(std::string_view s, std::size_t i);
// The one scalar value `s` holds, when it is exactly one.
std::optional<char32_t> single_scalar(std::string_view s);
// Characters, a stray byte counting one.
std::size_t char_count(std::string_view s);
// The byte offset after the first `n` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t n);

}  // namespace agentbridge::detail
