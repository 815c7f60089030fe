#pragma once

// A tool call's "arguments" as the tool's parameter record. Members are
// taken in byte order of their names (of a doubled name the last counts);
// a name that is no field is skipped; the first member that does not fit
// its field ends decoding with its reason, before a missing required field
// is named. No defaults and no ranges here: those are the tools'.

#include <expected>
#include <string>

#include "mcp/records.hpp"
#include "util/json_reader.hpp"

namespace parlox::mcp {

// "invalid type: <the value>, expected <what>", null shown as "null".
std::string invalid_type_reason(const json::Value& found, std::string_view expected);

// `arguments` is the call's object, or null when it has none.
std::expected<ListParams, std::string> decode_list_params(const json::Value* arguments);
std::expected<RecordingParams, std::string> decode_recording_params(const json::Value* arguments);
std::expected<SearchParams, std::string> decode_search_params(const json::Value* arguments);
std::expected<TranscriptParams, std::string> decode_transcript_params(const json::Value* arguments);

}  // namespace parlox::mcp
