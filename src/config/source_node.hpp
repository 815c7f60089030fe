// What the configuration decoder reads: a TOML value tree whose tables hold
// their entries in the order in which the reader meets them (byte order for
// the plain view, file order for the document), each value and key with its
// byte range when known. Both TOML views are copied into this one shape so a
// single decoder serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode_error.hpp"

namespace parlox::config::detail {

enum class NodeKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Entry;

struct Node {
    NodeKind kind = NodeKind::Table;
    std::string text;  // String: the value; DateTime: its TOML notation
    std::int64_t integer = 0;
    double floating = 0.0;
    bool boolean = false;
    std::vector<Node> elements;  // Array
    std::vector<Entry> entries;  // Table, in reading order
    std::optional<ByteRange> span;
};

struct Entry {
    std::string key;
    std::optional<ByteRange> key_span;
    Node value;
};

}  // namespace parlox::config::detail
