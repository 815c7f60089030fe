#pragma once

// A strict JSON reader of our own, written by hand because nlohmann's parser
// keeps the last of two duplicate members, does not keep where each value stood
// and words its errors differently from the serde_json-style messages that the
// protocol Parts quote. It reads into a small DOM that keeps member order (and
// every duplicate member, so that decoders can refuse duplicate fields), numbers
// as their exact kind (u64 / i64 / f64, as serde_json does) and the position of
// every value, so that a decoder can report "... at line L column C".
// Writing is not done here: nlohmann's ordered_json builds and writes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::json {

// A place in the input: line counted from 1, column in bytes within that line
// (the count of bytes of the line up to the place). line 0 means "no position".
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

// A reading or decoding failure: one line of text, optionally with a position.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, Position pos = {}) : message_(std::move(message)), pos_(pos) {}

    const std::string& message() const { return message_; }
    Position position() const { return pos_; }
    // Gives the error a position when it has none yet (serde_json's fix_position).
    Error& at(Position pos) {
        if (!pos_.known()) pos_ = pos;
        return *this;
    }
    // The message followed by " at line L column C" when the position is known.
    std::string text() const;

private:
    std::string message_;
    Position pos_;
};

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// One JSON value. Integers without fraction or exponent are U64 when not negative
// and within 64 bits, I64 when negative and within 64 bits, else F64 (as
// serde_json without arbitrary precision) that keeps its digits, so that an
// integer field can refuse it as out of range rather than as a float. Objects
// keep every member in text order, duplicates included.
class Value {
public:
    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value u64(std::uint64_t v);
    static Value i64(std::int64_t v);
    static Value f64(double v);
    // An integer literal beyond 64 bits: `digits` as written, `nearest` its float.
    static Value wide_integer(std::string digits, double nearest);
    static Value string(std::string s);
    static Value array(std::vector<Value> items = {});
    static Value object();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
    // Written without fraction or exponent: U64, I64 or a wide integer.
    bool is_integer() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || wide_; }
    // An F64 read from an integer literal beyond 64 bits.
    bool is_wide_integer() const { return wide_; }

    bool as_bool() const { return bool_; }
    std::uint64_t as_u64() const { return u64_; }
    std::int64_t as_i64() const { return i64_; }
    double as_f64() const { return f64_; }
    const std::string& as_string() const { return str_; }  // a wide integer: its digits

    // Arrays: the elements. Objects: the member values (keys in key(i)).
    std::size_t size() const { return items_.size(); }
    const Value& item(std::size_t i) const { return items_[i]; }
    const std::vector<Value>& items() const { return items_; }
    // Objects only.
    const std::string& key(std::size_t i) const { return keys_[i]; }
    // Where the key's closing quote was read.
    Position key_position(std::size_t i) const { return key_pos_[i]; }
    // The first member of that name, or null when there is none.
    const Value* find(std::string_view key) const;

    void push_back(Value v);                       // arrays
    void add_member(std::string key, Value v, Position key_pos = {});  // objects

    // Where reading of this value stopped: just after its last byte.
    Position end() const { return end_; }
    // Byte offsets of the value in the input, [begin, end).
    std::size_t begin_offset() const { return begin_off_; }
    std::size_t end_offset() const { return end_off_; }
    void set_span(std::size_t begin, std::size_t end_off, Position end_pos) {
        begin_off_ = begin;
        end_off_ = end_off;
        end_ = end_pos;
    }

    // Compares kinds and contents, not positions. Objects compare member by member in order.
    bool operator==(const Value& other) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    bool wide_ = false;
    std::uint64_t u64_ = 0;
    std::int64_t i64_ = 0;
    double f64_ = 0;
    std::string str_;
    std::vector<Value> items_;
    std::vector<std::string> keys_;
    std::vector<Position> key_pos_;
    std::size_t begin_off_ = 0;
    std::size_t end_off_ = 0;
    Position end_;
};

