// Plain view of TOML data: typed values, arrays and tables ordered by the
// bytes of their keys. Values are regular types: copies are deep and
// independent, and == compares contents.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomldoc {

struct LocalDate {
    int year = 1970;   // 0..9999
    int month = 1;     // 1..12
    int day = 1;       // 1..days in that month
    friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

struct LocalTime {
    int hour = 0;      // 0..23
    int minute = 0;    // 0..59
    int second = 0;    // 0..60 (a leap second is allowed)
    std::uint32_t nanosecond = 0;  // digits past the ninth are dropped when read
    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

struct LocalDateTime {
    LocalDate date;
    LocalTime time;
    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

struct OffsetDateTime {
    LocalDate date;
    LocalTime time;
    int offset_minutes = 0;  // east of UTC; "Z" reads as 0
    friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

enum class ValueKind {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
};

// "string", "integer", "float", "boolean", "offset date-time",
// "local date-time", "local date", "local time", "array", "table".
std::string_view kind_name(ValueKind kind);

class Value;
using Array = std::vector<Value>;
// std::string's ordering is the unsigned byte order of the UTF-8 text.
using Table = std::map<std::string, Value>;

class Value {
public:
    using Storage = std::variant<std::string, std::int64_t, double, bool, OffsetDateTime,
                                 LocalDateTime, LocalDate, LocalTime, Array, Table>;

    Value() : data_(Table{}) {}  // an empty table
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(bool b) : data_(b) {}
    Value(OffsetDateTime v) : data_(v) {}
    Value(LocalDateTime v) : data_(v) {}
    Value(LocalDate v) : data_(v) {}
    Value(LocalTime v) : data_(v) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Table t) : data_(std::move(t)) {}

    ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }

    bool is_string() const { return kind() == ValueKind::String; }
    bool is_integer() const { return kind() == ValueKind::Integer; }
    bool is_float() const { return kind() == ValueKind::Float; }
    bool is_boolean() const { return kind() == ValueKind::Boolean; }
    bool is_date_time() const;  // any of the four date-time forms
    bool is_array() const { return kind() == ValueKind::Array; }
    bool is_table() const { return kind() == ValueKind::Table; }

    // Each returns nullptr when the value holds another kind.
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_float() const { return std::get_if<double>(&data_); }
    const bool* as_boolean() const { return std::get_if<bool>(&data_); }
    const OffsetDateTime* as_offset_date_time() const { return std::get_if<OffsetDateTime>(&data_); }
    const LocalDateTime* as_local_date_time() const { return std::get_if<LocalDateTime>(&data_); }
    const LocalDate* as_local_date() const { return std::get_if<LocalDate>(&data_); }
    const LocalTime* as_local_time() const { return std::get_if<LocalTime>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    const Table* as_table() const { return std::get_if<Table>(&data_); }
    std::string* as_string() { return std::get_if<std::string>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    Table* as_table() { return std::get_if<Table>(&data_); }

    const Storage& storage() const { return data_; }
    Storage& storage() { return data_; }

    // Same kind and same contents. Floats compare as TOML values: NaN equals
    // NaN, and 0.0 differs from -0.0, so a table equals its own re-reading.
    friend bool operator==(const Value& a, const Value& b);

private:
    Storage data_;
};

}  // namespace tomldoc
