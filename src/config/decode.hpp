// Reading a Config from TOML. Two readers share one schema-driven decoder:
//  - the table reader, over the plain view (tomldoc::Table): entries are met
//    in byte order of their keys, a date-time counts as its text, errors
//    carry a key path but no position;
//  - the document reader, over the lossless document: entries are met in
//    file order (so the first error in the file is the one reported), a
//    date-time where a record is expected reads as an empty table, and
//    errors carry the byte range of the failing value.
// Both accept the same names and aliases, give the same defaults and word
// their errors alike, and both leave the values of an array form beyond the
// record's last key unread, so that a file loads alike through either.
// Neither reports unknown keys: they are skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include <tomldoc/document.hpp>
#include <tomldoc/value.hpp>

#include "config/decode_error.hpp"
#include "config/key_path.hpp"
#include "config/types.hpp"

namespace parlox::config {

// A record written in its array form with more values than it has keys.
struct IgnoredValues {
    KeyPath path;       // where the array stands ("hotkeys", "llm_commands[1]")
    std::size_t given;  // values in the array
    std::size_t kept;   // the record's keys: the values read
    friend bool operator==(const IgnoredValues&, const IgnoredValues&) = default;
};

// Each reader appends such arrays, in the order it meets them, to `ignored`
// when given (a failed read may have appended some too).

// The table reader. `table` is the root table of a parsed configuration.
std::expected<Config, ConfigDecodeError> deserialize_config_toml(const tomldoc::Table& table,
                                                                 std::vector<IgnoredValues>* ignored = nullptr);

// The document reader over a parsed document's root table. The error's
// `text` is left empty: attach the document's text to show line and column.
std::expected<Config, ConfigDecodeError> decode_config(const tomldoc::Document& document,
                                                       std::vector<IgnoredValues>* ignored = nullptr);

// Parses `text` with the document reader and decodes it; a syntax error
// comes back with stage Syntax and the reader's offset. The text is attached
// to every error.
std::expected<Config, ConfigDecodeError> decode_config_text(std::string_view text,
                                                            std::vector<IgnoredValues>* ignored = nullptr);

}  // namespace parlox::config
