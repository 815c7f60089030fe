// The bridge's messages, one JSON object a line, and the limits every tree
// meets before it leaves: 32 levels, one line of at most 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentbridge/node.hpp"
#include "agentbridge/request.hpp"

namespace agentbridge {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxDepth = 32;              // the root is level 1
inline constexpr std::size_t kMaxLine = 1'048'576;        // bytes, line feed included
inline constexpr std::size_t kMaxRoot = 1'048'466;        // the rest is the envelope
inline constexpr std::size_t kTrimmedChars = 256;         // a trimmed text keeps this many characters

// The node as JSON, members in the record's order, absent and false fields
// left out (focused is always written). Invalid UTF-8 becomes U+FFFD.
std::string encode_node(const ViewNode& node);
// The bytes encode_node would write.
std::size_t encoded_size(const ViewNode& node);

struct PrepareReport {
    bool depth_cut = false;
    bool trimmed = false;
};
// Makes a tree fit: disabled nodes lose their actions, levels past
// `max_depth` go, and when the encoding is longer than `max_bytes` texts over
// 256 characters are cut (longest first, to 256 and "…"), then the last child
// of the deepest node is dropped until it fits.
PrepareReport prepare_tree(ViewNode& root, std::size_t max_depth = kMaxDepth, std::size_t max_bytes = kMaxRoot);
// prepare_tree and encode_node in one, encoding once when the tree fits.
std::string fit_and_encode(ViewNode& root, PrepareReport& report);

std::string hello_line(std::string_view app_label);
// `root` is an encoded node.
std::string snapshot_line(std::uint64_t seq, std::optional<std::uint64_t> after_input, std::string_view root);
std::string ack_line(std::uint64_t id, Outcome outcome);

}  // namespace agentbridge
