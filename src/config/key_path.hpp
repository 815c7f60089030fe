// Paths to one value of a configuration table: key names and array
// positions from the top down, e.g. the name of the first agent is
// `agents`, 0, `name`.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace parlox::config {

using KeySegment = std::variant<std::string, std::uint64_t>;
using KeyPath = std::vector<KeySegment>;

// Key names joined by ".", a position written "[0]" with no dot before it:
// "agents[0].name".
std::string key_path_text(const KeyPath& path);

// One text per segment: a key as it is, a position as its decimal digits.
std::vector<std::string> key_path_segment_texts(const KeyPath& path);

}  // namespace parlox::config
