#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::notify {

// How much of a typed text a notice shows, in bytes.
inline constexpr std::size_t kNoticeTextBytes = 77;

// The text cut at a character boundary at most `max_bytes` in, plus "...".
std::string truncate_for_notice(std::string_view text, std::size_t max_bytes);

// One Notify call with the fixed properties; `bus_address` none means the
// session bus of the environment. Returns the error text on failure.
std::optional<std::string> show_notice_blocking(const std::optional<std::string>& bus_address, const std::string& title,
                                                const std::string& body, std::uint32_t timeout_ms);

}  // namespace parlox::notify
