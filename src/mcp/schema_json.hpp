#pragma once

// The JSON Schemas (2020-12) of the tools' records, for the tool list. Every
// object lists its members in byte order of their names.

#include <memory>

#include <nlohmann/json.hpp>

#include "mcp/schema.hpp"

namespace parlox::mcp {

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The whole schema of a record: its title and description at the root, the
// records it nests under "$defs".
nlohmann::json record_schema(const RecordSpec& record);

// What a tool publishes as its "inputSchema" or "outputSchema": the record's
// schema without the root's title and description. Made on first use and
// shared from then on.
std::shared_ptr<const nlohmann::json> published_schema(const RecordSpec& record);

}  // namespace parlox::mcp
