/*
 * Fits text to a number of terminal columns and draws two small effects, a dimmed area and a
 * "more" mark on a box. Widths are measured in display columns, not bytes, so wide characters
 * count for what they take up. Padding and right-aligning leave text that is too long whole, so a
 * caller with a hard limit has to truncate first.
 */
#include "cli/tui/widgets/mod.hpp"

#include "unitext/utf8.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {
namespace {

// The width of one character (a stray byte shows as one U+FFFD).
std::size_t step_width(const unitext::Step& step) {
    return step.valid ? static_cast<std::size_t>(unitext::char_width(step.value)) : 1;
}

}  // namespace

std::string truncate_to_width(std::string_view text, std::string_view ellipsis, std::size_t budget) {
    if (unitext::display_width(text) <= budget) return std::string(text);
    std::string out;
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const unitext::Step step = unitext::step_at(text, pos);
        // With budget 4, "abcdef" stops after "abc", since 3 + 1 + 1 exceeds 4, and the ellipsis
        // takes the fourth column. A two-column character that does not fit is dropped whole,
        // which can leave a column unused.
        const std::size_t w = step_width(step);
        // One column is always kept back for the ellipsis.
        if (width + w + 1 > budget) break;
        out.append(text.substr(pos, step.size));
        width += w;
        pos += step.size;
    }
    // With budget 0 not even the ellipsis has room, so the result is empty.
    if (budget != 0) out.append(ellipsis);
    return out;
}

std::string pad_to_width(std::string text, std::size_t width) {
    const std::size_t have = unitext::display_width(text);
    if (have < width) text.append(width - have, ' ');
    return text;
}

std::string right_aligned(std::string_view text, std::size_t width) {
    const std::size_t have = unitext::display_width(text);
    return have < width ? std::string(width - have, ' ') + std::string(text) : std::string(text);
}

// Words are rejoined with one space, whatever stood between them, and a text without words gives
// no lines. Width 0 turns the cutting off and puts each word on a line of its own.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t pos = 0;;) {
        const std::string_view word = unitext::next_word(text, pos);
        if (word.empty()) break;
        // The 1 in the test below is the joining space: at width 10, "hello" and "world" need 11
        // and are split.
        if (current.empty()) {
            current = std::string(word);
        } else if (unitext::display_width(current) + unitext::display_width(word) + 1 > width) {
            lines.push_back(std::move(current));
            current = std::string(word);
        } else {
            current += ' ';
            current += word;
        }
        // Over-long: cut into pieces of `width` characters (not columns).
        while (width != 0 && unitext::display_width(current) > width) {
            // Stepping by whole characters keeps a UTF-8 sequence from being cut. At width 4,
            // "abcdefghij" yields "abcd" and "efgh", and "ij" stays in `current`, where the next
            // word may join it.
            std::size_t cut = 0;
            for (std::size_t n = 0; n < width && cut < current.size(); ++n) cut += unitext::step_at(current, cut).size;
            lines.push_back(current.substr(0, cut));
            current.erase(0, cut);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

void dim_area(tuikit::Buffer& buffer, const tuikit::Rect& area, const Theme& theme) {
    // Bold is removed explicitly, as adding Dim does not by itself take it away.
    tuikit::Style dim = tuikit::Style{}.add_modifier(tuikit::Modifier::Dim).remove_modifier(tuikit::Modifier::Bold);
    dim.fg = theme.faint.fg;
    buffer.set_style(area, dim);
}

void draw_scroll_mark(const tuikit::Rect& box, std::size_t above, std::size_t below, tuikit::Buffer& buffer,
                      const DrawContext& context) {
    if (box.height < 2 || (above == 0 && below == 0)) return;
    std::string mark = " ";
    if (above > 0) mark += context.glyphs.arrow_up;
    if (below > 0) mark += context.glyphs.arrow_down;
    mark += " " + std::to_string(above + below) + " more ";
    const std::size_t width = unitext::display_width(mark);
    // Besides leaving the corners free, this keeps the subtraction for x from going below zero. In
    // a box 40 wide at x 0, a mark of 10 columns starts at 28 and ends at 37.
    if (width + 4 > box.width) return;
    const auto x = static_cast<std::uint16_t>(box.x + box.width - 2u - width);
    const auto y = static_cast<std::uint16_t>(box.y + box.height - 1u);
    buffer.set_string(x, y, mark, context.theme.dim, static_cast<std::uint16_t>(width));
}

}  // namespace parlox::cli::tui
