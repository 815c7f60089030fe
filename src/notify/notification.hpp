#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::notify {

inline constexpr std::uint32_t kDefaultTimeoutMs = 2000;

// Shows one desktop notice from a thread of its own and returns at once; a
// failure is logged, never reported to the caller.
void send_notification(std::string_view title, std::string_view body, std::uint32_t timeout_ms);
void send_default_notification(std::string_view title, std::string_view body);

// The text cut at a character boundary at most `max_bytes` in, plus "...".
std::string truncate_for_notice(std::string_view text, std::size_t max_bytes);

// The blocking call the notice thread makes; `bus_address` none means the
// session bus of the environment. Returns the error text on failure.
std::optional<std::string> show_notice_blocking(const std::optional<std::string>& bus_address, const std::string& title,
                                                const std::string& body, std::uint32_t timeout_ms);

// Tests point notices at a private bus; unset means the session bus.
void set_notice_bus_address_for_tests(std::optional<std::string> address);

}  // namespace parlox::notify
