#include "util/json_stream.hpp"

#include <cstdint>
#include <string>

namespace parlox::json::stream {

namespace {

// The members of the object at the reader, in text order: `each` is called
// with the reader after the ':' and must read or skip the value.
template <typename Each>
Failure walk_object(Reader& r, Each&& each) {
    json::Error err;
    if (!r.begin_object(err)) return err;
    std::string key;
    json::Position key_pos;
    for (;;) {
        if (!r.next_key(key, key_pos, err)) {
            if (!err.message().empty()) return err;
            break;
        }
        if (auto e = each(key, key_pos)) return e;
    }
    r.end_object();
    return std::nullopt;
}

Failure read_object(Reader& r, std::span<const FieldSpec> fields, TakeField take) {
    std::uint64_t seen = 0;
    auto failed = walk_object(r, [&](const std::string& key, json::Position key_pos) -> Failure {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index < fields.size() && (seen >> index & 1U) != 0) {
            return json::Error(json::duplicate_field(fields[index].name), key_pos);
        }
        json::Error err;
        if (!r.member_colon(err)) return err;
        if (index == fields.size()) return skip(r);
        seen |= std::uint64_t{1} << index;
        return take(index, r);
    });
    if (failed) return failed;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && (seen >> i & 1U) == 0) {
            return json::Error(json::missing_field(fields[i].name), r.position());
        }
    }
    return std::nullopt;
}

std::string with_elements(std::string_view type_name, std::size_t count) {
    return std::string(type_name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

Failure read_array(Reader& r, std::string_view type_name, std::span<const FieldSpec> fields, TakeField take) {
    json::Error err;
    if (!r.begin_array(err)) return err;
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!ended) {
            bool got = false;
            if (!r.more_elements(got, err)) return err;
            ended = !got;
        }
        if (!ended) {
            if (auto e = take(i, r)) return e;
            continue;
        }
        if (fields[i].required) {
            r.end_array();
            return json::Error(json::invalid_length(i, with_elements(type_name, fields.size())), r.position());
        }
    }
    if (!ended) {
        // serde_json's end_seq: an element beyond the fields is not read.
        const auto c = r.skip_ws();
        if (!c) return json::Error("EOF while parsing a list", r.peek_position());
        if (*c == ',') {
            r.advance();
            const auto next = r.skip_ws();
            return json::Error(next == ']' ? "trailing comma" : "trailing characters", r.peek_position());
        }
        if (*c != ']') return json::Error("trailing characters", r.peek_position());
    }
    r.end_array();
    return std::nullopt;
}

}  // namespace

Failure read_record(Reader& r, std::string_view type_name, std::span<const FieldSpec> fields, TakeField take) {
    const auto c = r.skip_ws();
    if (c == '{') return read_object(r, fields, take);
    if (c == '[') return read_array(r, type_name, fields, take);
    Value v;
    json::Error err;
    if (!r.parse_value(v, err)) return err;
    return json::Error(json::invalid_type(v, type_name), v.end());
}

Failure read_list(Reader& r, TakeElement each) {
    if (r.skip_ws() != '[') {
        Value v;
        json::Error err;
        if (!r.parse_value(v, err)) return err;
        return json::Error(json::invalid_type(v, "a sequence"), v.end());
    }
    json::Error err;
    if (!r.begin_array(err)) return err;
    for (;;) {
        bool got = false;
        if (!r.more_elements(got, err)) return err;
        if (!got) break;
        if (auto e = each(r)) return e;
    }
    r.end_array();
    return std::nullopt;
}

Failure read_map(Reader& r, TakeEntry each) {
    if (r.skip_ws() != '{') {
        Value v;
        json::Error err;
        if (!r.parse_value(v, err)) return err;
        return json::Error(json::invalid_type(v, "a map"), v.end());
    }
    return walk_object(r, [&](const std::string& key, json::Position) -> Failure {
        json::Error err;
        if (!r.member_colon(err)) return err;
        return each(key, r);
    });
}

Failure skip(Reader& r) {
    json::Error err;
    if (!r.skip_value(err)) return err;
    return std::nullopt;
}

}  // namespace parlox::json::stream
