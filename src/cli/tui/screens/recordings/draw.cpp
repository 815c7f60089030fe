// The Recordings screen's drawing: the list with its preview, the reader,
// the key hints and the naming dialog over the box. Drawing writes only the
// reader's scroll limit, page and shown lines back to the state.
#include <algorithm>
#include <array>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "cli/tui/widgets/dialog.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "cli/tui/widgets/row.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;

namespace {

// Lays out one frame from the app's state. recordings_render first fixes the widths, the notes and
// the box height, then fills the body with the reader, the empty-state text or the list and
// preview, and finishes with notes, footer and naming dialog. The order matters at the end,
// because the dialog dims what is already in the box. Scroll limits and row counts are computed
// during the draw and left in the screen's mutable fields, where key handling finds them. Text is
// wrapped or cut to one shared width before it reaches the buffer.
constexpr std::size_t kPreviewRows = 7;

// Clamps instead of wrapping around: 70000 becomes 65535, so an oversized height or row stays
// large rather than turning into a small, plausible one.
std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

bool shown_text(const std::optional<std::string>& text) { return text && !utf8::trim(*text).empty(); }

StyledPiece phase_word(EntryPhase phase) {
    switch (phase) {
    case EntryPhase::Recording: return {"recording", Role::Success};
    case EntryPhase::Queued: return {"queued", Role::Dim};
    case EntryPhase::Transcribing: return {"processing", Role::Dim};
    case EntryPhase::Done: return {"done", Role::Plain};
    case EntryPhase::Failed: return {"failed", Role::Error};
    case EntryPhase::Waiting: return {"waiting", Role::Warning};
    }
    return {"done", Role::Plain};
}

Line one_piece(std::string text, tuikit::Style style) { return Line({Span(std::move(text), style)}); }

// The summary's lines: blank ones (also "#" marks alone) stay one empty
// line, the others are wrapped; a "#" line is a heading, drawn bold.
void summary_lines(std::string_view summary, std::size_t width, std::vector<Line>& out) {
    // Leading spaces go first, then the heading test, then the marks: "  ## Plan" becomes a bold
    // "Plan". Unlike the loop in load_reader_content, this one handles the piece after the last
    // line feed even when it is empty, so "a\n" yields "a" and an empty line. The width goes to
    // wrap_text unchanged; the caller keeps it at 1 or more.
    const tuikit::Style heading = tuikit::Style{}.add_modifier(tuikit::Modifier::Bold);
    while (true) {
        const std::size_t feed = summary.find('\n');
        std::string_view line = summary.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        std::string_view rest = line;
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const bool is_heading = rest.starts_with('#');
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '#')) rest.remove_prefix(1);
        if (rest.empty()) {
            out.emplace_back();
        } else {
            for (std::string& piece : wrap_text(rest, width)) {
                out.push_back(one_piece(std::move(piece), is_heading ? heading : tuikit::Style{}));
            }
        }
        if (feed == std::string_view::npos) break;
        summary.remove_prefix(feed + 1);
    }
}

std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
    // A very narrow terminal can bring the text width down to 0, so at least one column is asked
    // for.
    return wrap_text(text, std::max<std::size_t>(width, 1));
}

// reader_header cut to the text width.
Line header_line(const RecordingEntry& entry, const ReaderContent* content, std::size_t width, const DrawContext& context) {
    Line line = reader_header(entry, content, context);
    // Each span is cut to the full width separately. That is enough because reader_header returns
    // a single span.
    for (Span& span : line.spans) span.content = truncate_to_width(span.content, context.glyphs.ellipsis, width);
    return line;
}

void draw_hints(const RecordingsScreen& screen, tuikit::Buffer& buffer, const Rect& footer, const DrawContext& context) {
    // While a filter is typed, the input takes the footer in place of the key hints. An open
    // naming dialog has priority, since its own keys must be shown.
    if (screen.filter_input && !screen.naming) {
        Line line({Span("/", context.theme.accent)});
        for (Span& span : draw_text_input(*screen.filter_input, context, 24)) line.spans.push_back(std::move(span));
        line.spans.emplace_back("  enter keep " + std::string(context.glyphs.separator) + " esc clear", context.theme.dim);
        buffer.set_line(footer.x, footer.y, line, footer.width);
        return;
    }
    const std::vector<KeyHint> hints = recordings_hints(screen);
    draw_frame_footer(buffer, footer, context, hints);
}

