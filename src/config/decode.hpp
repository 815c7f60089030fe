// Reading a Config from TOML. Two readers share one schema-driven decoder:
//  - the table reader, over the plain view (tomldoc::Table): entries are met
//    in byte order of their keys, a date-time counts as its text, errors
//    carry a key path but no position;
//  - the document reader, over the lossless document: entries are met in
//    file order (so the first error in the file is the one reported), a
//    date-time where a record is expected reads as an empty table, extra
//    positional elements are ignored, and errors carry the byte range of the
//    failing value.
// Both accept the same names and aliases, give the same defaults and word
// their errors alike. Neither reports unknown keys: they are skipped.
#pragma once

#include <expected>
#include <string_view>

#include <tomldoc/document.hpp>
#include <tomldoc/value.hpp>

#include "config/decode_error.hpp"
#include "config/types.hpp"

namespace parlox::config {

// The table reader. `table` is the root table of a parsed configuration.
std::expected<Config, ConfigDecodeError> deserialize_config_toml(const tomldoc::Table& table);

// The document reader over a parsed document's root table. The error's
// `text` is left empty: attach the document's text to show line and column.
std::expected<Config, ConfigDecodeError> decode_config(const tomldoc::Document& document);

// Parses `text` with the document reader and decodes it; a syntax error
// comes back with stage Syntax and the reader's offset. The text is attached
// to every error.
std::expected<Config, ConfigDecodeError> decode_config_text(std::string_view text);

}  // namespace parlox::config
