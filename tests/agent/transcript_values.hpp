#pragma once

// Values the Claude Code transcript tests write and read back.

#include <string_view>

#include "agent/store.hpp"
#include "ipc/timestamp.hpp"
#include "util/json_reader.hpp"

namespace parlox::agent::testing {

// When the turn of the transcript tests starts.
inline constexpr std::string_view kTurnStart = "2026-03-01T10:00:00Z";

inline UtcTime at(std::string_view text) { return ipc::LocalTime::parse_rfc3339_fixed(text).value().time; }

inline json::Value parsed(std::string_view text) { return json::parse(text).value(); }

}  // namespace parlox::agent::testing
