/*
 * Renders a key path as text, either joined into one string for messages or as a separate text per
 * segment.
 */
#include "config/key_path.hpp"

#include <fmt/format.h>

namespace parlox::config {

std::string key_path_text(const KeyPath& path) {
    std::string out;
    for (const KeySegment& segment : path) {
        if (const auto* key = std::get_if<std::string>(&segment)) {
            // The dot depends on something being written already: `agents`, 0, `name` grows as
            // "agents", "agents[0]", "agents[0].name".
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += fmt::format("[{}]", std::get<std::uint64_t>(segment));
        }
    }
    return out;
}

std::vector<std::string> key_path_segment_texts(const KeyPath& path) {
    std::vector<std::string> out;
    out.reserve(path.size());
    for (const KeySegment& segment : path) {
        if (const auto* key = std::get_if<std::string>(&segment)) {
            out.push_back(*key);
        } else {
            out.push_back(fmt::format("{}", std::get<std::uint64_t>(segment)));
        }
    }
    return out;
}

}  // namespace parlox::config
