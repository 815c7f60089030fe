/*
 * Turns parsed JSON values into typed C++ values or an error in serde's wording, and fills records
 * from a table of fields. The scalar readers test a value's kind before its range; the list and
 * optional readers build on them and pass their errors on unchanged. take_record chooses between
 * the object and array form of a record, and the object form runs through members_of into
 * take_fields, which calls the take of a matching field. The first error ends the walk, and fields
 * taken before it are not rolled back.
 */
#include "util/json_record.hpp"

#include <limits>

namespace parlox::json::record {

Decoded<std::string> read_string(const Ctx& ctx, const Value& v, std::string_view expected) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(err_for(ctx, json::invalid_type(v, expected), v));
}

Decoded<bool> read_bool(const Ctx& ctx, const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(err_for(ctx, json::invalid_type(v, "a boolean"), v));
}

namespace {
// Separates two failures: an integer that does not fit T is an invalid value, anything not written
// as an integer is an invalid type. For u32, 4294967296 and -1 give the first, 1.0 and "1" the
// second.
template <typename T>
Decoded<T> read_unsigned(const Ctx& ctx, const Value& v, std::string_view name) {
    switch (v.kind()) {
        case json::Kind::U64:
            if (v.as_u64() <= std::numeric_limits<T>::max()) return static_cast<T>(v.as_u64());
            return std::unexpected(err_for(ctx, json::invalid_value(v, name), v));
        default:
            // Any other integer is out of range; a float or a text is the wrong kind.
            if (v.is_integer()) return std::unexpected(err_for(ctx, json::invalid_value(v, name), v));
            return std::unexpected(err_for(ctx, json::invalid_type(v, name), v));
    }
}
}  // namespace

Decoded<std::uint64_t> read_u64(const Ctx& ctx, const Value& v) { return read_unsigned<std::uint64_t>(ctx, v, "u64"); }
Decoded<std::uint32_t> read_u32(const Ctx& ctx, const Value& v) { return read_unsigned<std::uint32_t>(ctx, v, "u32"); }

Decoded<std::int64_t> read_i64(const Ctx& ctx, const Value& v) {
    switch (v.kind()) {
        case json::Kind::I64: return v.as_i64();
        case json::Kind::U64:
            // The bound is compared as unsigned, before the cast: 9223372036854775807 passes, and
            // one more is refused instead of turning negative.
            if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(v.as_u64());
            }
            return std::unexpected(err_for(ctx, json::invalid_value(v, "i64"), v));
        default:
            // A wide integer has kind F64 and lands here, so it is reported as out of range, not
            // as a float.
            if (v.is_integer()) return std::unexpected(err_for(ctx, json::invalid_value(v, "i64"), v));
            return std::unexpected(err_for(ctx, json::invalid_type(v, "i64"), v));
    }
}

// Accepts every number kind. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992. A wide integer yields its nearest double.
Decoded<double> read_f64(const Ctx& ctx, const Value& v) {
    switch (v.kind()) {
        case json::Kind::U64: return static_cast<double>(v.as_u64());
        case json::Kind::I64: return static_cast<double>(v.as_i64());
        case json::Kind::F64: return v.as_f64();
        default: return std::unexpected(err_for(ctx, json::invalid_type(v, "f64"), v));
    }
}

