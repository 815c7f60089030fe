/*
 * Turns the kept dictations into rows and draws them as a filtered list or as one entry shown
 * whole. load_history_rows walks the file and build_history_row formats each entry's times once,
 * so a draw works on finished text. history_screen chooses between detail, message and list, and
 * although it gets the App as const it writes the scroll limit and page height back into mutable
 * fields, where the key handler finds them. The cursor counts the rows that pass the filter while
 * `open` indexes all entries, and filter_nodes is the map between the two.
 */
#include "cli/tui/screens/history.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "cli/tui/app.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "history/history.hpp"
#include "unitext/utf8.hpp"
#include "unitext/width.hpp"
#include "util/time.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;
using WallClock = std::chrono::system_clock;

namespace {

// The cast brings the stored time to the system clock's own precision, which local_tm is given for
// `now` as well. An empty result means the time could not be converted, and callers print "?" for
// it.
std::optional<std::tm> local_fields(const ipc::LocalTime& at) {
    return timefmt::local_tm(std::chrono::time_point_cast<WallClock::duration>(at.time));
}

// The text's lines, split at line feeds; a carriage return before a feed is
// dropped and a last line without a feed counts.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The lines are views into `text`, so they last only as long as it does. "a\r\nb" gives "a"
    // and "b"; "a\n" gives just "a", since nothing is left after the feed; an empty text gives no
    // lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// The detail's body: a blank line stays one empty line, others are wrapped.
std::vector<std::string> body_lines(std::string_view text, std::size_t width) {
    std::vector<std::string> out;
    for (std::string_view line : text_lines(text)) {
        if (unitext::trim_white_space(line).empty()) {
            out.emplace_back();
            continue;
        }
        for (std::string& piece : wrap_text(line, width)) out.push_back(std::move(piece));
    }
    return out;
}

struct Message {
    std::string text;
    StyleKind kind;
};

// The message that stands in place of the list, or nullopt when there are rows to draw. The order
// matters: entries that exist but do not pass can only mean a filter, since an empty one passes
// everything, and whether history is kept is asked only once there are no entries at all.
std::optional<Message> list_message(const HistoryScreen& screen, std::size_t passing, bool kept) {
    if (!screen.loaded) return Message{"looking...", Role::Dim};
    if (screen.error) return Message{"cannot read the history: " + *screen.error, Role::Error};
    if (!screen.entries.empty()) {
        if (passing > 0) return std::nullopt;
        return Message{"nothing matches /" + screen.filter, Role::Dim};
    }
    if (kept) return Message{"No dictations yet", Role::Dim};
    return Message{"History is off, so dictations are not kept. Config > General > history turns it on.", Role::Dim};
}

}  // namespace

// `kept` and `clearing` are left as they are: a clear request already sent stays pending across a
// reset. The page height of 10 is a starting value until a draw measures the real one.
void history_reset(HistoryScreen& screen) {
    screen.loaded = false;
    screen.complete = true;
    screen.entries.clear();
    screen.error.reset();
    screen.cursor = 0;
    screen.filter.clear();
    screen.filter_input.reset();
    screen.open.reset();
    screen.scroll = 0;
    screen.max_scroll.reset();
    screen.page_height = 10;
    screen.list_rows_shown.reset();
}

bool history_typing(const HistoryScreen& screen) { return screen.filter_input.has_value(); }

// Order is kept, so the list stays as loaded. history_visible_entries applies the same test for
// the key handler; if the two differed, the cursor would open another entry than the one drawn as
// selected.
std::vector<std::size_t> filter_nodes(const std::vector<HistoryRow>& rows, const HistoryScreen& screen) {
    std::vector<std::size_t> passing;
    passing.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (screen.filter.empty() || words_match(screen.filter, {rows[i].text})) passing.push_back(i);
    }
    return passing;
}

std::string first_text_line(std::string_view text) {
    for (std::string_view line : text_lines(text)) {
        if (!unitext::trim_white_space(line).empty()) return std::string(line);
    }
    return std::string();
}

