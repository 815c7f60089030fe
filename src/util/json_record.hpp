#pragma once

// Typed reads of the strict reader's values, with serde's messages, and a
// field-table walker for records: what every strict decoder of a JSON record
// shares (the control protocol, the answers of the transcription services).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_reader.hpp"

namespace parlox::json::record {

template <typename T>
using Decoded = std::expected<T, json::Error>;

// Whether errors get the position of the value they are about (requests, and
// records read straight from a text) or none (reply fields).
struct Ctx {
    bool positions = false;
};

inline json::Error err_at(const Ctx& ctx, std::string message, json::Position pos) {
    return ctx.positions ? json::Error(std::move(message), pos) : json::Error(std::move(message));
}
inline json::Error err_for(const Ctx& ctx, std::string message, const Value& v) {
    return err_at(ctx, std::move(message), v.end());
}

Decoded<std::string> read_string(const Ctx& ctx, const Value& v, std::string_view expected = "a string");
Decoded<bool> read_bool(const Ctx& ctx, const Value& v);
Decoded<std::uint64_t> read_u64(const Ctx& ctx, const Value& v);
Decoded<std::uint32_t> read_u32(const Ctx& ctx, const Value& v);
Decoded<std::int64_t> read_i64(const Ctx& ctx, const Value& v);
Decoded<double> read_f64(const Ctx& ctx, const Value& v);
Decoded<std::vector<std::string>> read_string_list(const Ctx& ctx, const Value& v);
// null gives nullopt; anything else is read as the plain type.
Decoded<std::optional<std::string>> read_opt_string(const Ctx& ctx, const Value& v,
                                                    std::string_view expected = "a string");
Decoded<std::optional<bool>> read_opt_bool(const Ctx& ctx, const Value& v);
Decoded<std::optional<std::uint32_t>> read_opt_u32(const Ctx& ctx, const Value& v);
Decoded<std::optional<double>> read_opt_f64(const Ctx& ctx, const Value& v);
Decoded<std::optional<std::vector<std::string>>> read_opt_string_list(const Ctx& ctx, const Value& v);
// A unit-only enumeration read strictly: a string naming a variant (or a map
// with one key naming it and a unit value); the index into `names`.
Decoded<std::size_t> read_enum(const Ctx& ctx, const Value& v, const std::vector<std::string_view>& names);

// One member of an object as the field walker sees it.
struct MemberRef {
    const std::string* key;
    json::Position key_pos;
    const Value* value;
};
std::vector<MemberRef> members_of(const Value& object);

// A field of a record: its name, whether it must be present, and how to take it.
struct Field {
    std::string_view name;
    bool required = false;
    std::function<std::optional<json::Error>(const Value&)> take;
};

// A field's `take` that stores what `reader` makes of the value in `out`.
template <typename T, typename Reader>
std::function<std::optional<json::Error>(const json::Value&)> into(T& out, Reader reader) {
    return [&out, reader](const json::Value& v) -> std::optional<json::Error> {
        auto r = reader(v);
        if (!r) return r.error();
        out = std::move(*r);
        return std::nullopt;
    };
}

// serde's derived visit_map: members in text order; a member naming a field
// takes it (a second one is "duplicate field"); others are skipped; then the
// first required field left unset is "missing field". `end` is where a missing
// field is reported. Members that name no field are passed to `rest` when set.
std::optional<json::Error> take_fields(const Ctx& ctx, const std::vector<MemberRef>& members,
                                       std::vector<Field>& fields, json::Position end,
                                       std::vector<MemberRef>* rest = nullptr);

// A record as an object (take_fields, duplicates refused) or, as serde also
// reads one, as an array of its field values in the order of `fields`:
// missing trailing fields that are not required keep their defaults. Any
// other value is "invalid type: ..., expected <type_name>".
std::optional<json::Error> take_record(const Ctx& ctx, const Value& v, std::string_view type_name,
                                       std::vector<Field>& fields);

}  // namespace parlox::json::record
