#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlox::net {

// The standard reason phrase of an HTTP status ("Not Found"), empty for a
// status that has none.
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace parlox::net