// The list view's rows, from the top of the body.
void draw_list_rows(const RecordingsScreen& screen, const std::vector<std::size_t>& shown, std::size_t rows,
                    tuikit::Buffer& buffer, const Rect& body, const DrawContext& context) {
    const std::size_t n = shown.size();
    if (rows == 0 || n == 0) return;
    // Scrolls just far enough to keep the cursor on the last row: cursor 12 with 5 rows starts at
    // 8 and shows 8 to 12, and cursor 2 starts at 0. The cap n - rows keeps the page full, and
    // needs rows to be at most n, which recordings_render ensures.
    const std::size_t first = std::min(screen.cursor > rows - 1 ? screen.cursor - (rows - 1) : 0, n - rows);
    const std::size_t iw = body.width;
    // Marks appear from 65 columns on. They take 16 more columns from the title (51 against 35),
    // which fits a space and "retry available", the longest fixed mark. At 65 columns the title
    // gets 14, at 64 without marks it gets 29.
    const bool marks = iw >= 16 + 49;
    const std::size_t title_width = marks ? sat_sub(u16(iw), 51) : sat_sub(u16(iw), 35);
    for (std::size_t i = 0; i < rows && first + i < n; ++i) {
        const RecordingEntry& entry = screen.entries[shown[first + i]];
        const bool titled = shown_text(entry.title);
        Row row;
        row.label = entry.started;
        row.label_plain = true;
        const std::string title = titled ? *entry.title : "(untitled)";
        // Cutting and then padding to one column more leaves a gap after even the longest title
        // and keeps the later columns aligned.
        row.value.push_back(
            {pad_to_width(truncate_to_width(title, context.glyphs.ellipsis, title_width), title_width + 1),
             titled ? Role::Plain : Role::Dim});
        const std::string duration = entry.duration_secs
                                         ? short_duration(static_cast<std::int64_t>(*entry.duration_secs))
                                         : std::string("-");
        // Six columns hold a length such as "1h 05m"; the two spaces separate it from the phase
        // word.
        row.value.push_back({right_aligned(duration, 6) + "  ", Role::Plain});
        StyledPiece word = phase_word(entry.phase);
        word.text = pad_to_width(std::move(word.text), 10);
        row.value.push_back(std::move(word));
        if (marks) {
            if (std::optional<StyledPiece> mark = row_mark(entry)) {
                row.value.push_back({" " + mark->text, mark->kind});
            }
        }
        // No row is highlighted while the filter is being typed, as the keyboard then belongs to
        // the input.
        row.selected = first + i == screen.cursor && !screen.filter_input;
        row.bar = true;
        draw_row(std::move(row), Rect{body.x, u16(body.y + i), body.width, 1}, buffer, context, 14);
    }
}

void draw_naming(const RecordingsScreen& screen, tuikit::Buffer& buffer, const Rect& box, const Rect& inner,
                 const DrawContext& context) {
    if (!screen.naming) return;
    // The dimming must come before the dialog is drawn, or it would grey the dialog too.
    dim_area(buffer, box, context.theme);
    if (const auto* pick = std::get_if<NamingPick>(&*screen.naming)) {
        draw_picker(pick->picker, buffer, inner, context);
        return;
    }
    // The variant has two alternatives, so once NamingPick is ruled out this get cannot throw.
    const NamingName& name = std::get<NamingName>(*screen.naming);
    const Rect popup{inner.x, inner.y, inner.width, std::min<std::uint16_t>(inner.height, 4)};
    const Rect content = draw_popup_box(buffer, popup, context, "name " + name.speaker);
    if (content.height == 0) return;
    Line input;
    for (Span& span : draw_text_input(name.input, context, sat_sub(inner.width, 2))) input.spans.push_back(std::move(span));
    buffer.set_line(content.x, content.y, input, content.width);
    // The hint about the present name is given up first when the popup has a single content row.
    if (content.height >= 2) {
        const std::string now = "  now " + name.current + "; empty clears the name you gave";
        buffer.set_string(content.x, sat_add(content.y, 1), truncate_to_width(now, context.glyphs.ellipsis, content.width),
                          context.theme.dim, content.width);
    }
}

}  // namespace

