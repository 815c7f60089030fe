/*
 * Reads a JSON object out of an answer that may have other text around it, and writes values back
 * as text. The whole text is tried first and the slice between the outer braces second, so clean
 * JSON is never cut.
 */
#include "recording/naming/json_object.hpp"

#include <algorithm>
#include <map>

#include "ipc/value_json.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {
namespace {

// Sorted keys, last duplicate wins: how the answers are read key by key.
json::Value sorted_members(const json::Value& object) {
    std::map<std::string, const json::Value*> members;
    // The map points into `object`, which must outlive it; assigning by key lets a later duplicate
    // replace an earlier one.
    for (std::size_t i = 0; i < object.size(); ++i) members[object.key(i)] = &object.item(i);
    json::Value out = json::Value::object();
    for (const auto& [key, value] : members) out.add_member(key, *value);
    return out;
}

}  // namespace

std::expected<json::Value, std::string> parse_json_object(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    auto read = json::parse(trimmed);
    if (!read) {
        const std::size_t open = trimmed.find('{');
        const std::size_t close = trimmed.rfind('}');
        // "Here: {...} Done." parses from the slice. If that fails too, the error reported is the
        // slice's, not the whole text's.
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            read = json::parse(trimmed.substr(open, close - open + 1));
        }
    }
    if (!read) return std::unexpected("the answer is not JSON (" + read.error().text() + ")");
    if (!read->is_object()) return std::unexpected(std::string("the answer is JSON, but not an object"));
    return sorted_members(*read);
}

std::string json_text(const json::Value& value) { return ipc::detail::dump(ipc::detail::to_ordered_json(value)); }

}  // namespace parlox::recording
