/*
 * Gives value kinds a readable name, groups the four date and time kinds, and compares values by
 * kind first and then by content, with a rule of its own for floats.
 */
#include "tomldoc/value.hpp"

#include <cmath>

namespace tomldoc {

std::string_view kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::String: return "string";
        case ValueKind::Integer: return "integer";
        case ValueKind::Float: return "float";
        case ValueKind::Boolean: return "boolean";
        case ValueKind::OffsetDateTime: return "offset date-time";
        case ValueKind::LocalDateTime: return "local date-time";
        case ValueKind::LocalDate: return "local date";
        case ValueKind::LocalTime: return "local time";
        case ValueKind::Array: return "array";
        case ValueKind::Table: return "table";
    }
    return "value";
}

bool Value::is_date_time() const {
    auto k = kind();
    return k == ValueKind::OffsetDateTime || k == ValueKind::LocalDateTime ||
           k == ValueKind::LocalDate || k == ValueKind::LocalTime;
}

bool operator==(const Value& a, const Value& b) {
    if (a.data_.index() != b.data_.index()) return false;
    // Doubles get their own rule: NaN equals NaN, while 0.0 and -0.0 differ, the reverse of plain
    // ==. Reading b's float is valid because the index check above proved that both hold the same
    // alternative.
    if (const double* x = a.as_float()) {
        double y = *b.as_float();
        if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
        return *x == y && std::signbit(*x) == std::signbit(y);
    }
    return a.data_ == b.data_;
}

}  // namespace tomldoc
