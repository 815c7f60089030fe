#pragma once

// Internal helpers of the ipc decoders: the tagged top level, duplicate
// merging and debug forms, over the generic record reads of util. Not part of
// the public API.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace parlox::ipc::detail {

using json::Value;
template <typename T>
using JResult = json::record::Decoded<T>;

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

// The generic record reads, shared with every strict decoder.
using json::record::Ctx;
using json::record::err_at;
using json::record::err_for;
using json::record::Field;
using json::record::into;
using json::record::MemberRef;
using json::record::members_of;
using json::record::read_bool;
using json::record::read_enum;
using json::record::read_f64;
using json::record::read_opt_bool;
using json::record::read_opt_string;
using json::record::read_opt_string_list;
using json::record::read_opt_u32;
using json::record::read_string;
using json::record::read_string_list;
using json::record::read_u32;
using json::record::read_u64;
using json::record::take_fields;

// The readers the variants' fields are bound to (`into`), each under the
// decoder's own context.
struct FieldReaders {
    Ctx ctx;
    auto opt_string() const {
        return [ctx = ctx](const Value& v) { return read_opt_string(ctx, v); };
    }
    auto string() const {
        return [ctx = ctx](const Value& v) { return read_string(ctx, v); };
    }
    auto boolean() const {
        return [ctx = ctx](const Value& v) { return read_bool(ctx, v); };
    }
    auto string_list() const {
        return [ctx = ctx](const Value& v) { return read_string_list(ctx, v); };
    }
};

// The index of `tag` among an enum's tags (declaration order).
std::optional<std::size_t> tag_position(std::span<const std::string_view> tags, std::string_view tag);

// The start of a body: its first character past white space, or "EOF while
// parsing a value".
JResult<char> first_char(json::Reader& r);
// A body of no shape the enum `enum_name` takes, read from where the reader
// stands: its syntax error, else "invalid type: ..., expected internally
// tagged enum <enum_name>".
json::Error not_tagged_enum(json::Reader& r, std::string_view enum_name);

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
std::string debug_bool(bool b);

}  // namespace parlox::ipc::detail