std::string duration_text(double seconds) {
    char buf[48];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", seconds);
        return buf;
    }
    // Rounded before it is split, so the seconds cannot come out as 60: 119.6 becomes 120 and
    // reads "2m 00s".
    const long long whole = std::llround(seconds);
    std::snprintf(buf, sizeof buf, "%lldm %02llds", whole / 60, whole % 60);
    return buf;
}

// Local times, not the offset stored with the entry: the screen shows when
// the user dictated in the zone they are in now.
std::string when_label(const ipc::LocalTime& at, WallClock::time_point now) {
    const std::optional<std::tm> entry = local_fields(at);
    const std::optional<std::tm> today = timefmt::local_tm(now);
    if (!entry || !today) return "?";
    // The calendar year decides, not the age: on January 1 an entry from the evening before
    // already shows its year instead of its hour. %e pads a one-digit day with a space, which
    // keeps the column even.
    return timefmt::format_tm(*entry, entry->tm_year == today->tm_year ? "%b %e %H:%M" : "%b %e %Y");
}

// `now` is passed in so that one load judges all its rows by the same year. The label is fixed
// from then on and does not change while the screen stays open.
HistoryRow build_history_row(ipc::HistoryEntry entry, WallClock::time_point now) {
    HistoryRow row;
    row.when = when_label(entry.timestamp, now);
    const std::optional<std::tm> fields = local_fields(entry.timestamp);
    row.time = fields ? timefmt::format_tm(*fields, "%Y-%m-%d %H:%M:%S") : "?";
    row.backend = std::move(entry.backend);
    row.language = std::move(entry.language);
    row.text = std::move(entry.text);
    row.duration_secs = entry.duration_secs;
    return row;
}

std::expected<std::vector<HistoryRow>, std::string> load_history_rows(
    const std::filesystem::path& file, WallClock::time_point now,
    const std::function<void(const std::vector<HistoryRow>&)>& first, std::size_t first_count) {
    std::vector<HistoryRow> rows;
    // Without a callback, or with a count of 0, the early batch counts as sent already.
    bool first_sent = !first || first_count == 0;
    auto read = history::visit_history_file(file, history::kNoLimit, [&](ipc::HistoryEntry&& entry) {
        // Tested before the new row is added, so it fires when entry first_count + 1 arrives. With
        // a count of 50, the 51st entry sends 50 rows, and a file of exactly 50 sends none early.
        // The callback gets the vector that is still growing, so it must copy what it wants to
        // keep.
        if (!first_sent && rows.size() == first_count) {
            first(rows);
            first_sent = true;
        }
        rows.push_back(build_history_row(std::move(entry), now));
    });
    // The rows read so far are dropped with the error, even if `first` has already been given some
    // of them.
    if (!read) return std::unexpected(read.error().full_text());
    return rows;
}

// Asked again on each draw, so the messages follow the document as edited and not the `kept`
// stored in the screen.
bool history_setting(const App& app) {
    const tomldoc::Value* value = toml_get_path(app.config.document.values(), "general.history");
    if (value && value->as_boolean()) return *value->as_boolean();
    return true;
}

