/*
 * Turns values into TOML text. Whole tables go through append_section, which writes headers and
 * key lines and calls itself for sub-tables; whatever stands after an equals sign goes through
 * append_inline, which calls itself for arrays and inline tables. Both append to one output string
 * that the public functions own, and they share the scalar formatters with outside callers. The
 * scalar formatters choose spellings that read back as the same kind of value.
 */
#include "tomldoc/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tomldoc {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Writes the last two decimal digits of a non-negative number: 7 gives 07 and 123 gives 23.
// append_date relies on this to build a four-digit year from two halves, so 1979 is written as 19
// and then 79.
void append_two(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

void append_date(std::string& out, const LocalDate& d) {
    append_two(out, d.year / 100);
    append_two(out, d.year % 100);
    out += '-';
    append_two(out, d.month);
    out += '-';
    append_two(out, d.day);
}

void append_time(std::string& out, const LocalTime& t) {
    append_two(out, t.hour);
    out += ':';
    append_two(out, t.minute);
    out += ':';
    append_two(out, t.second);
    if (t.nanosecond != 0) {
        char digits[10];
        // Padding to nine digits keeps the place value before trailing zeros are cut: 5000000
        // nanoseconds become 005000000 and then .005, where unpadded digits would read as .5.
        std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(t.nanosecond % 1000000000u));
        std::string_view frac(digits, 9);
        while (frac.back() == '0') frac.remove_suffix(1);
        out += '.';
        out += frac;
    }
}

void append_offset(std::string& out, int minutes) {
    if (minutes == 0) {
        out += 'Z';
        return;
    }
    out += minutes < 0 ? '-' : '+';
    // The sign is written first and the division works on the magnitude, because append_two needs
    // non-negative input: -330 gives -05:30.
    int m = minutes < 0 ? -minutes : minutes;
    append_two(out, m / 60);
    out += ':';
    append_two(out, m % 60);
}

bool is_bare_key(std::string_view name) {
    // An empty name cannot be written bare, so format_key falls back to a quoted empty string.
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A non-empty array whose elements are all tables renders as [[x]] elements.
bool is_array_of_tables(const Value& v) {
    const Array* a = v.as_array();
    // An empty array has no element to carry a [[x]] header, so it counts as a plain value and is
    // written as [] on a key line. An array mixing tables with other values is also written
    // inline.
    if (!a || a->empty()) return false;
    for (const Value& e : *a)
        if (!e.is_table()) return false;
    return true;
}

bool is_section(const Value& v) { return v.is_table() || is_array_of_tables(v); }

void append_inline(std::string& out, const Value& v);

void append_path(std::string& out, const std::vector<std::string_view>& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += format_key(path[i]);
    }
}

// `path` holds the key names from the root to `t` as views into the table being rendered, so that
// table must stay unchanged during the walk. Each push is undone after the recursive call, which
// leaves the caller's path as it was.
void append_section(std::string& out, const Table& t, std::vector<std::string_view>& path,
                    bool array_element) {
    bool has_plain = false;
    for (const auto& [k, v] : t)
        if (!is_section(v)) has_plain = true;
    // A table holding nothing but sub-sections needs no header, as their longer paths imply it: a
    // with only b inside gives just [a.b]. An empty table needs the line or it would vanish, and
    // an array element needs it to be counted.
    bool header = !path.empty() && (array_element || has_plain || t.empty());
    if (header) {
        if (!out.empty()) out += '\n';
        out += array_element ? "[[" : "[";
        append_path(out, path);
        out += array_element ? "]]\n" : "]\n";
    }
    // Plain values go out before the sub-sections, since a key line belongs to the header last
    // seen above it. Written after [a.b], a key of a would be read as a key of a.b.
    for (const auto& [k, v] : t) {
        if (is_section(v)) continue;
        out += format_key(k);
        out += " = ";
        append_inline(out, v);
        out += '\n';
    }
    for (const auto& [k, v] : t) {
        if (const Table* sub = v.as_table()) {
            path.push_back(k);
            append_section(out, *sub, path, false);
            path.pop_back();
        } else if (is_array_of_tables(v)) {
            path.push_back(k);
            for (const Value& e : *v.as_array()) append_section(out, *e.as_table(), path, true);
            path.pop_back();
        }
    }
}

void append_inline(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::String: out += format_string(*v.as_string()); break;
        case ValueKind::Integer: out += std::to_string(*v.as_integer()); break;
        case ValueKind::Float: out += format_float(*v.as_float()); break;
        case ValueKind::Boolean: out += *v.as_boolean() ? "true" : "false"; break;
        case ValueKind::OffsetDateTime: out += format_date_time(*v.as_offset_date_time()); break;
        case ValueKind::LocalDateTime: out += format_date_time(*v.as_local_date_time()); break;
        case ValueKind::LocalDate: out += format_date_time(*v.as_local_date()); break;
        case ValueKind::LocalTime: out += format_date_time(*v.as_local_time()); break;
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const Value& e : *v.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_inline(out, e);
            }
            out += ']';
            break;
        }
        case ValueKind::Table: {
            const Table& t = *v.as_table();
            if (t.empty()) {
                out += "{}";
                break;
            }
            out += "{ ";
            bool first = true;
            for (const auto& [k, e] : t) {
                if (!first) out += ", ";
                first = false;
                out += format_key(k);
                out += " = ";
                append_inline(out, e);
            }
            out += " }";
            break;
        }
    }
}

}  // namespace

std::string format_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and pass the test for
        // control characters. As it is, UTF-8 sequences are copied byte by byte.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex_digits[c >> 4];
                    out += hex_digits[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string format_key(std::string_view name) {
    return is_bare_key(name) ? std::string(name) : format_string(name);
}

std::string format_float(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back as the same double,
    // which fit well within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
    // A whole number such as 3.0 comes out as 3, which would be read back as an integer, so .0 is
    // added. 1e+22 is left alone because its exponent already marks it as a float.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string format_date_time(const OffsetDateTime& v) {
    std::string out;
    append_date(out, v.date);
    out += 'T';
    append_time(out, v.time);
    append_offset(out, v.offset_minutes);
    return out;
}

std::string format_date_time(const LocalDateTime& v) {
    std::string out;
    append_date(out, v.date);
    out += 'T';
    append_time(out, v.time);
    return out;
}

std::string format_date_time(const LocalDate& v) {
    std::string out;
    append_date(out, v);
    return out;
}

std::string format_date_time(const LocalTime& v) {
    std::string out;
    append_time(out, v);
    return out;
}

std::string format_inline(const Value& value) {
    std::string out;
    append_inline(out, value);
    return out;
}

std::string render_table(const Table& table) {
    std::string out;
    std::vector<std::string_view> path;
    append_section(out, table, path, false);
    return out;
}

}  // namespace tomldoc
