/*
 * Decodes the outer layer of a tagged JSON object and offers helpers for merging repeated members
 * and printing debug text. read_tagged_object pulls members from the reader one at a time,
 * resolves the tag through check_tag the moment it appears, and keeps the others with their key
 * positions; members_of then lends these to the record readers as pointers. The merging and debug
 * functions work on finished values and need no reader.
 */
#include "ipc/decode_support.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace parlox::ipc::detail {

std::optional<std::size_t> tag_position(std::span<const std::string_view> tags, std::string_view tag) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == tag) return i;
    }
    return std::nullopt;
}

JResult<char> first_char(json::Reader& r) {
    const auto c = r.skip_ws();
    if (!c) return std::unexpected(json::Error("EOF while parsing a value", r.peek_position()));
    return *c;
}

// The value is parsed to its end first, so malformed JSON is reported as a syntax error and only
// well-formed input gets the type error.
json::Error not_tagged_enum(json::Reader& r, std::string_view enum_name) {
    json::Error err;
    json::Value v;
    if (!r.parse_value(v, err)) return err;
    return json::Error(json::invalid_type(v, "internally tagged enum " + std::string(enum_name)), v.end());
}

// The lookup alone decides which tags are accepted; the names merely fill the error text, so both
// must describe the same set.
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
            // Tested before the second value is parsed, so a repeated tag is reported even when
            // its value is malformed.
            if (variant) return std::unexpected(r.fix_after_map(json::Error(json::duplicate_field(tag))));
            Value v;
            if (!r.parse_member_value(v, err)) return std::unexpected(err);
            auto idx = check_tag(v, lookup, names);
            if (!idx) return std::unexpected(idx.error());
            variant = *idx;
        } else {
            // The key is copied, not moved, because next_key fills the same string again on the
            // next round.
            Held h{key, key_pos, Value()};
            if (!r.parse_member_value(h.value, err)) return std::unexpected(err);
            out.held.push_back(std::move(h));
        }
    }
    // The loop ends both at the closing brace and on a failed read; a non-empty message marks the
    // failure.
    if (!err.message().empty()) return std::unexpected(err);
    if (!variant) return std::unexpected(r.fix_after_map(json::Error(json::missing_field(tag))));
    r.end_object();
    out.variant = *variant;
    out.end = r.position();
    return out;
}

// The results point into the held members, so that vector must outlive them and must not grow
// meanwhile.
std::vector<MemberRef> members_of(const std::vector<Held>& held) {
    std::vector<MemberRef> out;
    out.reserve(held.size());
    for (const auto& h : held) out.push_back(MemberRef{&h.key, h.key_pos, &h.value});
    return out;
}

// With {"a":1,"b":2,"a":3} the second "a" replaces the value in slot 0, giving {"a":3,"b":2}.
// Recursion starts after the choice, so overwritten values are never walked.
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
        // For a known key try_emplace changes nothing and returns the earlier slot; the size
        // passed in is the slot a new key is about to take.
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

std::string debug_bool(bool b) { return b ? "true" : "false"; }

std::string debug_f64(double v) {
    // Rust's Debug for f64: plain decimal with ".0" between 1e-4 and 1e16,
    // else the shortest scientific form ("1e20", "1.5e-7").
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const double a = std::fabs(v);
    // Zero is let through explicitly, since it lies below 1e-4 and would otherwise take the
    // scientific form.
    if (a == 0 || (a >= 1e-4 && a < 1e16)) return json::float_display(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    // to_chars writes a sign and at least two exponent digits: "1e+20" loses its plus, and
    // "1.5e-07" is split into "1.5" and "-07", then rejoined as "1.5e-7".
    std::string exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    if (neg) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

}  // namespace parlox::ipc::detail