Decoded<std::vector<std::string>> read_string_list(const Ctx& ctx, const Value& v) {
    if (!v.is_array()) return std::unexpected(err_for(ctx, json::invalid_type(v, "a sequence"), v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) {
        auto s = read_string(ctx, item);
        // The first element that is not a string fails the whole list; the error is about that
        // element, not the array.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Null is a success holding nullopt, so callers must test the outer result for failure before
// looking at the inner optional.
Decoded<std::optional<std::string>> read_opt_string(const Ctx& ctx, const Value& v, std::string_view expected) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = read_string(ctx, v, expected);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

Decoded<std::optional<bool>> read_opt_bool(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<bool>();
    auto b = read_bool(ctx, v);
    if (!b) return std::unexpected(b.error());
    return std::optional<bool>(*b);
}

Decoded<std::optional<std::uint32_t>> read_opt_u32(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<std::uint32_t>();
    auto n = read_u32(ctx, v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint32_t>(*n);
}

Decoded<std::optional<std::vector<std::string>>> read_opt_string_list(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    auto l = read_string_list(ctx, v);
    if (!l) return std::unexpected(l.error());
    return std::optional<std::vector<std::string>>(std::move(*l));
}

Decoded<std::size_t> read_enum(const Ctx& ctx, const Value& v, const std::vector<std::string_view>& names) {
    // Returns the index of the first equal name; the comparison is exact, case included. `at` is
    // the value whose end the error reports.
    auto lookup = [&](const std::string& name, const Value& at) -> Decoded<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::unexpected(err_for(ctx, json::unknown_variant(name, names), at));
    };
    if (v.is_string()) return lookup(v.as_string(), v);
    if (v.is_object()) {
        // serde's enum from a map: exactly one key naming the variant, a unit value.
        if (v.size() != 1) {
            return std::unexpected(err_for(ctx, "invalid value: map, expected map with a single key", v));
        }
        // The name is checked before the payload, so {"x":5} with an unknown x reports the
        // variant, not the 5.
        auto idx = lookup(v.key(0), v);
        if (!idx) return idx;
        const Value& unit = v.item(0);
        // Both null and an empty array count as the unit value. The error describes the payload
        // but is placed at the end of the whole map.
        if (!unit.is_null() && !(unit.is_array() && unit.size() == 0)) {
            return std::unexpected(err_for(ctx, json::invalid_type(unit, "unit variant"), v));
        }
        return idx;
    }
    return std::unexpected(err_for(ctx, json::invalid_type(v, "string or map"), v));
}

// The references point into `object`, which must outlive them and stay unchanged while they are
// used.
std::vector<MemberRef> members_of(const Value& object) {
    std::vector<MemberRef> out;
    out.reserve(object.size());
    for (std::size_t i = 0; i < object.size(); ++i) {
        out.push_back(MemberRef{&object.key(i), object.key_position(i), &object.item(i)});
    }
    return out;
}

std::optional<json::Error> take_fields(const Ctx& ctx, const std::vector<MemberRef>& members,
                                       std::vector<Field>& fields, json::Position end,
                                       std::vector<MemberRef>* rest) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : members) {
        bool matched = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != *m.key) continue;
            matched = true;
            // Checked before the value is taken, so a repeated member is refused even if its value
            // is bad, and the first one's result is not overwritten.
            if (seen[i]) return err_at(ctx, json::duplicate_field(fields[i].name), m.key_pos);
            seen[i] = true;
            if (auto e = fields[i].take(*m.value)) return e;
            break;
        }
        // Unmatched members are appended without a duplicate check, and `rest` is not cleared
        // first.
        if (!matched && rest) rest->push_back(m);
    }
    // Runs only after all members were read, so a bad value is reported ahead of a missing field.
    // Among several missing fields, table order decides which is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return err_at(ctx, json::missing_field(fields[i].name), end);
    }
    return std::nullopt;
}

Decoded<std::optional<double>> read_opt_f64(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<double>();
    auto n = read_f64(ctx, v);
    if (!n) return std::unexpected(n.error());
    return std::optional<double>(*n);
}

// The order of `fields` matters for the array form, where position alone selects the field. In the
// object form, members that name no field are dropped.
std::optional<json::Error> take_record(const Ctx& ctx, const Value& v, std::string_view type_name,
                                       std::vector<Field>& fields) {
    if (v.is_object()) return take_fields(ctx, members_of(v), fields, v.end());
    if (!v.is_array()) return err_for(ctx, json::invalid_type(v, type_name), v);
    // Refused before any field is taken, so an overlong array changes nothing.
    if (v.size() > fields.size()) return err_for(ctx, json::invalid_length(v.size(), "fewer elements in array"), v);
    // Goes on past absent optional fields, so a required one later in the table is still caught.
    // With three fields, the first two required, a one-element array takes field 0 and then fails
    // at field 1 with length 1, expected "<type_name> with 3 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < v.size()) {
            if (auto e = fields[i].take(v.item(i))) return e;
        } else if (fields[i].required) {
            const std::string expected = std::string(type_name) + " with " + std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " element" : " elements");
            return err_for(ctx, json::invalid_length(v.size(), expected), v);
        }
    }
    return std::nullopt;
}

}  // namespace parlox::json::record
