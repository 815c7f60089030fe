// Styled text for drawing: spans make a line, lines make a paragraph.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tuikit/style.hpp"

namespace tuikit {

struct Span {
    std::string content;
    Style style;

    Span() = default;
    // Not explicit, so a string or a literal can stand where a Span is wanted.
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    Span(const char* text, Style s = {}) : content(text), style(s) {}
    std::size_t width() const;
    friend bool operator==(const Span&, const Span&) = default;
};

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Line {
    std::vector<Span> spans;
    Style style;  // under every span's own style
    Alignment alignment = Alignment::Left;

    Line() = default;
    Line(std::vector<Span> s, Style st = {}, Alignment a = Alignment::Left)
        : spans(std::move(s)), style(st), alignment(a) {}
    // Takes over the span with its own style; the line's `style` stays empty.
    Line(Span span) { spans.push_back(std::move(span)); }
    // The style goes to the one span made here, not to the line's `style`, so spans added later do
    // not get it.
    Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
    Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }
    // Terminal columns summed over the spans, not bytes.
    std::size_t width() const;
    friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace tuikit
