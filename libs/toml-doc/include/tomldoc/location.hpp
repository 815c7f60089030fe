// Byte ranges in a source text and their line/column form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tomldoc {

// Bytes [begin, end) of the parsed text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    friend bool operator==(const Span&, const Span&) = default;
};

struct LineColumn {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in Unicode scalar values
    friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

// Where byte `offset` of `text` lies. Only a line feed starts a new line; a
// carriage return is an ordinary character of its line. An offset past the
// end counts as the end.
LineColumn line_column(std::string_view text, std::size_t offset);

// A report for people: a line "TOML parse error at line L, column C", the
// source line with carets under the span (the part of it on that line, at
// least one caret), then the message.
std::string render_excerpt(std::string_view text, Span span, std::string_view message);

}  // namespace tomldoc
