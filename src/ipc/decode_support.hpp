#pragma once

// Internal helpers of the ipc decoders: typed reads of json::Value with serde's
// messages, a field-table walker for records, and writing helpers. Not part of
// the public API.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_reader.hpp"

namespace parlox::ipc::detail {

using json::Value;
template <typename T>
using JResult = std::expected<T, json::Error>;

// Whether errors get the position of the value they are about (requests, and
// records read straight from a text) or none (reply fields).
// The default-constructed alternative number `index` of variant V.
template <typename V, std::size_t I = 0>
V variant_at(std::size_t index) {
    if constexpr (I < std::variant_size_v<V>) {
        if (index == I) return V(std::in_place_index<I>);
        return variant_at<V, I + 1>(index);
    } else {
        return V();
    }
}

struct Ctx {
    bool positions = false;
};

inline json::Error err_at(const Ctx& ctx, std::string message, json::Position pos) {
    return ctx.positions ? json::Error(std::move(message), pos) : json::Error(std::move(message));
}
inline json::Error err_for(const Ctx& ctx, std::string message, const Value& v) {
    return err_at(ctx, std::move(message), v.end());
}

JResult<std::string> read_string(const Ctx& ctx, const Value& v, std::string_view expected = "a string");
JResult<bool> read_bool(const Ctx& ctx, const Value& v);
JResult<std::uint64_t> read_u64(const Ctx& ctx, const Value& v);
JResult<std::uint32_t> read_u32(const Ctx& ctx, const Value& v);
JResult<double> read_f64(const Ctx& ctx, const Value& v);
JResult<std::vector<std::string>> read_string_list(const Ctx& ctx, const Value& v);
// null gives nullopt; anything else is read as the plain type.
JResult<std::optional<std::string>> read_opt_string(const Ctx& ctx, const Value& v,
                                                    std::string_view expected = "a string");
JResult<std::optional<bool>> read_opt_bool(const Ctx& ctx, const Value& v);
JResult<std::optional<std::uint32_t>> read_opt_u32(const Ctx& ctx, const Value& v);
JResult<std::optional<std::vector<std::string>>> read_opt_string_list(const Ctx& ctx, const Value& v);
// A unit-only enumeration read strictly: a string naming a variant (or a map
// with one key naming it and a unit value); the index into `names`.
JResult<std::size_t> read_enum(const Ctx& ctx, const Value& v, const std::vector<std::string_view>& names);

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

// The top level of an internally tagged object, read member by member as
// serde's TaggedContentVisitor does: the tag is checked as soon as it is read
// (a string naming a variant, else "invalid type: ..., expected variant
// identifier" or "unknown variant"), a second tag is "duplicate field", no tag
// is "missing field"; every other member is held in text order, duplicates
// included. The reader stands at the '{'. Errors of this stage carry positions.
struct Held {
    std::string key;
    json::Position key_pos;
    Value value;
};
struct TaggedObject {
    std::size_t variant = 0;
    std::vector<Held> held;
    json::Position end;  // just after the closing brace
};
JResult<TaggedObject> read_tagged_object(json::Reader& r, std::string_view tag,
                                         const std::function<std::optional<std::size_t>(std::string_view)>& lookup,
                                         const std::vector<std::string_view>& names);
// Checks a tag value: the variant's index.
JResult<std::size_t> check_tag(const Value& v,
                               const std::function<std::optional<std::size_t>(std::string_view)>& lookup,
                               const std::vector<std::string_view>& names);
std::vector<MemberRef> members_of(const std::vector<Held>& held);

// The value as nlohmann holds it once read: a repeated member keeps the
// place of its first occurrence and its last value, at every depth.
Value merge_duplicate_members(const Value& v);

// Debug-form helpers.
std::string debug_opt_string(const std::optional<std::string>& s);
std::string debug_string_list(const std::vector<std::string>& v);
std::string debug_f64(double v);

}  // namespace parlox::ipc::detail