// Measures before it draws: notices, message and banner are wrapped first because the height of
// the box is made from their line counts.
void history_screen(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const HistoryScreen& screen = app.history;
    const GlyphSet& glyphs = context.glyphs;
    const Theme& theme = context.theme;
    // The box is at most 100 wide and the text wraps 7 columns short of it. An area of 80 gives 74
    // and 67; one of 120 gives 100 and 93. The lower bound of 1 keeps wrap_text from being asked
    // for no width at all.
    const std::size_t box_width = std::min<std::size_t>(sat_sub(area.width, 6), 100);
    const std::size_t wrap = std::max<std::size_t>(sat_sub(static_cast<std::uint16_t>(box_width), 7), 1);
    const std::vector<Line> notices = note_lines({}, app.notice ? &*app.notice : nullptr, note_width(area), context);
    // The notices plus one blank line that sets them apart; nothing is reserved when there are
    // none.
    const std::size_t k = notices.empty() ? 0 : notices.size() + 1;

    const HistoryRow* shown = nullptr;
    // An index past the end, as after the entries were replaced by fewer, falls back to the list.
    if (screen.open && screen.loaded && !screen.error && *screen.open < screen.entries.size()) {
        shown = &screen.entries[*screen.open];
    }
    const bool kept = history_setting(app);
    const std::vector<std::size_t> passing = filter_nodes(screen.entries, screen);
    std::optional<Message> message;
    std::vector<std::string> message_lines;
    std::vector<std::string> banner;
    if (!shown) {
        message = list_message(screen, passing.size(), kept);
        if (message) message_lines = wrap_text(message->text, wrap);
        // Old entries can still be listed after history was turned off, so the banner says that
        // new ones will not join them.
        if (screen.loaded && !screen.error && !screen.entries.empty() && !kept) {
            banner = wrap_text("History is off: new dictations are not kept. C clears these.", wrap);
        }
    }
    const std::size_t b = banner.empty() ? 0 : banner.size() + 1;

    std::size_t height = sat_sub(area.height, 1);
    if (!shown) height = k + b + (message ? message_lines.size() : passing.size()) + 4;
    // The height is capped before it is narrowed to 16 bits. Without the cap, 70000 rows would
    // wrap to a box 4464 high.
    const FrameLayout layout = frame_layout(area, static_cast<std::uint16_t>(std::min<std::size_t>(height, 0xFFFF)));

    FrameHeader header;
    // While the filter is being typed it stands in the footer, so the title leaves it out.
    header.title = !screen.filter.empty() && !screen.filter_input ? "history /" + screen.filter : "history";
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);
    const Rect body = draw_frame(buffer, layout.box, context, header);
    const std::size_t content = body.height > k ? body.height - k : 0;
    const auto text_x = sat_add(body.x, 2);
    const auto text_width = sat_sub(body.width, 2);
    const auto line_at = [&](std::size_t i) {
        return static_cast<std::uint16_t>(std::min<std::size_t>(body.y + i, 0xFFFF));
    };
    const std::string sep = " " + std::string(glyphs.separator) + " ";

    if (shown) {
        const std::string head = shown->time + sep + duration_text(shown->duration_secs) + sep + shown->backend + sep +
                                 shown->language;
        if (content > 0) {
            buffer.set_string(text_x, body.y, truncate_to_width(head, glyphs.ellipsis, text_width), theme.dim,
                              text_width);
        }
        const std::vector<std::string> lines = body_lines(shown->text, wrap);
        // The head line and a blank line take two rows. With 20 rows of content and 50 lines, the
        // page is 18 and the largest scroll 32.
        const std::size_t page = content > 2 ? content - 2 : 0;
        const std::size_t max_scroll = lines.size() > page ? lines.size() - page : 0;
        // Recorded for scroll_key, which cannot know the wrapped line count and treats an unset
        // limit as 0.
        screen.max_scroll = max_scroll;
        screen.page_height = page;
        // A scroll kept from a smaller window may now be too large; it is limited for this draw
        // without changing the stored value.
        const std::size_t first = std::min(screen.scroll, max_scroll);
        for (std::size_t i = 0; i < page && first + i < lines.size(); ++i) {
            buffer.set_string(text_x, line_at(2 + i), lines[first + i], tuikit::Style{}, text_width);
        }
    } else if (message) {
        const tuikit::Style style = theme_style(theme, message->kind);
        for (std::size_t i = 0; i < message_lines.size() && i < content; ++i) {
            buffer.set_string(text_x, line_at(i), message_lines[i], style, text_width);
        }
    } else {
        for (std::size_t i = 0; i < banner.size() && i < content; ++i) {
            buffer.set_string(text_x, line_at(i), banner[i], theme.dim, text_width);
        }
        const std::size_t shown_rows = content > b ? content - b : 0;
        screen.list_rows_shown = shown_rows;
        const std::size_t n = passing.size();
        std::size_t first = 0;
        // Scrolls just far enough to put the cursor on the last visible row. With 10 rows shown of
        // 30 and the cursor at 14, the first is 5 and rows 5 to 14 appear. A list that fits starts
        // at 0.
        if (shown_rows > 0 && shown_rows < n) {
            const std::size_t wanted = screen.cursor + 1 > shown_rows ? screen.cursor + 1 - shown_rows : 0;
            first = std::min(n - shown_rows, wanted);
        }
        std::size_t backend_width = 0;
        // Measured over all passing rows and not just the visible ones, so the columns do not
        // shift while scrolling.
        for (std::size_t index : passing) {
            backend_width = std::max(backend_width, unitext::display_width(screen.entries[index].backend));
        }
        // A narrow body gives the back end a third of what is left after 24 columns, and at most
        // 18: a body of 60 allows 12, one of 96 is held to 18.
        const std::size_t third = static_cast<std::size_t>(sat_sub(body.width, 24)) / 3;
        backend_width = std::min({backend_width, third, std::size_t{18}});
        for (std::size_t i = 0; i < shown_rows && first + i < n; ++i) {
            const HistoryRow& entry = screen.entries[passing[first + i]];
            Row row;
            row.label = entry.when;
            row.value = {
                {right_aligned(duration_text(entry.duration_secs), 6) + "  ", Role::Dim},
                {pad_to_width(truncate_to_width(entry.backend, glyphs.ellipsis, backend_width), backend_width) + "  ",
                 Role::Dim},
                {first_text_line(entry.text), Role::Plain},
            };
            // No row is marked while the filter is typed, since the keys go to the input then.
            row.selected = first + i == screen.cursor && !screen.filter_input;
            row.bar = true;
            draw_row(std::move(row), Rect{body.x, line_at(b + i), body.width, 1}, buffer, context, 14);
        }
    }

    const Rect notes_area{text_x, body.y, text_width, body.height};
    // Skips the blank line reserved above. In a body of 20 with two notices, `content` is 17, row
    // 17 stays blank and the notices start at row 18.
    auto row = line_at(content + 1);
    for (const Line& line : notices) draw_line_at_row(notes_area, buffer, line, row);

    if (screen.filter_input) {
        Line line({Span("  "), Span("/", theme.accent)});
        for (Span& span : draw_text_input(*screen.filter_input, context, 24)) line.spans.push_back(std::move(span));
        line.spans.emplace_back("  enter keep " + std::string(glyphs.separator) + " esc clear", theme.dim);
        buffer.set_line(layout.footer.x, layout.footer.y, line, layout.footer.width);
        // The input takes the footer's place, so no hints may be drawn after it.
        return;
    }
    static constexpr std::array<KeyHint, 4> kDetail{
        {{"j/k", "scroll"}, {"ctrl+d/u", "page"}, {"esc", "back"}, {"?", "help"}}};
    static constexpr std::array<KeyHint, 2> kEmpty{{{"esc", "back"}, {"?", "help"}}};
    static constexpr std::array<KeyHint, 6> kList{{{"j/k", "move"}, {"enter", "open"}, {"/", "filter"}, {"C", "clear"},
                                                   {"esc", "back"}, {"?", "help"}}};
    // A filter that matches nothing still gets the list's hints, because the entries exist and the
    // filter can be changed or cleared.
    if (screen.open) {
        draw_frame_footer(buffer, layout.footer, context, kDetail);
    } else if (!screen.loaded || screen.error || screen.entries.empty()) {
        draw_frame_footer(buffer, layout.footer, context, kEmpty);
    } else {
        draw_frame_footer(buffer, layout.footer, context, kList);
    }
}

}  // namespace parlox::cli::tui
