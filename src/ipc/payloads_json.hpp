#pragma once

// The payload records as nlohmann values, keys in writing order.

#include <nlohmann/json.hpp>

#include "ipc/payloads.hpp"
#include "util/error.hpp"

namespace parlox::ipc {

using ordered_json = nlohmann::ordered_json;

ordered_json to_json(const HistoryEntry& e);
// Fails only with "path contains invalid UTF-8 characters" for `dir`.
Result<ordered_json> to_json(const RecordingStatus& s);
ordered_json to_json(const AgentInfo& a);
ordered_json to_json(const DaemonInfo& i);

}  // namespace parlox::ipc
