#pragma once

// Reading back what the whole-feature tests' programs wrote: a daemon log, a
// history file, a command's output.

#include <string>
#include <vector>

namespace parlox::testing {

// The non-empty lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace parlox::testing
