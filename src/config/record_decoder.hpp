// The one decoder of configuration records, driven by the schema. The two
// readers differ only where TOML details show through, chosen by Flavour.
#pragma once

#include <expected>

#include "config/decode.hpp"
#include "config/decode_error.hpp"
#include "config/schema.hpp"
#include "config/source_node.hpp"

namespace parlox::config::detail {

enum class Flavour : unsigned char {
    // Over the plain view: entries in byte order of their keys; a date-time
    // reads as its text; no positions.
    Table,
    // Over the document: entries in file order; a date-time stands for a
    // table of one private entry.
    Document,
};

// The key under which the document reader presents a date-time where a
// table is read; no configuration record has a key of this name.
inline constexpr std::string_view kDateTimeKey = "$__parlox_datetime";

using Outcome = std::expected<void, ConfigDecodeError>;

// Reads `node` as the record `schema` describes into `out`, a freshly
// default-constructed record of that type. On failure `out` is partly
// written and must be dropped. Both flavours leave the values of an array
// form beyond the record's keys unread; `ignored`, when given, is told of
// each such array.
Outcome decode_record(Flavour flavour, const RecordSchema& schema, const Node& node, void* out,
                      std::vector<IgnoredValues>* ignored = nullptr);

std::expected<Config, ConfigDecodeError> decode_config_node(Flavour flavour, const Node& root,
                                                            std::vector<IgnoredValues>* ignored = nullptr);

}  // namespace parlox::config::detail
