// Canonical TOML text for plain values. The same text for the same table,
// always: keys in byte order, one form per value, so two renderings can be
// compared as strings.
#pragma once

#include <string>
#include <string_view>

#include "tomldoc/value.hpp"

namespace tomldoc {

// A basic string: "..." with \" \\ \b \t \n \f \r, and \uXXXX for every
// other control character; other characters stay as they are.
std::string format_string(std::string_view text);

// A bare key when the text is made only of A-Z a-z 0-9 - _ (and is not
// empty), else a basic string.
std::string format_key(std::string_view name);

// The shortest text that reads back as the same double, always with a "."
// or an exponent ("1.0", "0.1", "1e+300"); "inf", "-inf", "nan", "-nan".
std::string format_float(double value);

// RFC 3339 as TOML writes it: "1979-05-27T07:32:00.5-07:00", "Z" for a zero
// offset, the fraction without trailing zeros and left out when zero.
std::string format_date_time(const OffsetDateTime& value);
std::string format_date_time(const LocalDateTime& value);
std::string format_date_time(const LocalDate& value);
std::string format_date_time(const LocalTime& value);

// One value as it stands after "key = ": arrays as ["a", "b"], tables as
// { a = 1, b = 2 } (an empty one as {}).
std::string format_inline(const Value& value);

// A whole document for the table: the table's own plain keys first, then
// each sub-table under a [a.b] header and each array of tables (a non-empty
// array whose elements are all tables) as [[x]] elements. A table holding
// only sub-tables gets no header line of its own. The text parses back to an
// equal table.
std::string render_table(const Table& table);

}  // namespace tomldoc