// serde's "unexpected" description of a value: string "x", integer `5`,
// floating point `1.5`, boolean `true`, unit value, sequence, map. A wide
// integer is an integer with its digits.
std::string describe(const Value& v);
// serde's float display inside those descriptions: shortest form, no exponent,
// always with a decimal point (1.0, 100000000000000000000.0).
std::string float_display(double v);
// A text in Rust Debug form: double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);

// The standard message forms of serde.
std::string invalid_type(const Value& found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// names joined as `a`, `b`, `c` after "expected one of " (or "there are no variants").
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);

struct Options {
    // serde_json's recursion limit: a value nested this deep is refused.
    int max_depth = 128;
};

// A streaming reader over one input. Decoders of tagged forms use it to read the
// top-level object member by member (so that the tag's errors come in text
// order); everything below is read whole with parse_value().
class Reader {
public:
    explicit Reader(std::string_view input, Options options = {});

    // Skips blanks, tabs, line feeds and carriage returns; returns the next byte.
    std::optional<char> skip_ws();
    std::optional<char> peek() const;
    void advance() { ++pos_; }
    bool at_end() const { return pos_ >= input_.size(); }
    std::size_t offset() const { return pos_; }

    // One whole value at the current place (whitespace before it skipped).
    bool parse_value(Value& out, Error& err);

    // Object streaming: call begin_object() at a '{' (it consumes it and counts
    // one nesting level); then next_key() until it returns false with no error;
    // after each key, parse_member_value(). end_object() consumes the '}'.
    bool begin_object(Error& err);
    // true and the key when a member follows; false at the '}' (not consumed) or
    // on error (err set).
    bool next_key(std::string& key, Position& key_pos, Error& err);
    bool parse_member_value(Value& out, Error& err);
    void end_object();  // consumes the '}' after next_key() returned false
    // Same for arrays.
    bool begin_array(Error& err);
    bool next_element(Value& out, bool& got, Error& err);
    void end_array();

    // Reading a record straight from the text, without building its values:
    // after next_key(), member_colon() steps over the ':'; inside an array,
    // more_elements() sets `got` when an element follows (nothing consumed) and
    // returns false only on a syntax error.
    bool member_colon(Error& err);
    bool more_elements(bool& got, Error& err);
    // Steps over one whole value with the syntax checks and messages of
    // parse_value(), but builds nothing and applies no nesting limit (serde_json's
    // ignore_value): members that a record does not know may nest to any depth.
    bool skip_value(Error& err);

    // serde_json's end(): only whitespace may follow ("trailing characters").
    bool end(Error& err);

    // serde_json's position(): just after the last consumed byte.
    Position position() const { return position_of(pos_); }
    // serde_json's peek_position(): at the next byte (or the end).
    Position peek_position() const { return position_of(pos_ < input_.size() ? pos_ + 1 : pos_); }
    Position position_of(std::size_t offset) const;

    // Rebuilds the position of an error at the current place after a failed
    // custom check: serde_json's end_map() runs after a failing visitor.
    Error fix_after_map(Error err);

private:
    std::optional<char> before_item(char close, std::string_view eof_text, Error& err);
    bool parse_any(Value& out, Error& err);
    bool parse_string(std::string& out, Error& err);
    bool parse_number(Value& out, Error& err);
    bool parse_ident(std::string_view rest, Error& err);
    bool parse_object_body(Value& out, Error& err);
    bool parse_array_body(Value& out, Error& err);
    Error error_here(std::string msg) const { return Error(std::move(msg), position()); }
    Error error_peek(std::string msg) const { return Error(std::move(msg), peek_position()); }

    std::string_view input_;
    std::size_t pos_ = 0;
    int remaining_depth_;
    // Line bookkeeping: lines seen so far and where the current line starts.
    mutable std::size_t scan_off_ = 0;
    mutable std::uint32_t scan_line_ = 1;
    mutable std::size_t scan_line_start_ = 0;
    std::vector<char> first_stack_;  // per open container: no member read yet
};

// Parses exactly one JSON value; only whitespace may follow it.
std::expected<Value, Error> parse(std::string_view input, Options options = {});

}  // namespace parlox::json