// The checks run from the most current news to the least: a done recording with a stale summary
// and a new one pending shows "summary queued". The stale flag counts only together with a
// summary; otherwise the speaker count is tried, and zero speakers leave the mark out. Failed and
// waiting rows tell whether audio remains for a retry.
std::optional<StyledPiece> row_mark(const RecordingEntry& entry) {
    switch (entry.phase) {
    case EntryPhase::Done:
        if (entry.summarizing) return StyledPiece{"summarizing", Role::Dim};
        if (entry.summary_pending) return StyledPiece{"summary queued", Role::Dim};
        if (entry.has_summary && entry.summary_stale) return StyledPiece{"summary stale", Role::Warning};
        if (entry.has_summary) return StyledPiece{"summary", Role::Dim};
        if (entry.spoken == 1) return StyledPiece{"1 speaker", Role::Dim};
        if (entry.spoken >= 2) return StyledPiece{std::to_string(entry.spoken) + " speakers", Role::Dim};
        return std::nullopt;
    case EntryPhase::Failed:
    case EntryPhase::Waiting:
        if (entry.has_audio) return StyledPiece{"retry available", Role::Dim};
        return StyledPiece{"no audio left", Role::Faint};
    default: return std::nullopt;
    }
}

Line reader_header(const RecordingEntry& entry, const ReaderContent* content, const DrawContext& context) {
    std::vector<std::string> items;
    items.push_back(shown_text(entry.title) ? *entry.title : "(untitled)");
    if (entry.duration_secs) items.push_back(short_duration(static_cast<std::int64_t>(*entry.duration_secs)));
    // The backend is known only once the content has loaded, so the header can gain an item
    // between two draws.
    if (content && !content->failure && content->backend) items.push_back(*content->backend);
    if (entry.spoken == 1) items.emplace_back("1 speaker");
    if (entry.spoken >= 2) items.push_back(std::to_string(entry.spoken) + " speakers");
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += " " + std::string(context.glyphs.separator) + " ";
        text += items[i];
    }
    return one_piece(std::move(text), context.theme.dim);
}

// Wraps twice. The first pass at full width settles the first row; the remaining pieces are joined
// with single spaces and wrapped again two columns narrower to make room for the indent. At width
// 40 the first row holds up to 40 columns and later ones 38 after two spaces. Indenting the pieces
// of the first pass directly would push them past the edge.
std::vector<Line> transcript_paragraph(std::string_view line, std::size_t width, const DrawContext& context) {
    const std::vector<std::string> pieces = wrapped(line, width);
    std::vector<Line> out;
    if (pieces.empty()) return out;
    const std::string& head = pieces.front();
    const std::size_t close = head.find("] ");
    // The time stamp is dimmed through its "] ", so "[00:00:05] Ann: hi" has 11 dim characters. If
    // wrapping split the stamp and the first piece lacks "] ", the piece is drawn plain.
    if (head.starts_with('[') && close != std::string::npos) {
        out.push_back(Line({Span(head.substr(0, close + 2), context.theme.dim), Span(head.substr(close + 2))}));
    } else {
        out.push_back(one_piece(head, tuikit::Style{}));
    }
    if (pieces.size() > 1) {
        std::string rest;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            if (i > 1) rest += ' ';
            rest += pieces[i];
        }
        for (std::string& piece : wrapped(rest, width > 2 ? width - 2 : 1)) {
            out.push_back(one_piece("  " + piece, tuikit::Style{}));
        }
    }
    return out;
}

// The tests go from the topmost layer down: naming dialog, disabled feature, reader, list. Moving
// one changes whose keys are advertised when several states hold at once.
std::vector<KeyHint> recordings_hints(const RecordingsScreen& screen) {
    if (screen.naming && std::holds_alternative<NamingName>(*screen.naming)) {
        return {{"enter", "keep"}, {"esc", "cancel"}, {"ctrl+u", "clear"}};
    }
    if (screen.naming) return {{"type", "to filter"}, {"enter", "pick"}, {"esc", "cancel"}, {"?", "help"}};
    if (!screen.recording_feature) return {{"esc", "back"}, {"q", "quit"}};
    if (screen.reader) {
        return {{"j/k", "scroll"}, {"r", "retry"},         {"c", "copy"},    {"n", "name"}, {"S", "summary"},
                {"d", "delete"},   {"ctrl+d/u", "page"}, {"esc", "back"}, {"?", "help"}};
    }
    if (screen.state == RecordingsListState::Loaded && !screen.entries.empty()) {
        return {{"enter", "open"}, {"r", "retry"},   {"c", "copy"},    {"n", "name"}, {"S", "summary"},
                {"d", "delete"},   {"/", "filter"}, {"esc", "back"}, {"?", "help"}};
    }
    return {{"esc", "back"}, {"?", "help"}};
}

