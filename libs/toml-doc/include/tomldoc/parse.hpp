// Reading TOML 1.0 text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tomldoc/document.hpp"
#include "tomldoc/value.hpp"

namespace tomldoc {

// Nesting deeper than this (tables, arrays and inline tables counted
// together, the root being level 0) is refused as an error, so that no
// input can exhaust the stack of the reader or of later walks over its tree.
inline constexpr std::size_t max_nesting_depth = 128;

struct ParseError {
    std::string message;   // a sentence fragment without position, e.g. "duplicate key `a`"
    std::size_t offset = 0;  // byte in the text where reading stopped
};

// The whole text as a lossless document. Every TOML 1.0 rule is enforced:
// the text must be UTF-8, keys and tables are defined once, inline tables
// and static arrays are closed, and so on.
std::expected<Document, ParseError> parse_document(std::string_view text);

// The whole text as a plain table.
std::expected<Table, ParseError> parse_table(std::string_view text);

// A document for a plain table: render_table's text, parsed. Fails only for
// tables that have no TOML form (an impossible date, nesting beyond the
// limit, strings that are not UTF-8).
std::expected<Document, ParseError> document_from_table(const Table& table);

}  // namespace tomldoc
