/*
 * Reads JSON text into a Value tree, or lets a caller walk it item by item, and words the errors
 * that decoding reports. parse() drives parse_any, which recurses through the array and object
 * bodies, and end() then rejects leftovers. A walking caller pairs begin_object or begin_array
 * with its end call and takes keys or elements in between. These calls share one cursor, pos_, and
 * a nesting allowance, remaining_depth_; objects, and arrays that are walked or skipped, also use
 * first_stack_, which tells whether a container's next item is its first.
 */
#include "util/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/utf8.hpp"

// The syntax checks and their error positions follow serde_json's reader
// (SliceRead): an error found at a byte that was only peeked names that byte's
// column (peek_position), an error raised after consuming input names the column
// of the last consumed byte (position).

namespace parlox::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";

// The four whitespace characters JSON allows; others such as a form feed are left to fail as
// values.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shortest round-trip digits and the decimal exponent: value = 0.d1d2d3... * 10^exp10
// expressed as digits "d1d2d3" with the decimal point after `point` digits.
void shortest_digits(double v, std::string& digits, int& point) {
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    // s: d[.ddd]e[+-]XX
    const auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over: for 1.5e+03 the parse
    // starts at 03.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    digits.clear();
    for (char c : mant) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // One digit stands before the point in scientific form, hence the 1: 1500 prints as 1.5e+03,
    // giving digits 15 and point 4, while 0.00025 gives 25 and -3.
    point = exp + 1;
}

}  // namespace

// ---------------------------------------------------------------- Error

std::string Error::text() const {
    // An error without a known position shows the message alone.
    if (!pos_.known()) return message_;
    return message_ + " at line " + std::to_string(pos_.line) + " column " + std::to_string(pos_.column);
}

// ---------------------------------------------------------------- Value

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}
Value Value::u64(std::uint64_t x) {
    Value v;
    v.kind_ = Kind::U64;
    v.u64_ = x;
    return v;
}
Value Value::i64(std::int64_t x) {
    Value v;
    v.kind_ = Kind::I64;
    v.i64_ = x;
    return v;
}
Value Value::f64(double x) {
    Value v;
    v.kind_ = Kind::F64;
    v.f64_ = x;
    return v;
}
// An integer beyond 64 bits has kind F64 with its nearest double, and keeps the exact digits in
// str_ for messages.
Value Value::wide_integer(std::string digits, double nearest) {
    Value v = f64(nearest);
    v.wide_ = true;
    v.str_ = std::move(digits);
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.str_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

// Scans members in the order they were added, so the first of duplicate keys is found. The pointer
// refers into items_ and may dangle once another member is added.
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) return &items_[i];
    }
    return nullptr;
}

void Value::push_back(Value v) { items_.push_back(std::move(v)); }

// The three vectors stay parallel: entry i of each belongs to the same member. Duplicate keys are
// stored as they come, leaving any objection to the caller.
void Value::add_member(std::string key, Value v, Position key_pos) {
    keys_.push_back(std::move(key));
    key_pos_.push_back(key_pos);
    items_.push_back(std::move(v));
}

bool Value::operator==(const Value& o) const {
    // Numbers of different kinds are unequal even when their values agree, as with 1 (U64) and 1.0
    // (F64).
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return bool_ == o.bool_;
        case Kind::U64: return u64_ == o.u64_;
        case Kind::I64: return i64_ == o.i64_;
        case Kind::F64: return f64_ == o.f64_;
        case Kind::String: return str_ == o.str_;
        case Kind::Array: return items_ == o.items_;
        // Member order counts; key positions and spans do not.
        case Kind::Object: return keys_ == o.keys_ && items_ == o.items_;
    }
    return false;
}

// ---------------------------------------------------------------- messages

