// Changing a parsed document in place. Every operation touches only what it
// names: the other lines keep their bytes, their comments and their order.
//
// New content has one fixed style: "key = value" lines (in an inline table
// "{ key = value }"), a header line "[a.b]" after one blank line (none when
// it is the first line of the file), "\n" line ends. A new key-value goes
// after the existing key-values of its table; a new table goes after the
// sibling that precedes it in the source, else at the end of its parent's
// part of the file.
//
// Values reach the text only through the TOML encoder (format_inline), and
// the encoded text is parsed again before it is used, so a value can never
// change the document around it.
//
// Spans of edited or copied items are cleared: they would point into some
// other text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tomldoc/document.hpp"
#include "tomldoc/value.hpp"

namespace tomldoc {

// One step from a table down to a table: a key, or the position of an
// element of an array of tables (or of a static array of inline tables).
using TableStep = std::variant<std::string, std::size_t>;
using TablePath = std::vector<TableStep>;

// Failures say what did not fit ("no table at general.x"); the document is
// left unchanged then.
using EditResult = std::expected<void, std::string>;

// Removes `key` from the table. When it held a value whose leading text
// carries a comment, those comment lines move in front of the next key of
// the table that holds a value (and are dropped when none follows).
EditResult remove_entry(Document& doc, const TablePath& table, std::string_view key);

// Sets `key` of the table to `value`. An existing value keeps its
// decoration (the spacing around it, its trailing comment) and its place;
// when it already equals `value` its text stays as written. A new key is
// appended in the fixed style; a table value is written inline. An implicit
// table that receives a value gets a header line.
EditResult set_value(Document& doc, const TablePath& table, std::string_view key, const Value& value);

// Gives the entry another name, in place: its header lines and dotted keys
// follow. Fails when `to` exists already.
EditResult rename_entry(Document& doc, const TablePath& table, std::string_view from, std::string_view to);

// Implicit: a table that holds only tables loses its header line (the
// header of a table with key-values of its own cannot go). Not implicit: an
// implicit table gets a header line, before the headers of its sub-tables.
EditResult set_implicit(Document& doc, const TablePath& table, bool implicit);

// Copies `key` of the source table, with everything under it, into the
// destination table, replacing an entry of that name. Tables land among
// the destination's sections by their place in the source (after the
// nearest preceding source sibling that the destination has); into an
// inline table the copy is written inline.
EditResult copy_entry(Document& dest, const TablePath& dest_table, const Document& source,
                      const TablePath& source_table, std::string_view key);

// The value of `value` as a document item, made by encoding it and reading
// the text back. Fails for values that have no TOML text (strings that are
// not UTF-8, impossible dates, nesting beyond the limit).
std::expected<Item, std::string> make_item(const Value& value);

}  // namespace tomldoc
