// The one look every screen shares: a rounded box centred on the terminal,
// at most 100 columns wide, with a header line (the program's name and a
// small level picture on the left; title, subtitle and the daemon's mark on
// the right), the body, the notes at the bottom of the body and a line of key
// hints under the box.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/widgets/mod.hpp"
#include "cli/tui/widgets/row.hpp"
#include "tuikit/buffer.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

struct App;

// The smallest terminal the screens draw on.
inline constexpr std::uint16_t kMinWidth = 60;
inline constexpr std::uint16_t kMinHeight = 18;

enum class DaemonMark : std::uint8_t { Answering = 1, Unknown = 2 };

struct FrameHeader {
    std::optional<float> level;  // 0..1, the microphone screen's only
    std::string title;
    std::optional<std::string> subtitle;
    DaemonMark daemon_mark = DaemonMark::Unknown;
};

struct KeyHint {
    std::string_view key;
    std::string_view label;
};

// Where the box and the footer line go for a screen of `content_height` rows.
struct FrameLayout {
    tuikit::Rect box;
    tuikit::Rect footer;
};
FrameLayout frame_layout(const tuikit::Rect& area, std::uint16_t content_height);
// The width the notes are wrapped to: the box's width less 7.
std::uint16_t note_width(const tuikit::Rect& area);

bool too_small(const tuikit::Rect& area);
// "parlox needs 60x18, this terminal is WxH", dim, centred.
void draw_too_small(tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
inline constexpr auto& too_small_notice = draw_too_small;

// Draws the box and the header; returns the body's area.
tuikit::Rect draw_frame(tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context,
                        const FrameHeader& header);

// At most three lines; the third ends in the ellipsis when text was left out.
std::vector<std::string> wrap_indented(std::string_view text, std::size_t width, std::size_t indent,
                                       std::string_view ellipsis);

// The notes (each a text and its style kind) and then `extra` (the notice),
// as lines one per row, wrapped to `width`.
std::vector<tuikit::Line> note_lines(std::span<const StyledPiece> notes, const StyledPiece* extra, std::size_t width,
                                     const DrawContext& context);

// The hints in one line; when they do not fit, the last but one goes first,
// again and again, but the last one and the esc one stay longest.
void draw_frame_footer(tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context,
                       std::span<const KeyHint> hints);

// Draws `line` at `row` while that row lies inside `area`; always advances
// `row`, so a screen can hand it every line it has.
void draw_line_at_row(const tuikit::Rect& area, tuikit::Buffer& buffer, const tuikit::Line& line,
                      std::uint16_t& row);

// Where a configuration screen's page list and settings go in its body: side
// by side from a terminal 90 columns wide, else the focused pane alone.
struct ConfigBodyAreas {
    std::optional<tuikit::Rect> pages;
    std::optional<tuikit::Rect> settings;
};
ConfigBodyAreas config_body_areas(std::uint16_t terminal_width, const tuikit::Rect& body,
                                  std::uint16_t settings_height, bool pages_focused);

// The compositions on the App.
DaemonMark daemon_mark(const App& app);
// "profile " + the active profile's name, when one is active.
std::optional<std::string> profile_subtitle(const App& app);
// The Config or ProfileConfig screen, whichever is on top.
void draw_config_screen(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
// The hotkey capture over the box, then a picker over `picker_area` on a
// dimmed box, for the top screen's editor.
void draw_overlays(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& box, const tuikit::Rect& picker_area,
                   const DrawContext& context);

}  // namespace parlox::cli::tui
