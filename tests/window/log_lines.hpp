#pragma once

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace parlox::testing {

// The captured lines of the window trackers as "LEVEL target: message".
inline std::vector<std::string> window_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (auto line : logs.messages()) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.find(" parlox::window") != std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace parlox::testing
