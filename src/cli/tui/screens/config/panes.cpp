// Drawing the Config screen's page list, detail pane and footer line.
#include <algorithm>

#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "util/text_mask.hpp"
#include <unitext/width.hpp>

namespace parlox::cli::tui::config_screen {

namespace {

using tuikit::Line;
using tuikit::Rect;
using tuikit::Span;
using tuikit::sat_add;
using tuikit::sat_sub;

// Draws one line of dim text, indented by two columns, so two are taken off the width as well. A
// line at or below the area's bottom is dropped silently, which lets callers loop over help lines
// without checking the height first.
void dim_line(tuikit::Buffer& buffer, const Rect& area, std::uint16_t y, std::string_view text,
              const DrawContext& context) {
    if (y >= area.bottom() || area.width <= 2) return;
    const std::string cut = truncate_to_width(text, context.glyphs.ellipsis, sat_sub(area.width, 2));
    buffer.set_string(sat_add(area.x, 2), y, cut, context.theme.dim, sat_sub(area.width, 2));
}

}  // namespace

// Builds a row's label and value without drawing anything. Each case ends in a break, not a
// return, because all values must pass through the credential masking at the end; a new kind of
// row has to do the same.
Cell row_cell(const ConfigScreen& s, const Row& row, const DrawContext& context) {
    Cell cell;
    switch (row.kind) {
    case Row::Kind::Setting: {
        const SettingRow& setting = *row.setting;
        // True for an entry's field listed on a page level instead of inside the entry itself.
        // There the setting's own label would not tell which entry the row belongs to, so
        // hotkey_row_label makes one from the key.
        const bool entry_hotkey = top_level(s).kind == ConfigLevel::Kind::Page && !s.fixed_rows && entry_key(row.key);
        cell.label = entry_hotkey ? hotkey_row_label(s, setting, row.key) : std::string(setting.label);
        // Looked up once and used twice, for the value's text and for the range ends below. It may
        // be null, so each use checks it.
        const tomldoc::Value* v = effective_value_at(s.document, row.key);
        cell.value = row_value_parts(s, setting, row.key, v, context);
        if (const auto test = s.key_tests.find(row.key); test != s.key_tests.end()) {
            auto [text, kind] = key_test_label(test->second, s.tick, context.glyphs);
            cell.value.push_back(StyledPiece{" " + std::string(context.glyphs.separator) + " " + text, kind});
        }
        if (const auto* n = std::get_if<row_kind::Number>(&setting.kind)) {
            // A missing or non-integer value counts as the minimum. With a range of 0 to 10 and no
            // value, x is 0, so at_min is true and at_max false. A stored value outside the range,
            // such as 12, still counts as being at the nearer end.
            const std::int64_t x = v && v->as_integer() ? *v->as_integer() : n->min;
            cell.adjustable = true;
            cell.at_min = x <= n->min;
            cell.at_max = x >= n->max;
        } else if (const auto* f = std::get_if<row_kind::Fraction>(&setting.kind)) {
            const double x = v && v->as_float() ? *v->as_float() : f->min;
            cell.adjustable = true;
            cell.at_min = x <= f->min;
            cell.at_max = x >= f->max;
        } else {
            const std::size_t k = kind_of(setting);
            // These kinds have no range, so both end flags stay false. A plain Bool is not marked
            // adjustable, and a Path is only when it has a source list to pick from.
            cell.adjustable = k == kind::OptionalBool || k == kind::Choice || k == kind::ChoiceWithExtras ||
                              k == kind::SuggestedText ||
                              (k == kind::Path && option_source(setting) != OptionSource::None);
        }
        break;
    }
    case Row::Kind::Entry: {
        cell.label = entry_title(s, row.index);
        const SettingsPage& page = current_page(s);
        StyledText parts;
        if (page.entries) {
            // The value of an entry row is a summary made of the fields named in second_keys, in
            // that order. A field that is absent or not a string is left out, so it leaves no
            // separator behind.
            for (const std::string_view field : page.entries->second_keys) {
                const tomldoc::Value* v = toml_get_path(
                    s.document.values(),
                    std::string(page.entries->section) + "." + std::to_string(row.index) + "." + std::string(field));
                if (!v || !v->as_string()) continue;
                // Only the first line fits in a row. With no newline, find gives npos and substr
                // keeps the whole string; "Fix typos\r\nKeep tone" gives "Fix typos\r", and the
                // next line drops the carriage return.
                std::string first = v->as_string()->substr(0, v->as_string()->find('\n'));
                if (!first.empty() && first.back() == '\r') first.pop_back();
                parts.push_back(StyledPiece{std::move(first), Role::Plain});
            }
        }
        cell.value = join_with(std::move(parts), context.glyphs.separator);
        break;
    }
    case Row::Kind::TableKey: {
        cell.label = row.key;
        std::string text;
        // The row carries only its phrase, so the text is found by searching the table. A phrase
        // that is not there leaves the value empty.
        for (const auto& [phrase, value] : table_entries(s)) {
            if (phrase == row.key) text = value;
        }
        cell.value = {StyledPiece{text, Role::Plain}};
        break;
    }
    case Row::Kind::Item: {
        const ConfigLevel& level = top_level(s);
        const std::vector<std::string> texts = list_texts(s, level.key);
        // An index past the end of the list shows as an empty item instead of reading out of
        // bounds.
        cell.value = {StyledPiece{row.index < texts.size() ? texts[row.index] : std::string(), Role::Plain}};
        break;
    }
    case Row::Kind::Header: cell.label = row.text; break;
    }
    // A URL's password is never shown, on the screen nor to the agent bridge.
    for (StyledPiece& piece : cell.value) {
        // Only a URL has credentials; the rest would come back as it is.
        if (piece.text.find("://") != std::string::npos) piece.text = mask_url_credentials(piece.text);
    }
    return cell;
}

namespace {

// The row an input edits in place, if any.
bool input_in_row(const ConfigScreen& s, const Row& row) {
    if (!s.input) return false;
    // Decides between drawing the input over an existing row and giving it a row of its own. A new
    // item has edit_existing false and so matches no row, and kinds such as NewPhrase, EntryName
    // and Filter never match one.
    switch (s.edit_kind) {
    case config_edit::Value: return row.kind == Row::Kind::Setting && row.key == s.edit_key;
    case config_edit::Item: return s.edit_existing && row.kind == Row::Kind::Item && row.index == s.edit_index;
    case config_edit::Replacement: return row.kind == Row::Kind::TableKey && row.key == s.edit_phrase;
    default: return false;
    }
}

// Labels the extra row that draw_detail appends when the input has no row to sit in. nullopt means
// no extra row, while an empty string still means one, only without a label, as for a new list
// item.
std::optional<std::string> extra_row_label(const ConfigScreen& s, const std::vector<Row>& rows) {
    if (!s.input) return std::nullopt;
    for (const Row& row : rows) {
        if (input_in_row(s, row)) return std::nullopt;
    }
    switch (s.edit_kind) {
    case config_edit::Item: return std::string();
    case config_edit::NewPhrase: return std::string(replacements_page().phrase_column);
    // Reached only when the phrase is not among the rows, since the loop above returns for one
    // that is.
    case config_edit::Replacement: return s.edit_phrase;
    case config_edit::EntryName: return std::string("name");
    // A Value edit whose row is not listed gets no extra row, nor does the filter, which
    // draw_footer draws.
    default: return std::nullopt;
    }
}

}  // namespace

void draw_pages(const ConfigScreen& s, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (area.empty()) return;
    const std::vector<std::size_t> pages = matching_pages(s);
    if (pages.empty()) {
        dim_line(buffer, area, area.y, "nothing matches /" + s.filter, context);
        return;
    }
    const std::size_t rows = area.height;
    const auto at = std::find(pages.begin(), pages.end(), s.page);
    // If the filter has hidden the current page, the window starts at the top of the list.
    const std::size_t c = at == pages.end() ? 0 : static_cast<std::size_t>(at - pages.begin());
    // The window is worked out afresh from the current page, with no stored scroll position. With
    // 12 pages, 5 rows and c = 7, first is 8 - 5 = 3, so pages 3 to 7 show and the current one is
    // last. The size test comes first because the unsigned subtraction would wrap for a short
    // list.
    const std::size_t first = pages.size() <= rows ? 0 : std::min(pages.size() - rows, c + 1 > rows ? c + 1 - rows : 0);
    for (std::size_t i = first; i < pages.size() && i - first < rows; ++i) {
        const SettingsPage& page = settings_pages()[pages[i]];
        tui::Row row;
        row.label = page.title;
        StyledText value;
        if (const auto count = page_item_count(s, pages[i])) value.push_back(StyledPiece{std::to_string(*count), Role::Dim});
        row.value = std::move(value);
        row.selected = pages[i] == s.page && s.pages_focused;
        // Set whether or not the page list has the focus, so the current page still stands out
        // while the cursor is in the detail pane.
        row.label_plain = pages[i] == s.page;
        row.bar = true;
        const Rect line{area.x, static_cast<std::uint16_t>(area.y + (i - first)), area.width, 1};
        // Between two keys the list is the same but for the rows the cursor
        // left and reached.
        thread_local RowCache cache;
        // The label width is this title's own plus 2, not a shared column, so the count follows
        // directly after its title.
        cache.draw(std::move(row), line, buffer, context,
                   static_cast<std::uint16_t>(unitext::display_width(page.title) + 2));
    }
}

// Lays out, from the top, the level's title, its rows and the help of the selected row. rows and
// cells share one index, and an open input without a row becomes one more row at index
// rows.size(). Drawing also updates the level's scroll position.
void draw_detail(const ConfigScreen& s, const std::string* marked, tuikit::Buffer& buffer, const Rect& area,
                 const DrawContext& context, bool with_title, bool with_help) {
    if (area.empty()) return;
    std::uint16_t y = area.y;
    const ConfigLevel& level = top_level(s);
    if (with_title && !(level.kind == ConfigLevel::Kind::Page && s.fixed_rows)) {
        const std::string separator = " " + std::string(context.glyphs.separator) + " ";
        dim_line(buffer, area, area.y, level_title(s, separator), context);
        // One line for the title and one blank line under it.
        y = sat_add(area.y, 2);
    }
    if (y >= area.bottom()) return;
    const std::vector<Row> rows = current_rows(s);
    const std::optional<std::string> extra = extra_row_label(s, rows);
    const std::size_t total = rows.size() + (extra ? 1 : 0);
    // The extra row takes the cursor while it is open: with 6 rows, total is 7 and cursor 6, which
    // makes the window below scroll to the input.
    const std::size_t cursor = extra ? total - 1 : level.cursor;

    std::size_t label_width = extra ? unitext::display_width(*extra) : 0;
    std::vector<Cell> cells;  // each row's value moves into its drawing
    cells.reserve(rows.size());
    for (const Row& row : rows) {
        cells.push_back(row_cell(s, row, context));
        // Headers run across the whole width, so a long title must not widen the label column.
        if (row.kind != Row::Kind::Header) label_width = std::max(label_width, unitext::display_width(cells.back().label));
    }
    // Two columns of gap, at most 24 in all: a longest label of 10 gives 12, one of 30 gives 24.
    // Zero stays zero, so a list of unlabelled items gets no empty column.
    label_width = label_width == 0 ? 0 : std::min<std::size_t>(label_width + 2, 24);

    std::vector<std::string> help;
    if (with_help && !s.pages_focused) {
        // Null when there are no rows; section_help_text is still called then, so an empty level
        // can have help.
        const Row* under = !extra && cursor < rows.size() ? &rows[cursor] : nullptr;
        if (!extra) {
            help = wrap_text(section_help_text(s, under), sat_sub(area.width, 2));
            if (help.size() > 4) help.resize(4);
        }
    }
    const std::size_t whole = area.bottom() - y;
    // Keeps room for the help and a blank line above it: 20 lines with 3 of help leave 16 for
    // rows. The comparison guards the unsigned subtraction when the pane is too short.
    const std::size_t rows_area = help.empty() ? whole : (whole > help.size() + 1 ? whole - help.size() - 1 : 0);

    // No rows and no extra row. The level's kind is tested before the page's, because a list can
    // be open on top of any page.
    if (total == 0) {
        std::string line;
        const SettingsPage& page = current_page(s);
        if (level.kind == ConfigLevel::Kind::List) {
            line = "empty: a adds an item";
        } else if (page.kind == PageKind::Entries && page.entries) {
            line = "no " + std::string(page.entries->noun) + "s yet: a adds one";
        } else if (page.kind == PageKind::Replacements) {
            line = "no " + std::string(replacements_page().replacement_column) + "s yet: a adds one";
        } else if (!s.filter.empty()) {
            line = "nothing matches /" + s.filter;
        }
        dim_line(buffer, area, y, line, context);
        for (std::size_t i = 0; i < help.size(); ++i) dim_line(buffer, area, static_cast<std::uint16_t>(y + 2 + i), help[i], context);
        return;
    }
    const std::size_t visible = std::min(rows_area, total);
    // The window moves only as far as the cursor needs, so moving back up
    // within it keeps it where it is.
    std::size_t first = level.first_shown;
    if (visible == 0 || total <= rows_area) {
        first = 0;
    } else {
        // With 30 rows, 10 visible and first at 5, a cursor at 8 moves nothing, one at 16 makes
        // first 7, and one at 3 makes it 3. The last step pulls the window back when the rows have
        // become fewer, so no blank lines show at the end.
        if (cursor < first) first = cursor;
        if (cursor >= first + visible) first = cursor + 1 - visible;
        first = std::min(first, total - visible);
    }
    // Kept in the level for the next frame, even though the screen is passed as const.
    level.first_shown = first;

    std::size_t drawn = 0;
    for (std::size_t i = first; i < total && drawn < visible; ++i, ++drawn) {
        const Rect line{area.x, static_cast<std::uint16_t>(y + drawn), area.width, 1};
        // This index has no entry in rows or cells, so it must be handled before they are read. It
        // occurs only when extra is set, which also means that s.input holds a value.
        if (i == rows.size()) {
            tui::Row row;
            row.label = *extra;
            row.input = &*s.input;
            row.selected = true;
            row.bar = true;
            draw_row(std::move(row), line, buffer, context, static_cast<std::uint16_t>(label_width));
            continue;
        }
        const Row& source = rows[i];
        Cell& cell = cells[i];
        if (source.kind == Row::Kind::Header) {
            const std::size_t width = sat_sub(area.width, 2);
            const std::string text = truncate_to_width(cell.label, context.glyphs.ellipsis, width);
            // The title plus the space after it. In an area 40 wide, width is 38; a title of 7
            // gives used = 8 and a rule of 30, which with the indent fills the 40 columns.
            const std::size_t used = unitext::display_width(text) + 1;
            std::string rule;
            for (std::size_t r = used; r < width; ++r) rule += context.glyphs.border.top;
            Line header({Span("  "), Span(text, context.theme.dim), Span(" "), Span(rule, context.theme.faint)});
            buffer.set_line(area.x, line.y, header, area.width);
            continue;
        }
        tui::Row row;
        row.label = cell.label;
        row.value = std::move(cell.value);
        if (input_in_row(s, source)) row.input = &*s.input;
        row.selected = i == cursor && !s.pages_focused && !extra;
        row.choice = cell.adjustable;
        row.first_choice = cell.at_min;
        row.last_choice = cell.at_max;
        row.bar = true;
        row.reversed = false;
        // The kind is checked too, because a table row's key is a phrase and could equal a dotted
        // key.
        if (marked && source.kind == Row::Kind::Setting && source.key == *marked) row.label_plain = true;
        if (auto origin = origin_label(s, source)) {
            row.hint = origin->first;
            row.hint_kind = origin->second;
        }
        thread_local RowCache cache;
        cache.draw(std::move(row), line, buffer, context, static_cast<std::uint16_t>(label_width));
    }
    // The help follows the last drawn row after a blank line, and is not pinned to the bottom of
    // the pane.
    const std::uint16_t help_y = static_cast<std::uint16_t>(y + drawn + 1);
    for (std::size_t i = 0; i < help.size(); ++i) dim_line(buffer, area, static_cast<std::uint16_t>(help_y + i), help[i], context);
}

void draw_footer(const ConfigScreen& s, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (area.empty()) return;
    // The filter is typed here in place of the key hints, as it has no row in the detail pane.
    if (s.input && s.edit_kind == config_edit::Filter) {
        std::vector<Span> spans{Span("  "), Span("/", context.theme.accent)};
        for (Span& span : draw_text_input(*s.input, context, 24)) spans.push_back(std::move(span));
        spans.emplace_back("  enter keep " + std::string(context.glyphs.separator) + " esc clear", context.theme.dim);
        buffer.set_line(area.x, area.y, Line(std::move(spans)), area.width);
        return;
    }
    const std::vector<Hint> hints = key_hints(s, context.glyphs);
    std::vector<KeyHint> views;
    views.reserve(hints.size());
    // The hints change only with the mode: the line is laid again from the
    // last frame's unless they, the theme or the separator did.
    std::string inputs;
    // The memo compares these bytes to decide whether to lay the line again, so whatever else the
    // footer comes to depend on must be added to them, or the old line stays on screen.
    append_theme_bytes(inputs, context.theme);
    inputs.append(context.glyphs.separator).push_back('\0');
    for (const Hint& hint : hints) {
        views.push_back(KeyHint{hint.key, hint.action});
        // The zero byte ends each piece, so that "a" with "bc" and "ab" with "c" do not give the
        // same bytes.
        inputs.append(hint.key).push_back('\0');
        inputs.append(hint.action).push_back('\0');
    }
    thread_local tuikit::DrawMemo memo;
    memo.draw(buffer, Rect{area.x, area.y, area.width, 1}, inputs,
              [&] { draw_frame_footer(buffer, area, context, views); });
}

}  // namespace parlox::cli::tui::config_screen
