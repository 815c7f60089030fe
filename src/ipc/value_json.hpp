#pragma once

// The writing side of the ipc records, internal to ipc: nlohmann builds and
// writes; the strict reader's values are handed to it as they are.

#include <string>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace parlox::ipc::detail {

// The reader's value as nlohmann's (exact number kinds; a repeated member
// keeps the place of the first and the last value).
nlohmann::ordered_json to_ordered_json(const json::Value& v);

// Compact JSON; bytes that are not UTF-8 become U+FFFD.
std::string dump(const nlohmann::ordered_json& j);

}  // namespace parlox::ipc::detail
