#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"

namespace xkbtype {

// gdbus's print of a reply `(ay)` holding UTF-8 JSON: "([byte 0x7b, ...],)".
Result<nlohmann::json> parse_gdbus_reply(std::string_view out);

// One method of org.parlox.Keyboard through gdbus, with its one string
// argument when it has one.
Result<nlohmann::json> gdbus_call(const Host& host, const std::string& method,
                                  const std::optional<std::string>& argument = std::nullopt);

// `s` as a GVariant text-format string, which gdbus reads back byte for byte.
std::string gvariant_string_literal(std::string_view s);

}  // namespace xkbtype
