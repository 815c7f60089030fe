/*
 * Collects, in order, the README's quick-start lines that begin with "mkdir " or that name parloxd
 * and end in "&", without their leading spaces.
 */
#include "support/readme_lines.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "build_paths.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

std::vector<std::string> readme_daemon_start_lines() {
    std::vector<std::string> out;
    std::istringstream readme(read_file(std::filesystem::path(PARLOX_SOURCE_DIR) / "README.md"));
    bool quick_start = false;
    for (std::string line; std::getline(readme, line);) {
        // A "### " heading does not match, so subsections stay within their section.
        if (line.starts_with("## ")) quick_start = line == "## Quick start";
        // On a blank line the search gives npos; min() turns it into the size, where substr
        // returns an empty string instead of throwing.
        const std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (quick_start && (text.starts_with("mkdir ") || (text.find("parloxd") != std::string::npos && text.ends_with("&")))) {
            out.push_back(text);
        }
    }
    return out;
}

}  // namespace parlox::testing
