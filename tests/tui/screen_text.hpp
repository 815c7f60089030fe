// Flattening helpers for the screen tests: styled pieces and drawn lines as
// plain text.
#pragma once

#include <string>
#include <vector>

#include "cli/tui/widgets/row.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui::testing {

inline std::string flat(const StyledText& text) {
    std::string out;
    for (const StyledPiece& piece : text) out += piece.text;
    return out;
}

inline std::string trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

inline std::vector<std::string> screen_lines(const tuikit::Buffer& buffer) {
    std::vector<std::string> lines = buffer.lines();
    for (std::string& line : lines) line = trimmed(std::move(line));
    return lines;
}

// The rows on which `needle` appears.
inline std::vector<std::size_t> rows_with(const tuikit::Buffer& buffer, const std::string& needle) {
    std::vector<std::size_t> rows;
    const std::vector<std::string> lines = buffer.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) rows.push_back(i);
    }
    return rows;
}

}  // namespace parlox::cli::tui::testing
