#include "ipc/decode_support.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace parlox::ipc::detail {

JResult<std::string> read_string(const Ctx& ctx, const Value& v, std::string_view expected) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(err_for(ctx, json::invalid_type(v, expected), v));
}

JResult<bool> read_bool(const Ctx& ctx, const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(err_for(ctx, json::invalid_type(v, "a boolean"), v));
}

namespace {
template <typename T>
JResult<T> read_unsigned(const Ctx& ctx, const Value& v, std::string_view name) {
    switch (v.kind()) {
        case json::Kind::U64:
            if (v.as_u64() <= std::numeric_limits<T>::max()) return static_cast<T>(v.as_u64());
            return std::unexpected(err_for(ctx, json::invalid_value(v, name), v));
        case json::Kind::I64:
            return std::unexpected(err_for(ctx, json::invalid_value(v, name), v));
        default:
            return std::unexpected(err_for(ctx, json::invalid_type(v, name), v));
    }
}
}  // namespace

JResult<std::uint64_t> read_u64(const Ctx& ctx, const Value& v) { return read_unsigned<std::uint64_t>(ctx, v, "u64"); }
JResult<std::uint32_t> read_u32(const Ctx& ctx, const Value& v) { return read_unsigned<std::uint32_t>(ctx, v, "u32"); }

JResult<double> read_f64(const Ctx& ctx, const Value& v) {
    switch (v.kind()) {
        case json::Kind::U64: return static_cast<double>(v.as_u64());
        case json::Kind::I64: return static_cast<double>(v.as_i64());
        case json::Kind::F64: return v.as_f64();
        default: return std::unexpected(err_for(ctx, json::invalid_type(v, "f64"), v));
    }
}

JResult<std::vector<std::string>> read_string_list(const Ctx& ctx, const Value& v) {
    if (!v.is_array()) return std::unexpected(err_for(ctx, json::invalid_type(v, "a sequence"), v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) {
        auto s = read_string(ctx, item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

JResult<std::optional<std::string>> read_opt_string(const Ctx& ctx, const Value& v, std::string_view expected) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = read_string(ctx, v, expected);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

JResult<std::optional<bool>> read_opt_bool(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<bool>();
    auto b = read_bool(ctx, v);
    if (!b) return std::unexpected(b.error());
    return std::optional<bool>(*b);
}

JResult<std::optional<std::uint32_t>> read_opt_u32(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<std::uint32_t>();
    auto n = read_u32(ctx, v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint32_t>(*n);
}

JResult<std::optional<std::vector<std::string>>> read_opt_string_list(const Ctx& ctx, const Value& v) {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    auto l = read_string_list(ctx, v);
    if (!l) return std::unexpected(l.error());
    return std::optional<std::vector<std::string>>(std::move(*l));
}

JResult<std::size_t> read_enum(const Ctx& ctx, const Value& v, const std::vector<std::string_view>& names) {
    auto lookup = [&](const std::string& name, const Value& at) -> JResult<std::size_t> {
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
        auto idx = lookup(v.key(0), v);
        if (!idx) return idx;
        const Value& unit = v.item(0);
        if (!unit.is_null() && !(unit.is_array() && unit.size() == 0)) {
            return std::unexpected(err_for(ctx, json::invalid_type(unit, "unit variant"), v));
        }
        return idx;
    }
    return std::unexpected(err_for(ctx, json::invalid_type(v, "string or map"), v));
}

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
            if (seen[i]) return err_at(ctx, json::duplicate_field(fields[i].name), m.key_pos);
            seen[i] = true;
            if (auto e = fields[i].take(*m.value)) return e;
            break;
        }
        if (!matched && rest) rest->push_back(m);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return err_at(ctx, json::missing_field(fields[i].name), end);
    }
    return std::nullopt;
}

JResult<std::size_t> check_tag(const Value& v,
                               const std::function<std::optional<std::size_t>(std::string_view)>& lookup,
                               const std::vector<std::string_view>& names) {
    if (!v.is_string()) return std::unexpected(json::Error(json::invalid_type(v, "variant identifier"), v.end()));
    if (auto idx = lookup(v.as_string())) return *idx;
    return std::unexpected(json::Error(json::unknown_variant(v.as_string(), names), v.end()));
}

JResult<TaggedObject> read_tagged_object(json::Reader& r, std::string_view tag,
                                         const std::function<std::optional<std::size_t>(std::string_view)>& lookup,
                                         const std::vector<std::string_view>& names) {
    TaggedObject out;
    json::Error err;
    if (!r.begin_object(err)) return std::unexpected(err);
    std::optional<std::size_t> variant;
    std::string key;
    json::Position key_pos;
    while (r.next_key(key, key_pos, err)) {
        if (key == tag) {
            if (variant) return std::unexpected(r.fix_after_map(json::Error(json::duplicate_field(tag))));
            Value v;
            if (!r.parse_member_value(v, err)) return std::unexpected(err);
            auto idx = check_tag(v, lookup, names);
            if (!idx) return std::unexpected(idx.error());
            variant = *idx;
        } else {
            Held h{key, key_pos, Value()};
            if (!r.parse_member_value(h.value, err)) return std::unexpected(err);
            out.held.push_back(std::move(h));
        }
    }
    if (!err.message().empty()) return std::unexpected(err);
    if (!variant) return std::unexpected(r.fix_after_map(json::Error(json::missing_field(tag))));
    r.end_object();
    out.variant = *variant;
    out.end = r.position();
    return out;
}

std::vector<MemberRef> members_of(const std::vector<Held>& held) {
    std::vector<MemberRef> out;
    out.reserve(held.size());
    for (const auto& h : held) out.push_back(MemberRef{&h.key, h.key_pos, &h.value});
    return out;
}

Value merge_duplicate_members(const Value& v) {
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v.items()) out.push_back(merge_duplicate_members(item));
        return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::string_view> keys;
    std::vector<const Value*> values;
    std::unordered_map<std::string_view, std::size_t> place;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto [at, fresh] = place.try_emplace(v.key(i), keys.size());
        if (fresh) {
            keys.push_back(v.key(i));
            values.push_back(&v.item(i));
        } else {
            values[at->second] = &v.item(i);
        }
    }
    Value out = Value::object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out.add_member(std::string(keys[i]), merge_duplicate_members(*values[i]));
    }
    return out;
}

std::string debug_opt_string(const std::optional<std::string>& s) {
    return s ? "Some(" + json::debug_quote(*s) + ")" : "None";
}

std::string debug_string_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_quote(v[i]);
    }
    return out + "]";
}

std::string debug_f64(double v) {
    // Rust's Debug for f64: plain decimal with ".0" between 1e-4 and 1e16,
    // else the shortest scientific form ("1e20", "1.5e-7").
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const double a = std::fabs(v);
    if (a == 0 || (a >= 1e-4 && a < 1e16)) return json::float_display(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    if (neg) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

}  // namespace parlox::ipc::detail
