/*
 * Draws modal boxes over whatever is already in the buffer. The popup dims its area, measures its
 * lines, centres a box and hands it to the box drawing, which clears the ground, draws the border
 * and returns the content area that the paragraph fills. Measuring and box drawing share the same
 * margins, so a change to one needs the other changed too.
 */
#include "cli/tui/widgets/dialog.hpp"

#include <algorithm>

#include "tuikit/widgets.hpp"
#include "unitext/utf8.hpp"

namespace parlox::cli::tui {

using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;

Rect draw_popup_box(tuikit::Buffer& buffer, const Rect& area, const DrawContext& context, std::string_view title) {
    tuikit::clear(area, buffer);
    tuikit::Block block;
    block.borders = tuikit::Borders::All;
    block.border_set = context.glyphs.thick_border;
    if (!title.empty()) block.title = tuikit::Line(" " + std::string(title) + " ");
    block.render(area, buffer);
    // One border and one blank column on either side, and one border row above and below: a 20x10
    // box leaves 16x8. Saturating arithmetic turns a box too small for that into an empty area.
    return Rect{sat_add(area.x, 2), sat_add(area.y, 1), sat_sub(area.width, 4), sat_sub(area.height, 2)};
}

std::uint16_t popup_content_width(const std::vector<tuikit::Line>& lines, std::string_view title) {
    std::size_t title_chars = 0;
    for (std::size_t pos = 0; pos < title.size(); pos += unitext::step_at(title, pos).size) ++title_chars;
    // The two spaces that draw_popup_box puts around the title.
    std::size_t width = title_chars + 2;
    for (const tuikit::Line& line : lines) width = std::max(width, line.width());
    return static_cast<std::uint16_t>(std::min<std::size_t>(width, 0xFFFF));
}

void draw_popup(tuikit::Buffer& buffer, const Rect& area, const DrawContext& context, std::string_view title,
                const std::vector<tuikit::Line>& lines) {
    dim_area(buffer, area, context.theme);
    // The 4 is the columns draw_popup_box takes off again. Content 30 wide in an area of 80 gives
    // a box of 34 at offset 23. The sum is made in 32 bits so a width near 65535 cannot wrap, and
    // the bound to the area keeps the centring subtraction from going negative.
    const auto width = std::min<std::uint32_t>(area.width, std::uint32_t{popup_content_width(lines, title)} + 4);
    const auto height = std::min<std::uint32_t>(area.height, static_cast<std::uint32_t>(lines.size()) + 2);
    const Rect box{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                   static_cast<std::uint16_t>(area.y + (area.height - height) / 2), static_cast<std::uint16_t>(width),
                   static_cast<std::uint16_t>(height)};
    const Rect content = draw_popup_box(buffer, box, context, title);
    tuikit::Paragraph paragraph;
    paragraph.lines = lines;
    paragraph.render(content, buffer);
}

}  // namespace parlox::cli::tui
