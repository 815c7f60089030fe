/*
 * Decodes single JSON values into typed fields and writes JSON text piece by piece. Each reader
 * hands read_value a conversion that yields the value or an error made with kCtx; the list and
 * optional readers apply the single-value ones to their elements. JsonWriter appends to out_ and
 * keeps one flag per open object or array in has_items_, from which commas and indentation follow.
 * Inside an object each value must come right after its key, and every begin needs its matching
 * end.
 */
#include "recording/json_parts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/utf8.hpp"

namespace parlox::recording::parts {

namespace rec = json::record;
using json::Value;
using json::stream::read_value;

Failure read_string(Reader& r, std::string& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_string(kCtx, v); });
}
Failure read_opt_string(Reader& r, std::optional<std::string>& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_opt_string(kCtx, v); });
}
Failure read_bool(Reader& r, bool& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_bool(kCtx, v); });
}
Failure read_opt_bool(Reader& r, std::optional<bool>& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_opt_bool(kCtx, v); });
}
Failure read_u32(Reader& r, std::uint32_t& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_u32(kCtx, v); });
}
Failure read_opt_u32(Reader& r, std::optional<std::uint32_t>& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_opt_u32(kCtx, v); });
}
Failure read_u64(Reader& r, std::uint64_t& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_u64(kCtx, v); });
}
Failure read_i64(Reader& r, std::int64_t& out) {
    return read_value(r, out, [](const Value& v) { return rec::read_i64(kCtx, v); });
}

namespace {
rec::Decoded<float> level_of(const Value& v) {
    // Checked ahead of read_f64 so that the error for a wrong type names f32, the type of the
    // field, and not the wider one used for decoding.
    if (!v.is_number()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "f32"), v));
    auto d = rec::read_f64(kCtx, v);
    if (!d) return std::unexpected(d.error());
    return static_cast<float>(*d);
}

rec::Decoded<Time> time_of(const Value& v) {
    // A value of the wrong type and a string that does not parse give different errors: the first
    // names the expected format, the second carries the parser's own message.
    if (!v.is_string()) {
        return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "an RFC 3339 formatted date and time string"), v));
    }
    // The offset written with the value is kept: what is shown from a record
    // (titles, front matter, the tools' times) reads as it was stored, and a
    // rewrite keeps it. Times are compared as instants.
    auto t = Time::parse_rfc3339_fixed(v.as_string());
    if (!t) return std::unexpected(rec::err_for(kCtx, t.error().message(), v));
    return *t;
}
}  // namespace

Failure read_level(Reader& r, float& out) { return read_value(r, out, level_of); }
Failure read_opt_level(Reader& r, std::optional<float>& out) {
    return json::stream::read_optional(r, out, [](Reader& rr, float& f) { return read_level(rr, f); });
}
Failure read_time(Reader& r, Time& out) { return read_value(r, out, time_of); }
Failure read_opt_time(Reader& r, std::optional<Time>& out) {
    return json::stream::read_optional(r, out, [](Reader& rr, Time& t) { return read_time(rr, t); });
}
Failure read_string_list(Reader& r, std::vector<std::string>& out) {
    return read_list_of(r, out, [](Reader& rr, std::string& s) { return read_string(rr, s); });
}

template <typename E>
Failure read_enum(Reader& r, E& out) {
    // One list per enum type, built on the first call and shared by later ones.
    static const std::vector<std::string_view> names(wire_names<E>().begin(), wire_names<E>().end());
    return read_value(r, out, [](const Value& v) -> rec::Decoded<E> {
        auto index = rec::read_enum(kCtx, v, names);
        if (!index) return std::unexpected(index.error());
        // The position in wire_names becomes the enum value, so the names must stand in the order
        // of the enumerators, counted from 0: the third name yields value 2.
        return static_cast<E>(*index);
    });
}
// The template's body is in this file only, so an enum that other files read needs its own line
// here, or they fail to link.
template Failure read_enum(Reader&, RecordingPhase&);
template Failure read_enum(Reader&, RecordingEndReason&);
template Failure read_enum(Reader&, TitleSource&);
template Failure read_enum(Reader&, SummaryTrigger&);
template Failure read_enum(Reader&, TrackChannel&);

// ---------------------------------------------------------------- writing

void JsonWriter::newline_indent() {
    out_ += '\n';
    // Two spaces for each container still open: inside an array within an object, that is four.
    out_.append(2 * has_items_.size(), ' ');
}

// Needs an open container. The first item sets the flag without a comma; each later one finds it
// set and writes the comma before itself.
void JsonWriter::next_item() {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
}

// Separates three positions: after a key the comma was already written with the key, in an array
// the value is an item of its own, and at the top level nothing goes in front. For {"a":[1,2]},
// only the 2 gets a comma.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
    } else if (!has_items_.empty()) {
        next_item();
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void JsonWriter::end_object() {
    // The flag is read before the pop, and the line break comes after it, so the closing brace is
    // indented like the line that opened the object. An empty object stays "{}" even in pretty
    // mode.
    const bool had = has_items_.back();
    has_items_.pop_back();
    if (had && pretty_) newline_indent();
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void JsonWriter::end_array() {
    const bool had = has_items_.back();
    has_items_.pop_back();
    if (had && pretty_) newline_indent();
    out_ += ']';
}

// Takes care of the comma and line break for the whole pair; after_key_ then keeps the value from
// adding its own. Returning the writer allows key("a").u64(1).
JsonWriter& JsonWriter::key(std::string_view name) {
    next_item();
    quoted(name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    quoted(s);
}

void JsonWriter::quoted(std::string_view s) {
    // Declared outside the branch because `s` may point into it until the end of the function.
    std::string repaired;
    if (!utf8::is_valid(s)) {
        repaired = utf8::decode_lossy(s);
        s = repaired;
    }
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Ordinary bytes are only passed over here and copied later as one run. For a"b, the quote
        // at index 1 flushes "a", sets run to 2 and adds the escape; the "b" follows after the
        // loop. Bytes of multi-byte UTF-8 characters are 0x80 or more and stay unescaped, which
        // relies on the unsigned cast.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out_ += buf;
            }
        }
    }
    out_.append(s.substr(run));
    out_ += '"';
}

void JsonWriter::u64(std::uint64_t v) {
    before_value();
    // All digits are written, so values above 2^53 are exact in the text, though a reader that
    // uses doubles may round them.
    out_ += std::to_string(v);
}

void JsonWriter::i64(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::level(float v) {
    // JSON has no infinity or not-a-number. This returns before before_value, because null calls
    // it itself and a second call would add a stray comma.
    if (!std::isfinite(v)) return null();
    before_value();
    // Fixed notation ("0.0003", not "3e-04"): the shortest digits that read
    // back as this float. The longest, a subnormal, takes 48 characters.
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    // to_chars writes no terminator, so the length comes from the returned pointer.
    const std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf));
    out_ += text;
    // Whole values show as "-38.0", as nlohmann writes every other number of ours.
    if (text.find('.') == std::string_view::npos) out_ += ".0";
}

// For fields that must stay numbers: a not-a-number or infinite level is written as 0.0 where
// level would write null.
void JsonWriter::finite_level(float v) { level(std::isfinite(v) ? v : 0.0F); }

void JsonWriter::time(const Time& t) { string(t.rfc3339()); }

// Each string is an item of the array just opened, so before_value places the commas; an empty
// list gives "[]".
void JsonWriter::string_list(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    end_array();
}

}  // namespace parlox::recording::parts
