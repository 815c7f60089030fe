/*
 * Turns the arguments of a tool call into one of four parameter records, driven by the field lists
 * the specs hold. Each public decoder runs decode_fields over its own spec, which checks the given
 * members through decode_field and then looks for missing required fields. The decoder then pulls
 * the values out by name with text, number and number32, so the names and kinds used there must
 * agree with the spec.
 */
#include "mcp/params.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include "mcp/schema.hpp"

namespace parlox::mcp {

namespace {

using Decoded = std::variant<std::string, std::uint64_t>;
// Only the fields that were given a value; null leaves an optional field out.
using DecodedFields = std::map<std::string_view, Decoded>;

// The value as a reason names it: as the other readers do, except that null
// reads "null".
std::string shown(const json::Value& v) { return v.is_null() ? "null" : json::describe(v); }

std::string wrong_value(const json::Value& v, std::string_view expected) {
    return "invalid value: " + shown(v) + ", expected " + std::string(expected);
}

// Has three outcomes: a reason, a value, or an empty optional for null in an optional field, which
// decode_fields treats as not given. Null in a required field goes on to the type checks and fails
// there.
std::expected<std::optional<Decoded>, std::string> decode_field(const FieldSpec& field, const json::Value& v) {
    if (v.is_null() && field.optional) return std::nullopt;
    if (field.kind == FieldKind::Text) {
        if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
        return Decoded(v.as_string());
    }
    const bool narrow = field.kind == FieldKind::U32;
    const std::string_view expected = narrow ? "u32" : "u64";
    switch (v.kind()) {
        case json::Kind::U64:
            // A u32 is carried as 64 bits too, so its range is checked here: 4294967295 passes,
            // while 4294967296 is refused for a u32 and accepted for a u64.
            if (narrow && v.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
                return std::unexpected(wrong_value(v, expected));
            }
            return Decoded(v.as_u64());
        default:
            // An integer not held as U64 is reported as a bad value, a non-integer as a bad type.
            if (v.is_integer()) return std::unexpected(wrong_value(v, expected));
            return std::unexpected(invalid_type_reason(v, expected));
    }
}

std::expected<DecodedFields, std::string> decode_fields(const RecordSpec& record, const json::Value* arguments) {
    // Sorting makes the reported error independent of the order in the call: with both "id" and
    // "offset" wrong, "id" is named.
    std::map<std::string_view, const json::Value*> members;
    // Missing arguments, or arguments that are no object, count as an empty object, so a required
    // field then fails below.
    if (arguments && arguments->is_object()) {
        for (std::size_t i = 0; i < arguments->size(); ++i) members[arguments->key(i)] = &arguments->item(i);
    }
    DecodedFields out;
    for (const auto& [name, value] : members) {
        for (const FieldSpec& field : record.fields) {
            if (field.name != name) continue;
            auto decoded = decode_field(field, *value);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            if (*decoded) out.emplace(field.name, std::move(**decoded));
            break;
        }
    }
    // Runs in the spec's order, so of several missing fields the first one listed there is named.
    for (const FieldSpec& field : record.fields) {
        if (!field.optional && !out.contains(field.name)) return std::unexpected(json::missing_field(field.name));
    }
    return out;
}

// Moves the string out of the map, so each name can be read only once.
std::optional<std::string> text(DecodedFields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::move(std::get<std::string>(it->second));
}

std::optional<std::uint64_t> number(const DecodedFields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::get<std::uint64_t>(it->second);
}

std::optional<std::uint32_t> number32(const DecodedFields& fields, std::string_view name) {
    auto n = number(fields, name);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);  // within 32 bits: decode_field checked
}

}  // namespace

std::string invalid_type_reason(const json::Value& found, std::string_view expected) {
    return "invalid type: " + shown(found) + ", expected " + std::string(expected);
}

std::expected<ListParams, std::string> decode_list_params(const json::Value* arguments) {
    auto f = decode_fields(kListParams, arguments);
    if (!f) return std::unexpected(std::move(f.error()));
    return ListParams{text(*f, "since"), text(*f, "until"), text(*f, "query"), number32(*f, "limit")};
}

std::expected<RecordingParams, std::string> decode_recording_params(const json::Value* arguments) {
    auto f = decode_fields(kRecordingParams, arguments);
    if (!f) return std::unexpected(std::move(f.error()));
    // The dereference relies on the spec marking "id" as required: decode_fields has then already
    // failed if it is absent.
    return RecordingParams{*text(*f, "id")};
}

std::expected<SearchParams, std::string> decode_search_params(const json::Value* arguments) {
    auto f = decode_fields(kSearchParams, arguments);
    if (!f) return std::unexpected(std::move(f.error()));
    return SearchParams{*text(*f, "query"), text(*f, "since"), number32(*f, "limit")};
}

std::expected<TranscriptParams, std::string> decode_transcript_params(const json::Value* arguments) {
    auto f = decode_fields(kTranscriptParams, arguments);
    if (!f) return std::unexpected(std::move(f.error()));
    return TranscriptParams{*text(*f, "id"),         number32(*f, "offset"), number32(*f, "max_chars"),
                            number(*f, "start_ms"), number(*f, "end_ms"),   text(*f, "speaker")};
}

}  // namespace parlox::mcp
