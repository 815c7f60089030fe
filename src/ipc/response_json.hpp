#pragma once

// A reply as an nlohmann value, for whoever builds JSON around one.

#include <nlohmann/json.hpp>

#include "ipc/response.hpp"
#include "util/error.hpp"

namespace parlox::ipc {

// The reply as JSON, keys in writing order. Fails only for a `dir` of a
// RecordingStatus that is not valid UTF-8 ("path contains invalid UTF-8 characters").
Result<nlohmann::ordered_json> response_to_json(const Response& r);

}  // namespace parlox::ipc