std::string float_display(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss; it shows as -0.0.
    if (std::signbit(v)) out += '-';
    if (v == 0) return out + "0.0";
    std::string digits;
    int point = 0;
    shortest_digits(std::fabs(v), digits, point);
    const int n = static_cast<int>(digits.size());
    // Three layouts, by where the point falls: digits 25 with point -3 give 0.00025, digits 15
    // with point 4 give 1500.0, and digits 125 with point 2 give 12.5.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char buf[16];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Non-ASCII: copy a well-formed sequence; escape C1 controls and bad bytes.
        const auto rest = s.substr(i);
        // Four bytes hold the longest UTF-8 sequence. Only a fault at offset 0 concerns this byte;
        // a later one may come from the window cutting the following character short, and is
        // looked at again when i gets there.
        const auto bad = utf8::first_invalid(rest.substr(0, std::min<std::size_t>(4, rest.size())));
        if (bad && *bad == 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        std::size_t p = 0;
        const char32_t cp = utf8::next(rest, p);
        if (cp >= 0x80 && cp < 0xA0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(rest.substr(0, p));
        }
        i += p;
    }
    out += '"';
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
        case Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
        case Kind::F64:
            // The exact digits are shown, since the double may have rounded them.
            if (v.is_wide_integer()) return "integer `" + v.as_string() + "`";
            return "floating point `" + float_display(v.as_f64()) + "`";
        case Kind::String: return "string " + debug_quote(v.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The sentence changes with the number of names: one is given alone, two are joined by "or", and
// three or more follow "one of" as a comma list. An empty list says there are no variants.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    out += "expected ";
    if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
    if (expected.size() == 2) {
        return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    }
    out += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += expected[i];
        out += '`';
    }
    return out;
}
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    return unknown_variant(name, std::vector<std::string_view>(expected));
}
std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::string_view input, Options options) : input_(input), remaining_depth_(options.max_depth) {}

Position Reader::position_of(std::size_t offset) const {
    if (offset > input_.size()) offset = input_.size();
    // The scan state remembers how far newlines have been counted, so rising offsets cost one pass
    // in total. An earlier offset may lie on a line already left, so the count starts over.
    if (offset < scan_off_) {
        scan_off_ = 0;
        scan_line_ = 1;
        scan_line_start_ = 0;
    }
    const char* data = input_.data();
    while (scan_off_ < offset) {
        const void* nl = std::memchr(data + scan_off_, '\n', offset - scan_off_);
        if (!nl) {
            scan_off_ = offset;
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        ++scan_line_;
        scan_line_start_ = at + 1;
        scan_off_ = at + 1;
    }
    return Position{scan_line_, static_cast<std::uint32_t>(offset - scan_line_start_)};
}

std::optional<char> Reader::peek() const {
    if (pos_ < input_.size()) return input_[pos_];
    return std::nullopt;
}

std::optional<char> Reader::skip_ws() {
    while (pos_ < input_.size() && is_ws(input_[pos_])) ++pos_;
    return peek();
}

bool Reader::parse_value(Value& out, Error& err) { return parse_any(out, err); }

// Takes the rest of a literal whose first letter the caller has consumed. A wrong character is
// consumed too, so that the error names its column: for nulx that is column 4.
bool Reader::parse_ident(std::string_view rest, Error& err) {
    for (char expected : rest) {
        if (pos_ >= input_.size()) {
            err = error_here(std::string(kEofValue));
            return false;
        }
        const char c = input_[pos_++];
        if (c != expected) {
            err = error_here("expected ident");
            return false;
        }
    }
    return true;
}

// Parses one value of any kind and calls itself, through the array and object bodies, for nested
// ones. On success pos_ is just past the value, with trailing whitespace left for the caller.
bool Reader::parse_any(Value& out, Error& err) {
    const auto c = skip_ws();
    if (!c) {
        err = error_peek(std::string(kEofValue));
        return false;
    }
    // Taken after the whitespace, so the span starts at the value's first character.
    const std::size_t begin = pos_;
    switch (*c) {
        case 'n':
            ++pos_;
            if (!parse_ident("ull", err)) return false;
            out = Value::null();
            break;
        case 't':
            ++pos_;
            if (!parse_ident("rue", err)) return false;
            out = Value::boolean(true);
            break;
        case 'f':
            ++pos_;
            if (!parse_ident("alse", err)) return false;
            out = Value::boolean(false);
            break;
        case '"': {
            ++pos_;
            std::string s;
            if (!parse_string(s, err)) return false;
            out = Value::string(std::move(s));
            break;
        }
        case '[':
            // The allowance is tested after the decrement, so a limit of 3 admits two open
            // containers. Each exit puts it back, also on failure, as the reader's other calls use
            // the same counter.
            if (--remaining_depth_ == 0) {
                err = error_peek("recursion limit exceeded");
                ++remaining_depth_;
                return false;
            }
            ++pos_;
            {
                const bool ok = parse_array_body(out, err);
                ++remaining_depth_;
                if (!ok) return false;
            }
            break;
        case '{':
            if (--remaining_depth_ == 0) {
                err = error_peek("recursion limit exceeded");
                ++remaining_depth_;
                return false;
            }
            ++pos_;
            {
                const bool ok = parse_object_body(out, err);
                ++remaining_depth_;
                if (!ok) return false;
            }
            break;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                if (!parse_number(out, err)) return false;
                break;
            }
            err = error_peek("expected value");
            return false;
    }
    // Set last, because each case assigns a whole new Value to out and would drop a span set
    // earlier.
    out.set_span(begin, pos_, position());
    return true;
}

