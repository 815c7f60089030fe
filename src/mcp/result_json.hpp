#pragma once

// The tools' result records as JSON objects: every field written, an absent
// value as null, members in byte order of their names (nlohmann's map).

#include <nlohmann/json.hpp>

#include "mcp/records.hpp"

namespace parlox::mcp {

nlohmann::json to_json(const ListOutput& out);
nlohmann::json to_json(const RecordingInfo& info);
nlohmann::json to_json(const SearchOutput& out);
nlohmann::json to_json(const TranscriptOutput& out);

}  // namespace parlox::mcp
