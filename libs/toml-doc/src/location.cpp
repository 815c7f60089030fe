/*
 * Turns byte offsets into positions and excerpts for error messages. render_excerpt gets its line
 * and column from line_column, and both count columns in Unicode scalar values rather than bytes,
 * so multi-byte characters do not shift the result.
 */
#include "tomldoc/location.hpp"

#include <algorithm>

namespace tomldoc {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. Counting the other bytes counts characters, so
// a two-byte é adds one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t scalar_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

}  // namespace

LineColumn line_column(std::string_view text, std::size_t offset) {
    // An offset past the end is taken as the end of the text.
    offset = std::min(offset, text.size());
    LineColumn lc;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            line_start = i + 1;
        }
    }
    lc.column = 1 + scalar_count(text.substr(line_start, offset - line_start));
    return lc;
}

std::string render_excerpt(std::string_view text, Span span, std::string_view message) {
    std::size_t begin = std::min(span.begin, text.size());
    LineColumn lc = line_column(text, begin);
    // The search stops before `begin`, so an error located on a line feed still shows the line
    // which that line feed closes.
    std::size_t nl = text.substr(0, begin).rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line_end = text.find('\n', begin);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t end = std::clamp(span.end, begin, line_start + line.size());
    // An empty span, such as one at the end of the text, still gets one caret.
    std::size_t carets = std::max<std::size_t>(1, scalar_count(text.substr(begin, end - begin)));

    std::string number = std::to_string(lc.line);
    std::string pad(number.size(), ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(lc.column) + "\n";
    out += pad + " |\n";
    out += number + " | ";
    out += line;
    out += '\n';
    out += pad + " | ";
    // Tabs stay tabs so that the carets line up under the text.
    for (char c : text.substr(line_start, begin - line_start))
        if (!is_continuation(c)) out += c == '\t' ? '\t' : ' ';
    out += std::string(carets, '^');
    out += '\n';
    out += message;
    out += '\n';
    return out;
}

}  // namespace tomldoc
