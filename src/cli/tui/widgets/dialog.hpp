// Modal content: a box with the heavy border, cleared of what lay under it,
// over a dimmed screen.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/tui/widgets/mod.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

// Clears `area`, draws the box with " title " in its top border (no title
// when empty) and returns the content area inside it, one more column in on
// either side.
tuikit::Rect draw_popup_box(tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context,
                            std::string_view title);

// The widest line, but at least the title's characters + 2.
std::uint16_t popup_content_width(const std::vector<tuikit::Line>& lines, std::string_view title);

// Dims `area`, then draws a box sized for the lines, centred in it, with the
// lines in it, neither wrapped nor scrolled (what does not fit is clipped).
void draw_popup(tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context, std::string_view title,
                const std::vector<tuikit::Line>& lines);

}  // namespace parlox::cli::tui
