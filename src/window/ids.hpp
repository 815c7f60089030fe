#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlox::window {

// Decimal window ids handed back by callers: digits only after an optional
// sign ("+" for both, "-" for the signed form), within the type's range.
std::optional<std::int64_t> parse_signed_id(std::string_view text);
std::optional<std::uint64_t> parse_unsigned_id(std::string_view text);

}  // namespace parlox::window
