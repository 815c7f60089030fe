#pragma once

// The JSON texts the server sends, made where the JSON writer lives so that
// the session and the router stay free of it.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mcp/records.hpp"
#include "mcp/schema.hpp"

namespace parlox::mcp {

// A JSON string literal of the text.
std::string json_quoted(std::string_view text);

// A call's result holding the record as structuredContent and as the one
// text item; or the writer's reason when the record cannot be written.
std::expected<std::string, std::string> tool_result_text(const ListOutput& out);
std::expected<std::string, std::string> tool_result_text(const RecordingInfo& info);
std::expected<std::string, std::string> tool_result_text(const SearchOutput& out);
std::expected<std::string, std::string> tool_result_text(const TranscriptOutput& out);
// A call's result for a tool's failure: the text alone, isError true.
std::string tool_failure_text(std::string_view message);

struct ToolListing {
    std::string_view name;
    std::string_view description;
    const RecordSpec* params;
    const RecordSpec* result;
};
// The result of tools/list: the tools as given, each with its published
// schemas and the read-only annotations.
std::string tools_list_text(std::span<const ToolListing> tools);

// The result of initialize.
std::string initialize_result_text(std::string_view protocol, std::string_view name, std::string_view version,
                                   std::string_view instructions);

}  // namespace parlox::mcp
