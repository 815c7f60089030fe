/*
 * Parses the given text afresh on each lookup, follows one JSON pointer and returns copies, so no
 * result refers to the parsed document, which ends with the call. Text that does not parse, a
 * malformed pointer and a missing value all take the same way out, an empty result instead of an
 * exception.
 */
#include "support/json_text.hpp"

#include <nlohmann/json.hpp>

namespace parlox::testing {
namespace {

// Ordered, so that member names come back in the order of the text.
const nlohmann::ordered_json* json_at(const nlohmann::ordered_json& doc, std::string_view pointer) {
    try {
        // A pointer that is neither empty nor begins with a slash, such as "info", throws here and
        // ends as null.
        const nlohmann::ordered_json::json_pointer at{std::string(pointer)};
        // The result points into `doc`, so the caller must keep the document alive while it uses
        // it.
        return doc.contains(at) ? &doc.at(at) : nullptr;
    } catch (const nlohmann::ordered_json::exception&) {
        return nullptr;
    }
}

nlohmann::ordered_json parsed(std::string_view text) { return nlohmann::ordered_json::parse(text, nullptr, false); }

}  // namespace

std::optional<std::string> json_value(std::string_view text, std::string_view pointer) {
    const nlohmann::ordered_json doc = parsed(text);
    if (doc.is_discarded()) return std::nullopt;
    const nlohmann::ordered_json* value = json_at(doc, pointer);
    if (!value) return std::nullopt;
    // The string "20" and the number 20 therefore both come back as 20.
    return value->is_string() ? value->get<std::string>() : value->dump();
}

std::vector<std::string> json_keys(std::string_view text, std::string_view pointer) {
    const nlohmann::ordered_json doc = parsed(text);
    std::vector<std::string> keys;
    if (doc.is_discarded()) return keys;
    const nlohmann::ordered_json* value = json_at(doc, pointer);
    if (!value || !value->is_object()) return keys;
    for (const auto& [key, member] : value->items()) keys.push_back(key);
    return keys;
}

std::size_t json_size(std::string_view text, std::string_view pointer) {
    const nlohmann::ordered_json doc = parsed(text);
    if (doc.is_discarded()) return 0;
    const nlohmann::ordered_json* value = json_at(doc, pointer);
    return value && value->is_array() ? value->size() : 0;
}

// Text that is not valid UTF-8 makes dump() throw.
std::string json_quote(std::string_view text) { return nlohmann::ordered_json(std::string(text)).dump(); }

}  // namespace parlox::testing
