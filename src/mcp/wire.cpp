/*
 * Builds the JSON texts of the server's answers as strings ready to be sent. Records go through
 * to_json and schemas through published_schema, and ordered_json keeps the members in the order
 * written here. Bytes that are not UTF-8 are handled in two ways: record results report them as an
 * error, while quoted text and failure messages have them replaced, so that a failure can still be
 * told.
 */
#include "mcp/wire.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "mcp/result_json.hpp"
#include "mcp/schema_json.hpp"

namespace parlox::mcp {

namespace {

using nlohmann::ordered_json;

// The record is serialised once and used twice. A record {"a":1} appears as the escaped string
// "{\"a\":1}" in the text item and unescaped under structuredContent, so the outer object is
// joined by hand instead of parsing the text again. dump() throws on invalid UTF-8, and that
// becomes the error value.
template <typename R>
std::expected<std::string, std::string> result_text(const R& record) {
    try {
        const std::string text = to_json(record).dump();
        const ordered_json item{{"type", "text"}, {"text", text}};
        // The record goes in twice: as the text item and as itself.
        return "{\"content\":[" + item.dump() + "],\"structuredContent\":" + text + ",\"isError\":false}";
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace

// The replace handler puts U+FFFD where bytes are not valid UTF-8 instead of throwing. The quotes
// are part of the result: a"b becomes "a\"b".
std::string json_quoted(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> tool_result_text(const ListOutput& out) { return result_text(out); }
std::expected<std::string, std::string> tool_result_text(const RecordingInfo& info) { return result_text(info); }
std::expected<std::string, std::string> tool_result_text(const SearchOutput& out) { return result_text(out); }
std::expected<std::string, std::string> tool_result_text(const TranscriptOutput& out) { return result_text(out); }

std::string tool_failure_text(std::string_view message) {
    ordered_json failed;
    failed["content"] = ordered_json::array();
    failed["content"].push_back(ordered_json{{"type", "text"}, {"text", message}});
    failed["isError"] = true;
    return failed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both spec pointers of each listing are followed without a test, so they must not be null. The
// annotations are the same for each tool.
std::string tools_list_text(std::span<const ToolListing> tools) {
    ordered_json list = ordered_json::array();
    for (const ToolListing& t : tools) {
        list.push_back(ordered_json{{"name", t.name},
                                    {"description", t.description},
                                    {"inputSchema", ordered_json(*published_schema(*t.params))},
                                    {"outputSchema", ordered_json(*published_schema(*t.result))},
                                    {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
    }
    return ordered_json{{"tools", std::move(list)}}.dump();
}

std::string initialize_result_text(std::string_view protocol, std::string_view name, std::string_view version,
                                   std::string_view instructions) {
    // The tools capability is spelled out as an empty object, since nlohmann::json does not read
    // empty braces as one. This dump() throws if one of the texts is not valid UTF-8.
    return ordered_json{{"protocolVersion", protocol},
                        {"capabilities", {{"tools", nlohmann::json::object()}}},
                        {"serverInfo", {{"name", name}, {"version", version}}},
                        {"instructions", instructions}}
        .dump();
}

}  // namespace parlox::mcp