// Appends the decoded text to out, so callers pass an empty string. On success pos_ is past the
// closing quote.
bool Reader::parse_string(std::string& out, Error& err) {
    // pos_ is just after the opening quote.
    const std::size_t n = input_.size();
    for (;;) {
        // Copy a run of plain bytes at once.
        const std::size_t run = pos_;
        while (pos_ < n) {
            const unsigned char c = static_cast<unsigned char>(input_[pos_]);
            // The cast to unsigned matters: bytes from 0x80 up would be negative as signed chars
            // and be taken for control characters.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(input_.substr(run, pos_ - run));
        if (pos_ >= n) {
            err = error_here(std::string(kEofString));
            return false;
        }
        const char c = input_[pos_];
        if (c == '"') {
            ++pos_;
            // One check at the closing quote covers the whole string, since the run loop copies
            // bytes from 0x80 up unexamined.
            if (!utf8::is_valid(out)) {
                err = error_here("invalid unicode code point");
                return false;
            }
            return true;
        }
        if (c != '\\') {
            ++pos_;
            err = error_here("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        ++pos_;  // the backslash
        if (pos_ >= n) {
            err = error_here(std::string(kEofString));
            return false;
        }
        const char e = input_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) -> bool {
                    // With fewer than four characters left the cursor jumps to the end, so the
                    // error is reported there as cut-off input even if the characters present are
                    // not hex digits.
                    if (n - pos_ < 4) {
                        pos_ = n;
                        err = error_here(std::string(kEofString));
                        return false;
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_val(input_[pos_++]);
                        if (h < 0) {
                            err = error_here("invalid escape");
                            return false;
                        }
                        v = v * 16 + static_cast<std::uint32_t>(h);
                    }
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    err = error_here("lone leading surrogate in hex escape");
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ >= n) {
                        err = error_here(std::string(kEofString));
                        return false;
                    }
                    if (input_[pos_] != '\\') {
                        ++pos_;
                        err = error_here("unexpected end of hex escape");
                        return false;
                    }
                    ++pos_;
                    if (pos_ >= n) {
                        err = error_here(std::string(kEofString));
                        return false;
                    }
                    if (input_[pos_] != 'u') {
                        ++pos_;
                        err = error_here("unexpected end of hex escape");
                        return false;
                    }
                    ++pos_;
                    std::uint32_t lo = 0;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        err = error_here("lone leading surrogate in hex escape");
                        return false;
                    }
                    // Each half brings ten bits. In hex, D83D and DE00 leave 3D and 200, which
                    // join to F600, and adding 10000 gives U+1F600.
                    cp = (((cp - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
                }
                utf8::append(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                err = error_here("invalid escape");
                return false;
        }
    }
}

// Scans the number by JSON's grammar first and converts after, since from_chars alone would accept
// forms such as 01. pos_ must be on the minus sign or a digit.
bool Reader::parse_number(Value& out, Error& err) {
    const std::size_t n = input_.size();
    const std::size_t start = pos_;
    bool positive = true;
    if (input_[pos_] == '-') {
        positive = false;
        ++pos_;
    }
    if (pos_ >= n) {
        err = error_here(std::string(kEofValue));
        return false;
    }
    const char first = input_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;  // fraction, exponent or too long for 64 bits
    if (first == '0') {
        // A leading zero must stand alone, so 01 fails at the 1 while 0, 0.5 and 0e1 go on.
        if (pos_ < n && input_[pos_] >= '0' && input_[pos_] <= '9') {
            err = error_peek("invalid number");
            return false;
        }
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (pos_ < n && input_[pos_] >= '0' && input_[pos_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(input_[pos_] - '0');
            // Tests whether significand * 10 + digit would pass 18446744073709551615 before
            // computing it: after 1844674407370955161 a 5 still fits, a 6 does not. From then on
            // digits are just stepped over and significand is no longer used.
            if (!is_float && significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
                is_float = true;
            }
            if (!is_float) significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        err = error_here("invalid number");
        return false;
    }
    if (pos_ < n && input_[pos_] == '.') {
        is_float = true;
        ++pos_;
        bool digit = false;
        while (pos_ < n && input_[pos_] >= '0' && input_[pos_] <= '9') {
            ++pos_;
            digit = true;
        }
        // The point needs a digit after it: 1.x is an invalid number, while 1. at the end of input
        // is cut off.
        if (!digit) {
            err = error_peek(pos_ < n ? "invalid number" : std::string(kEofValue));
            return false;
        }
    }
    if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
        if (pos_ >= n) {
            err = error_here(std::string(kEofValue));
            return false;
        }
        const char d = input_[pos_++];
        if (d < '0' || d > '9') {
            err = error_here("invalid number");
            return false;
        }
        while (pos_ < n && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
    }
    if (!is_float) {
        if (positive) {
            out = Value::u64(significand);
        } else if (significand == 0) {
            out = Value::f64(-0.0);  // serde_json reads -0 as a float
        } else if (significand <= (std::uint64_t{1} << 63)) {
            // Subtracting in unsigned arithmetic avoids negating a value int64 cannot hold: 2^63
            // maps to itself and converts to -9223372036854775808.
            out = Value::i64(static_cast<std::int64_t>(0 - significand));
        } else {
            // The magnitude fits 64 bits but the negative value does not fit int64, as with
            // -9223372036854775809; the text keeps its digits.
            out = Value::wide_integer(std::string(input_.substr(start, pos_ - start)), -static_cast<double>(significand));
        }
        return true;
    }
    // Only digits, too many for 64 bits.
    const bool wide = !std::any_of(input_.begin() + static_cast<std::ptrdiff_t>(start),
                                   input_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    double d = 0;
    const char* b = input_.data() + start;
    const char* e = input_.data() + pos_;
    auto r = std::from_chars(b, e, d);
    // from_chars reports both cases with one code and leaves d as it was, so the size is judged
    // from the text: 1e400 is refused and 1e-400 becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the decimal exponent.
        std::string_view text(b, static_cast<std::size_t>(e - b));
        const auto epos = text.find_first_of("eE");
        long long exp = 0;
        if (epos != std::string_view::npos) {
            std::string_view es = text.substr(epos + 1);
            bool neg = false;
            if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
                neg = es[0] == '-';
                es.remove_prefix(1);
            }
            for (char ch : es) {
                exp = exp * 10 + (ch - '0');
                // Caps exp so that a very long run of exponent digits cannot overflow it.
                if (exp > 100000) break;
            }
            if (neg) exp = -exp;
        }
        // Digits before the point (leading zeros excluded) shift the exponent.
        std::string_view mant = text.substr(0, epos);
        if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
        long long int_digits = 0;
        const auto dot = mant.find('.');
        std::string_view ip = mant.substr(0, dot);
        std::size_t k = 0;
        while (k < ip.size() && ip[k] == '0') ++k;
        int_digits = static_cast<long long>(ip.size() - k);
        // Without a non-zero integer digit, the zeros after the point count downwards: 0.001e-400
        // gives -2, and -402 in all.
        if (int_digits == 0 && dot != std::string_view::npos) {
            std::string_view fp = mant.substr(dot + 1);
            std::size_t z = 0;
            while (z < fp.size() && fp[z] == '0') ++z;
            int_digits = -static_cast<long long>(z);
        }
        // The sum is the exponent of the number written as 0.ddd times a power of ten. Above 0 the
        // value is at least 1 and cannot have underflowed: 1e400 gives 401, 1e-400 gives -399.
        if (exp + int_digits > 0) {
            err = error_here("number out of range");
            return false;
        }
        d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
        err = error_here("number out of range");
        return false;
    }
    if (wide) {
        out = Value::wide_integer(std::string(input_.substr(start, pos_ - start)), d);
    } else {
        out = Value::f64(d);
    }
    return true;
}

// Entered just after the opening bracket; keeps its own first flag instead of using first_stack_.
bool Reader::parse_array_body(Value& out, Error& err) {
    out = Value::array();
    bool first = true;
    for (;;) {
        auto c = skip_ws();
        if (c && *c == ']') break;
        if (c && *c == ',' && !first) {
            ++pos_;
            c = skip_ws();
        } else if (c) {
            // A comma before the first item lands here as well and is then refused by parse_any
            // with "expected value".
            if (first) {
                first = 0;
            } else {
                err = error_peek("expected `,` or `]`");
                return false;
            }
        } else {
            err = error_peek(std::string(kEofList));
            return false;
        }
        if (!c) {
            err = error_peek(std::string(kEofValue));
            return false;
        }
        // A closing bracket can be seen here only after a comma, as one without a comma has left
        // the loop above.
        if (*c == ']') {
            err = error_peek("trailing comma");
            return false;
        }
        Value item;
        if (!parse_any(item, err)) return false;
        out.push_back(std::move(item));
    }
    ++pos_;  // ']'
    return true;
}

bool Reader::parse_object_body(Value& out, Error& err) {
    out = Value::object();
    first_stack_.push_back(true);
    for (;;) {
        std::string key;
        Position key_pos;
        // False comes both at the closing brace and on an error; next_key clears err first, so an
        // empty message means the brace.
        if (!next_key(key, key_pos, err)) {
            first_stack_.pop_back();
            if (!err.message().empty()) return false;
            break;
        }
        Value v;
        if (!parse_member_value(v, err)) {
            first_stack_.pop_back();
            return false;
        }
        out.add_member(std::move(key), std::move(v), key_pos);
    }
    ++pos_;  // '}'
    return true;
}

// Opens an object for a walk: next_key and a value in turn until next_key gives false with an
// empty message, then end_object. The flag pushed here tells before_item that no comma is due yet.
bool Reader::begin_object(Error& err) {
    const auto c = skip_ws();
    if (!c || *c != '{') {
        err = error_peek(std::string(c ? "expected value" : kEofValue));
        return false;
    }
    if (--remaining_depth_ == 0) {
        // A refused object leaves the counter as it was, so end_object must not follow.
        ++remaining_depth_;
        err = error_peek("recursion limit exceeded");
        return false;
    }
    ++pos_;
    first_stack_.push_back(true);
    return true;
}

// Steps over the separator before the next item of an object or an array.
// Gives the item's first character; none at the closing bracket (not consumed)
// or on an error, which is then in `err`.
std::optional<char> Reader::before_item(char close, std::string_view eof_text, Error& err) {
    // Refers into first_stack_, so nothing here may push to it while the reference is in use.
    char& first = first_stack_.back();
    auto c = skip_ws();
    if (c && *c == close) return std::nullopt;
    if (c && *c == ',' && !first) {
        ++pos_;
        c = skip_ws();
    } else if (c) {
        if (!first) {
            err = error_peek(std::string("expected `,` or `") + close + "`");
            return std::nullopt;
        }
        first = 0;
    } else {
        err = error_peek(std::string(eof_text));
        return std::nullopt;
    }
    if (!c) {
        err = error_peek(std::string(kEofValue));
        return std::nullopt;
    }
    if (*c == close) {
        err = error_peek("trailing comma");
        return std::nullopt;
    }
    return c;
}

// Leaves pos_ before the colon; the value must be taken next, by parse_member_value or by
// member_colon and then a parse or skip.
bool Reader::next_key(std::string& key, Position& key_pos, Error& err) {
    err = Error();
    const auto c = before_item('}', kEofObject, err);
    if (!c) return false;
    if (*c != '"') {
        err = error_peek("key must be a string");
        return false;
    }
    ++pos_;
    key.clear();
    if (!parse_string(key, err)) return false;
    key_pos = position();
    return true;
}

bool Reader::parse_member_value(Value& out, Error& err) { return member_colon(err) && parse_any(out, err); }

// Takes the brace that next_key left in place and undoes what begin_object pushed and counted.
void Reader::end_object() {
    if (pos_ < input_.size() && input_[pos_] == '}') ++pos_;
    if (!first_stack_.empty()) first_stack_.pop_back();
    ++remaining_depth_;
}

bool Reader::begin_array(Error& err) {
    const auto c = skip_ws();
    if (!c || *c != '[') {
        err = error_peek(std::string(c ? "expected value" : kEofValue));
        return false;
    }
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        err = error_peek("recursion limit exceeded");
        return false;
    }
    ++pos_;
    first_stack_.push_back(true);
    return true;
}

// The end of the array is a success with got false; the return value is false only on an error.
bool Reader::next_element(Value& out, bool& got, Error& err) {
    got = false;
    err = Error();
    const auto c = before_item(']', kEofList, err);
    if (!c) return err.message().empty();
    if (!parse_any(out, err)) return false;
    got = true;
    return true;
}

void Reader::end_array() {
    if (pos_ < input_.size() && input_[pos_] == ']') ++pos_;
    if (!first_stack_.empty()) first_stack_.pop_back();
    ++remaining_depth_;
}

bool Reader::member_colon(Error& err) {
    const auto c = skip_ws();
    if (!c) {
        err = error_peek(std::string(kEofObject));
        return false;
    }
    if (*c != ':') {
        err = error_peek("expected `:`");
        return false;
    }
    ++pos_;
    return true;
}

// Like next_element but leaves the element itself unread: with got true the caller must parse or
// skip it before asking again, since any comma before it has been consumed.
bool Reader::more_elements(bool& got, Error& err) {
    err = Error();
    got = before_item(']', kEofList, err).has_value();
    return err.message().empty();
}

// Checks the syntax of one value without keeping it. closes holds the closing bracket of each open
// container, and remaining_depth_ is not touched. For {"a":[1]} closes grows to }] and the inner
// loop takes both off again after the 1.
bool Reader::skip_value(Error& err) {
    // An explicit stack of the open containers instead of recursion, so that
    // any depth is safe; their separators are checked by before_item() on the
    // shared first_stack_, which is put back as it was on an error.
    const std::size_t base = first_stack_.size();
    std::string closes;
    std::string scratch;
    auto fail = [&] {
        // Entries below base belong to containers the caller has open.
        first_stack_.resize(base);
        return false;
    };
    for (;;) {
        const auto c = skip_ws();
        if (!c) {
            err = error_peek(std::string(kEofValue));
            return fail();
        }
        switch (*c) {
            case 'n':
                ++pos_;
                if (!parse_ident("ull", err)) return fail();
                break;
            case 't':
                ++pos_;
                if (!parse_ident("rue", err)) return fail();
                break;
            case 'f':
                ++pos_;
                if (!parse_ident("alse", err)) return fail();
                break;
            case '"':
                ++pos_;
                scratch.clear();
                if (!parse_string(scratch, err)) return fail();
                break;
            case '[':
            case '{':
                ++pos_;
                closes += *c == '[' ? ']' : '}';
                first_stack_.push_back(true);
                break;
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    // Parsed in full, so a number that parse_value would refuse as out of range is
                    // refused here as well.
                    Value number;
                    if (!parse_number(number, err)) return fail();
                    break;
                }
                err = error_peek("expected value");
                return fail();
        }
        // Close what ends here; stop at the next item's value, or when the
        // outermost value is complete.
        for (;;) {
            // Also reached right after an opening bracket: before_item then either finds the
            // container empty or stops on its first item.
            if (closes.empty()) return true;
            const char close = closes.back();
            err = Error();
            const auto item = before_item(close, close == ']' ? kEofList : kEofObject, err);
            if (!item) {
                if (!err.message().empty()) return fail();
                ++pos_;
                closes.pop_back();
                first_stack_.pop_back();
                continue;
            }
            // In an object the key and colon are taken here, so the outer loop goes on at the
            // member's value.
            if (close == '}') {
                if (*item != '"') {
                    err = error_peek("key must be a string");
                    return fail();
                }
                ++pos_;
                scratch.clear();
                if (!parse_string(scratch, err) || !member_colon(err)) return fail();
            }
            break;
        }
    }
}

bool Reader::end(Error& err) {
    if (skip_ws()) {
        err = error_peek("trailing characters");
        return false;
    }
    return true;
}

// Steps over the closing brace when it comes next, then hands err the position reached there.
Error Reader::fix_after_map(Error err) {
    const auto c = skip_ws();
    if (c && *c == '}') ++pos_;
    err.at(position());
    return err;
}

std::expected<Value, Error> parse(std::string_view input, Options options) {
    Reader r(input, options);
    Value v;
    Error err;
    if (!r.parse_value(v, err)) return std::unexpected(std::move(err));
    // Without this a second value after the first, as in 1 2, would go unnoticed.
    if (!r.end(err)) return std::unexpected(std::move(err));
    return v;
}

}  // namespace parlox::json