void recordings_render(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const RecordingsScreen& screen = app.recordings;
    const Theme& theme = context.theme;
    const std::size_t box_width = std::min<std::size_t>(sat_sub(area.width, 6), 100);
    // Text is seven columns narrower than the box, which is itself at most 100 wide: an area of
    // 120 gives 100 and 93, one of 80 gives 74 and 67.
    const std::size_t tw = box_width > 7 ? box_width - 7 : 0;
    const std::vector<Line> notes = note_lines(app.config_notes, app.notice ? &*app.notice : nullptr, tw, context);
    // One row more than the notes themselves, for the blank row above them; without notes nothing
    // is reserved.
    const std::size_t k = notes.empty() ? 0 : notes.size() + 1;
    // Can be null while reader is set, when the list has no such recording. Neither body branch
    // below runs then, so both open and reading are needed.
    const RecordingEntry* open = screen.recording_feature ? reader_entry(screen) : nullptr;
    const bool reading = screen.recording_feature && screen.reader;

    FrameHeader header;
    // The filter joins the title once it is kept; during typing the footer shows it, and the
    // reader is not filtered.
    header.title = !screen.filter.empty() && !screen.filter_input && !reading ? "recordings /" + screen.filter
                                                                               : "recordings";
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);

    const std::vector<std::size_t> shown = visible_indices(screen);
    const std::optional<WrappedText> empty = reading ? std::nullopt : recordings_empty_text(app, tw);
    const std::size_t rows = empty ? empty->lines.size() : shown.size();
    const std::size_t preview = !empty && !shown.empty() && area.width >= 90 ? kPreviewRows : 0;
    // The reader takes the whole area but one row, while the list asks for what it needs: 5
    // recordings, a 7-row preview and one note (k = 2) give 5 + 7 + 2 + 4 = 18.
    const std::size_t height = reading ? sat_sub(area.height, 1) : rows + preview + k + 4;
    const FrameLayout layout = frame_layout(area, u16(height));
    const Rect body = draw_frame(buffer, layout.box, context, header);
    const std::uint16_t text_x = sat_add(body.x, 2);
    const std::uint16_t text_w = sat_sub(body.width, 2);
    const std::size_t space = body.height > k ? body.height - k : 0;

    if (reading && open) {
        const ReaderContent* content = cached_reader_content(screen, *open);
        buffer.set_line(text_x, body.y, header_line(*open, content, tw, context), text_w);
        // The header and the blank row beneath it use two rows, which is why the lines below are
        // drawn from body.y + 2.
        const std::size_t page = space > 2 ? space - 2 : 0;
        std::vector<Line> lines;
        // Which transcript line each body line belongs to, for the agent view.
        std::vector<std::optional<std::size_t>> owner;
        // Adding through this helper keeps lines and owner the same length, which the drawing loop
        // relies on when it indexes both with one position. Headings, summary and messages get no
        // owner.
        const auto add = [&](Line line, std::optional<std::size_t> from = std::nullopt) {
            lines.push_back(std::move(line));
            owner.push_back(from);
        };
        if (!content) {
            add(one_piece("reading...", theme.dim));
        } else if (content->failure) {
            for (std::string& l : wrapped(*content->failure, tw)) add(one_piece(std::move(l), theme.error));
        } else {
            if (content->summary) {
                Line title({Span("Summary", theme.dim)});
                if (content->summary_stale) {
                    title.spans.emplace_back(" " + std::string(context.glyphs.separator) + " stale", theme.warning);
                }
                add(std::move(title));
                std::vector<Line> summary;
                summary_lines(*content->summary, std::max<std::size_t>(tw, 1), summary);
                for (Line& l : summary) add(std::move(l));
                add(Line());
                add(one_piece("Transcript", theme.dim));
            }
            if (content->lines.empty()) {
                for (std::string& l : wrapped(recordings_status_text(*open, content), tw)) {
                    add(one_piece(std::move(l), theme.dim));
                }
            } else {
                for (std::size_t i = 0; i < content->lines.size(); ++i) {
                    // Every wrapped row carries the index of its transcript line, so a line spread
                    // over three rows appears three times in owner.
                    for (Line& l : transcript_paragraph(content->lines[i], tw, context)) add(std::move(l), i);
                }
            }
        }
        // Stops scrolling with the last line at the bottom: 50 lines and a page of 20 give 30, and
        // a text that fits gives 0.
        const std::size_t max_scroll = lines.size() > page ? lines.size() - page : 0;
        screen.reader_max_scroll = max_scroll;
        screen.reader_page = page;
        // Clamped for this draw alone. reader_scroll itself may still exceed the limit, for
        // example after the window grew.
        const std::size_t first = std::min(screen.reader_scroll, max_scroll);
        screen.reader_visible.reset();
        for (std::size_t i = 0; i < page && first + i < lines.size(); ++i) {
            buffer.set_line(text_x, u16(body.y + 2 + i), lines[first + i], text_w);
            // Records the first and last transcript line on screen: rows owned by 4, 4, 5 and 6
            // give (4, 6). A page with nothing but summary rows leaves the range empty.
            if (content && !content->failure && owner[first + i]) {
                const std::size_t t = *owner[first + i];
                if (!screen.reader_visible) screen.reader_visible = std::make_pair(t, t);
                screen.reader_visible->second = t;
            }
        }
    } else if (!reading) {
        if (empty) {
            const tuikit::Style style = theme_style(theme, empty->kind);
            for (std::size_t i = 0; i < empty->lines.size() && i < space; ++i) {
                buffer.set_string(text_x, u16(body.y + i), empty->lines[i], style, text_w);
            }
        } else {
            // The list gets up to three rows before the preview gets any. With 8 free rows and 10
            // recordings the preview has 5 and the list 3; with 20 free rows they have 7 and 10.
            const std::size_t preview_rows = std::min(sat_sub(u16(space), u16(std::min<std::size_t>(shown.size(), 3))),
                                                      u16(preview));
            const std::size_t list_rows = std::min(space > preview_rows ? space - preview_rows : 0, shown.size());
            screen.list_rows_drawn = list_rows;
            draw_list_rows(screen, shown, list_rows, buffer, body, context);
            const RecordingEntry* selected = selected_entry(screen);
            // Below three rows there would be no room for the blank row, the header and a line of
            // content together.
            if (preview_rows >= 3 && selected) {
                const ReaderContent* content = cached_reader_content(screen, *selected);
                std::vector<Line> lines;
                lines.push_back(header_line(*selected, content, tw, context));
                const auto cut = [&](const std::string& text) { return truncate_to_width(text, context.glyphs.ellipsis, tw); };
                if (!content) {
                    lines.push_back(one_piece("reading...", theme.dim));
                } else if (content->failure) {
                    lines.push_back(one_piece(cut(*content->failure), theme.error));
                } else if (content->lines.empty()) {
                    lines.push_back(one_piece(cut(recordings_status_text(*selected, content)), theme.dim));
                } else {
                    for (const std::string& l : content->lines) {
                        // One preview row stays blank, so seven rows hold the header and at most
                        // five transcript lines. Stopping here also avoids wrapping a long
                        // transcript that would not be drawn.
                        if (lines.size() + 1 >= preview_rows) break;
                        // Cutting before wrapping makes each transcript line one preview row, with
                        // its time stamp still dimmed.
                        lines.push_back(transcript_paragraph(cut(l), tw, context).front());
                    }
                }
                const std::size_t top = list_rows + 1;
                for (std::size_t i = 0; i + 1 < preview_rows && i < lines.size(); ++i) {
                    buffer.set_line(text_x, u16(body.y + top + i), lines[i], text_w);
                }
            }
        }
    }

    const Rect notes_area{text_x, body.y, text_w, body.height};
    // Row body.y + space is the blank one counted in k, so the notes begin just after it.
    std::uint16_t row = u16(body.y + space + 1);
    for (const Line& line : notes) draw_line_at_row(notes_area, buffer, line, row);
    draw_hints(screen, buffer, layout.footer, context);
    draw_naming(screen, buffer, layout.box, body, context);
}

}  // namespace parlox::cli::tui
