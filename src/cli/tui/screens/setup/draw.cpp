// The wizard on screen: a centred box with the step's title and help, its
// editor rows, the step's own lines, the row's help and the notices, a line
// of key hints under it and the pickers over it. Drawing changes nothing.
#include <algorithm>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/config_rows.hpp"
#include "cli/tui/screens/mic.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "cli/tui/tree/setup_view.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/meter.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "config/setup/model.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {

using namespace setup_wizard;
using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;

namespace {

namespace model = config::setup;

// The box's rows around its body: two borders, the header and the blank
// line under it.
constexpr std::size_t kSetupBoxChrome = 4;

std::size_t display_width(std::string_view text) { return unitext::display_width(text); }

Line text_line(std::string text, const tuikit::Style& style) { return Line({Span(std::move(text), style)}); }

// The frame follows from w.tick alone, so redrawing at the same tick shows the same frame. With 10
// frames, tick 23 shows frame 3.
std::string spinner(const SetupScreen& w, const GlyphSet& glyphs) {
    return std::string(glyphs.spinner[w.tick % glyphs.spinner.size()]);
}

// True while the editor has a picker, a key capture or a text input open. draw_setup_screen then
// hides the row's help and shows the editor's own footer.
bool editor_open(const ConfigScreen& editor) {
    return config_open_picker(editor) || config_open_capture(editor) || config_typing(editor);
}

// An optional step shows only its choices until the user opts in; after that it is drawn like the
// other steps.
bool optional_off(const SetupScreen& w) { return is_optional(w.step) && !w.opted_in; }

// The step's editor rows' label column: the longest label + 2, at most 24;
// 12 without rows.
std::size_t step_label_width(const SetupScreen& w, const DrawContext& context) {
    if (setup_step_key_count(w) == 0) return 12;
    std::size_t widest = 0;
    for (const ConfigRowView& row : config_current_rows(w.editor)) {
        if (row.kind == ConfigRowView::Kind::Heading) continue;
        widest = std::max(widest, display_width(row_texts(w.editor, row, context).label));
    }
    // Headings do not count, so a step with nothing but headings ends at 0 and gets 12 too. A
    // longest label of 9 gives 11, and one of 30 is held at 24.
    return widest == 0 ? 12 : std::min<std::size_t>(widest + 2, 24);
}

// A running test goes before an older verdict, so a repeated test shows the spinner and not the
// last result. The hint shows only when there is neither.
Line test_row(const SetupScreen& w, const RowLineContext& rc, const DrawContext& context) {
    StyledText value;
    if (w.key_test_running) {
        value.push_back({spinner(w, context.glyphs) + " testing...", Role::Dim});
    } else if (!w.key_verdict) {
        value.push_back({setup_test_hint(w), Role::Dim});
    } else {
        // The label passed to key_test_line is empty because only its second part, the role that
        // colours the verdict, is used here.
        value.push_back({key_test_verdict_text(*w.key_verdict), key_test_line("", *w.key_verdict).second});
    }
    return row_line(rc, "test", value, false, false, false);
}

// The order of the tests decides what is seen when several flags are set: playing hides an earlier
// error, and an error hides an earlier stop or success.
Line sample_row(const SetupScreen& w, const RowLineContext& rc, const DrawContext& context) {
    StyledPiece value;
    if (w.sample_playing) {
        value = {spinner(w, context.glyphs) + " speaking: any key stops it", Role::Dim};
    } else if (w.sample_error) {
        value = {*w.sample_error, Role::Error};
    } else if (w.sample_stopped) {
        value = {"stopped", Role::Dim};
    } else if (w.sample_played) {
        value = {"said it", Role::Success};
    } else {
        value = {"t says \"This is how parlox reads your text aloud.\"", Role::Dim};
    }
    return row_line(rc, "sample", {value}, false, false, false);
}

void model_lines(const SetupScreen& w, const App& app, const RowLineContext& rc, const DrawContext& context,
                 std::vector<Line>& out) {
    const GlyphSet& glyphs = context.glyphs;
    const std::string sep(glyphs.separator);
    const auto models = model::speech_model_catalogue();
    // The clamp keeps an index past the end on the last model. It needs a catalogue with at least
    // one entry, since size() - 1 would wrap on an empty one.
    const model::WhisperModel& m = models[std::min(w.model, models.size() - 1)];
    // The highlight is named "model" by model_key and model_picker_key when they change the
    // choice, so this text has to match theirs.
    const bool marked = app.highlight && *app.highlight == "model";
    out.push_back(row_line(rc, "model",
                           {{std::string(m.name), Role::Plain},
                            {" " + format_size(m.bytes) + " " + sep + " " + std::string(m.description), Role::Dim}},
                           true, true, marked));
    const bool on_disk = model_on_disk(w, m.name);
    out.push_back(row_line(rc, "file",
                           {{home_shortened(w, w.models_dir / model::model_file_name(m.name)), Role::Dim},
                            on_disk ? StyledPiece{" " + sep + " downloaded", Role::Success}
                                    : StyledPiece{" " + sep + " not downloaded", Role::Warning}},
                           false, false, false));
    if (w.download) {
        // Two spaces and a label padded to 12 put the progress at column 14. The row is there only
        // while a download runs.
        Line line({Span("  " + pad_to_width("download", 12), context.theme.dim)});
        for (const StyledPiece& piece : download_progress_spans(w.download->bytes, w.download->total, glyphs)) {
            line.spans.emplace_back(piece.text, theme_style(context.theme, piece.kind));
        }
        out.push_back(std::move(line));
    }
}

// Lists the answers, then what they change in the file, then the notes. A blank line goes before
// the second and third part only when that part is shown.
void review_lines(const SetupScreen& w, std::size_t width, const DrawContext& context, std::vector<Line>& out) {
    const Theme& theme = context.theme;
    const std::vector<AnswerRow> rows = setup_answer_rows(w, context.glyphs.separator, true);
    std::size_t widest = 0;
    for (const AnswerRow& row : rows) widest = std::max(widest, display_width(row.label));
    // The label column is the longest label plus 2, but at least 12: a longest label of 8 gives
    // 12, one of 15 gives 17.
    const RowLineContext rc{width, std::max<std::size_t>(12, rows.empty() ? 12 : widest + 2), context};
    for (const AnswerRow& row : rows) out.push_back(row_line(rc, row.label, answer_value(row), false, false, false));

    // No list and an empty list differ: without a list the whole part is left out, while an empty
    // one is reported in words.
    if (const std::optional<std::vector<ReviewChange>> listed = setup_changes(w)) {
        const std::vector<ReviewChange>& changes = *listed;
        out.emplace_back();
        if (changes.empty()) {
            out.push_back(text_line("  These answers change nothing in config.toml.", theme.dim));
        } else {
            out.push_back(text_line("  What changes in config.toml:", theme.dim));
            std::size_t labels = 0;
            for (const ReviewChange& c : changes) labels = std::max(labels, display_width(c.label));
            // Labels get at most half the width. At width 60 a longest label of 20 gives a column
            // of 22 and leaves 36 for the value; one of 40 is held at 30 and leaves 28.
            const std::size_t kc = std::min(width / 2, labels + 2);
            // Stays at 1 or more so that wrap_text gets a usable width on a very narrow screen.
            const std::size_t value_width = std::max<std::size_t>(width > kc + 2 ? width - (kc + 2) : 0, 1);
            for (const ReviewChange& c : changes) {
                const std::string value = c.old_text + " " + std::string(context.glyphs.arrow) + " " + c.new_text;
                const std::vector<std::string> wrapped = wrap_text(value, value_width);
                // Cut to two less than the column, so a long label still leaves a gap before the
                // value.
                const std::string label =
                    pad_to_width(truncate_to_width(c.label, context.glyphs.ellipsis, kc >= 2 ? kc - 2 : 0), kc);
                out.push_back(Line({Span("  " + label, theme.dim), Span(wrapped.empty() ? "" : wrapped.front())}));
                // Further lines are indented by the label column plus its two leading spaces,
                // which puts them under the value's first line.
                for (std::size_t i = 1; i < wrapped.size(); ++i) {
                    out.push_back(text_line(std::string(kc + 2, ' ') + wrapped[i], tuikit::Style{}));
                }
            }
        }
    }
    const std::vector<Notice> notes = setup_review(w);
    if (notes.empty()) return;
    out.emplace_back();
    // Wrapped two columns short because the loop then puts two spaces before each line.
    for (const Line& line : note_lines(notes, nullptr, width >= 2 ? width - 2 : 0, context)) {
        Line indented = line;
        indented.spans.insert(indented.spans.begin(), Span("  "));
        out.push_back(std::move(indented));
    }
}

void check_lines(const SetupScreen& w, const App& app, std::size_t width, const DrawContext& context,
                 std::vector<Line>& out) {
    const Theme& theme = context.theme;
    const GlyphSet& glyphs = context.glyphs;
    // Until the results are in there is nothing to list, so a spinner stands in for the rows.
    if (!w.checks) {
        out.push_back(text_line("  " + spinner(w, glyphs) + " looking...", theme.dim));
        return;
    }
    const std::vector<CheckRow> rows = setup_system_checks(w, daemon_answers(app));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CheckRow& row = rows[i];
        const bool here = i == w.checks_cursor;
        Line line;
        line.spans.emplace_back(here ? std::string(glyphs.selection_bar) : std::string(" "),
                                here ? theme.accent : tuikit::Style{});
        line.spans.emplace_back(" ");
        // State 0 is a filled dot in the success colour, 1 an empty dot in the accent colour, and
        // other values are a warning.
        switch (row.state) {
        case 0: line.spans.emplace_back(std::string(glyphs.dot_on), theme.success); break;
        case 1: line.spans.emplace_back(std::string(glyphs.dot_off), theme.accent); break;
        default: line.spans.emplace_back("!", theme.warning); break;
        }
        line.spans.emplace_back(" ");
        line.spans.emplace_back(pad_to_width(row.title, 12),
                                here ? tuikit::Style{}.add_modifier(tuikit::Modifier::Bold) : theme.dim);
        // Bar, mark, two spaces and the title take 16 columns, and two more stay free, so at width
        // 80 the text gets 62. What is cut off here can be read in full in the row's help, which
        // draw_setup_screen takes from the same row text.
        line.spans.emplace_back(truncate_to_width(row.text, glyphs.ellipsis, width > 18 ? width - 18 : 0));
        out.push_back(std::move(line));
    }
}

using Hints = std::vector<std::pair<std::string, std::string>>;

// The steps with keys of their own return early with a fixed list. The rest join the hints of the
// selected editor row with those of the step.
Hints step_hints(const SetupScreen& w, const GlyphSet& glyphs) {
    if (w.step == st::Start) return {{"j/k", "move"}, {"enter", "choose"}};
    if (optional_off(w)) return {{"j/k", "move"}, {"enter", "choose"}, {"s", "skip"}};
    if (w.step == st::BackendDetails && is_local_whisper(backend(w))) {
        const auto models = model::speech_model_catalogue();
        // Uses the same clamp as model_lines, so the hint for enter speaks of the model that is on
        // screen.
        const bool on_disk = model_on_disk(w, models[std::min(w.model, models.size() - 1)].name);
        return {{"h/l", "change"},
                {"space", "pick"},
                {"enter", on_disk ? "next" : "download and go on"},
                {"t", "test"}};
    }
    if (w.step == st::Review) return {{"enter", "write"}};
    if (w.step == st::Checks) return {{"j/k", "move"}, {"space", "do it"}, {"enter", "finish"}, {"s", "skip"}};
    Hints hints;
    // With no row selected only the step's own hints remain.
    if (const auto selected = config_screen::selected_setting(w.editor)) {
        const std::size_t kind = config_screen::kind_of(*selected->first);
        if (kind == config_screen::kind::Text || kind == config_screen::kind::ApiKey) {
            hints.emplace_back("space", "type");
        } else {
            // In the wizard enter goes on to the next step and space opens
            // the row, so the row's "enter" is space here.
            for (config_screen::Hint& hint : config_screen::edit_hints(*selected->first, glyphs)) {
                hints.emplace_back(hint.key == "enter" ? std::string("space") : std::move(hint.key),
                                   std::move(hint.action));
            }
        }
    }
    hints.emplace_back("enter", "next");
    if (w.step == st::BackendDetails || w.step == st::CommandMode) hints.emplace_back("t", "test");
    if (w.step == st::ReadAloud) hints.emplace_back("t", "say a sample");
    if (is_optional(w.step)) hints.emplace_back("s", "skip");
    return hints;
}

}  // namespace

// Draws the row with draw_row into a buffer one line high and turns the cells back into spans, one
// for each cell. The wizard's own rows thus get the layout and styles of draw_row while still
// being lines that can be counted and scrolled.
Line row_line(const RowLineContext& rc, std::string_view label, const StyledText& value, bool selected,
              bool adjustable, bool marked) {
    // Screen sizes are 16 bits wide, so larger values are held at 0xFFFF instead of wrapping. A
    // width of 0 returns an empty line before a buffer is made.
    const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(rc.width, 0xFFFF));
    Line line;
    if (width == 0) return line;
    tuikit::Buffer one(Rect{0, 0, width, 1});
    Row row;
    row.label = label;
    row.value = value;
    row.selected = selected;
    row.choice = adjustable;
    row.label_plain = marked;
    row.bar = true;
    draw_row(std::move(row), one.area(), one, rc.context,
             static_cast<std::uint16_t>(std::min<std::size_t>(rc.label_width, 0xFFFF)));
    for (const tuikit::Cell& cell : one.cells()) {
        // A wide character fills two cells and its text sits in the first. Adding the second as
        // well would push the rest of the line to the right.
        if (cell.is_continuation()) continue;
        line.spans.emplace_back(std::string(cell.symbol()), cell.style());
    }
    return line;
}

std::string format_size(std::uint64_t bytes) { return model::size_text(bytes); }

// Returns only the lines the step adds itself; the editor's rows are drawn by draw_setup_screen.
// It returns them instead of drawing because that function needs their number for the box height
// and, in the review, for scrolling.
std::vector<Line> setup_render(const SetupScreen& w, const App& app, std::size_t width, const DrawContext& context) {
    std::vector<Line> out;
    if (w.step == st::Start) {
        // The longer label, "System checks only", has 18 characters, so 20 leaves a gap of two.
        const RowLineContext rc{width, 20, context};
        out.push_back(row_line(rc, "Start fresh", {{"answer every question again", Role::Dim}}, w.cursor == 0, false,
                               false));
        out.push_back(row_line(rc, "System checks only", {{"keep the config, check the machine", Role::Dim}},
                               w.cursor == 1, false, false));
        return out;
    }
    // Comes before the switch so that a step not opted into shows its choices and none of its test
    // or sample rows.
    if (optional_off(w)) {
        const RowLineContext rc{width, 15, context};
        const std::vector<StepChoice> choices = optional_step_choices(w, w.step);
        for (std::size_t i = 0; i < choices.size(); ++i) {
            out.push_back(row_line(rc, choices[i].first, {{choices[i].second, Role::Dim}}, w.cursor == i, false, false));
        }
        return out;
    }
    // Takes the label column of the editor's rows above, so that both sets of rows line up.
    const RowLineContext rc{width, step_label_width(w, context), context};
    switch (w.step) {
    case st::BackendDetails:
        if (is_local_whisper(backend(w))) model_lines(w, app, rc, context, out);
        out.push_back(test_row(w, rc, context));
        break;
    case st::CommandMode: out.push_back(test_row(w, rc, context)); break;
    case st::Microphone: {
        out.emplace_back();
        // Without a meter mic_rows gets null, so this step can be drawn before one exists.
        for (Line& line : mic_rows(app.meter ? &*app.meter : nullptr, width, context)) out.push_back(std::move(line));
        break;
    }
    case st::ReadAloud: out.push_back(sample_row(w, rc, context)); break;
    case st::Review: review_lines(w, width, context, out); break;
    case st::Checks: check_lines(w, app, width, context, out); break;
    default: break;
    }
    return out;
}

// A picker, a download and a playing sample each take over the keys, so only their hints are
// shown, in that order. An edit open in the editor is not covered here: draw_setup_screen gives it
// the editor's footer.
std::vector<std::pair<std::string, std::string>> setup_footer_hints(const SetupScreen& w, const GlyphSet& glyphs) {
    if (w.picker) {
        return {{"type", "to filter"},
                {"enter", "pick"},
                {"esc", "cancel"},
                {std::string(glyphs.arrow_up) + "/" + std::string(glyphs.arrow_down), "move"}};
    }
    if (w.download) return {{"esc", "cancel the download"}};
    if (w.sample_playing) return {{"any key", "stop"}};
    Hints hints = step_hints(w, glyphs);
    // Nothing comes before the Start step, so it offers no way back.
    if (w.step != st::Start) hints.emplace_back("backspace", "back");
    hints.emplace_back("esc", "leave");
    return hints;
}

// Works in two passes: it first wraps and counts all the text to size the box, then draws from top
// to bottom with `row` as the running position. A part added to one pass has to be added to the
// other, or the box no longer fits its content.
void draw_setup_screen(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (!app.setup) return;
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const SetupScreen& w = *app.setup;
    const Theme& theme = context.theme;
    const std::size_t tw = note_width(area);

    // The App's notes (the fresh-start notice of a file that does not parse)
    // and its notice.
    const std::vector<Line> notices = note_lines(app.config_notes, app.notice ? &*app.notice : nullptr, tw, context);
    const StepHelp help = setup_step_help(w);
    const std::vector<std::string> help_lines = wrap_text(help.text, std::max<std::size_t>(tw, 1));
    const std::size_t r = setup_step_key_count(w);
    const std::vector<Line> own = setup_render(w, app, tw, context);

    std::vector<std::string> row_help;
    const std::size_t help_width = std::max<std::size_t>(tw >= 2 ? tw - 2 : 0, 1);
    if (w.step == st::Checks) {
        // check_lines shortens each check to one line, so the one under the cursor is repeated
        // here in full. The cursor is tested first because the list may be shorter than it
        // expects.
        const std::vector<CheckRow> rows = setup_system_checks(w, daemon_answers(app));
        if (w.checks_cursor < rows.size()) row_help = wrap_text(rows[w.checks_cursor].text, help_width);
    } else if (r > 0 && !w.picker && !editor_open(w.editor)) {
        row_help = wrap_text(setup_row_detail(w), help_width);
    }

    // The 6 is the box chrome of 4 plus the title and the blank line under the help. With 3 rows,
    // 2 help lines, 1 line of the step's own, no notices and 2 lines of row help it comes to 3 + 2
    // + 1 + 0 + 3 + 6 = 15.
    std::size_t content = r + help_lines.size() + own.size() + (notices.empty() ? 0 : notices.size() + 1) +
                          (row_help.empty() ? 0 : row_help.size() + 1) + 6;
    // An open picker takes the body's rows under the step's title, and under
    // its help too when the whole list fits there; the box grows for it, up
    // to the terminal's rows less the hint line.
    const Picker* open_picker = w.picker ? &*w.picker : config_open_picker(w.editor);
    std::size_t picker_top = 1;
    if (open_picker) {
        const std::size_t wanted = picker_height(*open_picker, context);
        const std::size_t rows = area.height > 0 ? area.height - 1u : 0u;
        const std::size_t under_help = 2 + help_lines.size();
        // On 24 terminal rows 23 are usable. With 2 help lines a picker of 15 needs 15 + 4 + 4 =
        // 23 and goes under the help. One of 16 does not fit there, so it starts right under the
        // title and covers the help.
        if (wanted + under_help + kSetupBoxChrome <= rows) picker_top = under_help;
        content = std::max(content, wanted + picker_top + kSetupBoxChrome);
    }
    const FrameLayout layout = frame_layout(area, static_cast<std::uint16_t>(std::min<std::size_t>(content, 0xFFFF)));

    FrameHeader header;
    // The place in the run that the agent's view reads too.
    const std::vector<SetupStep> run = setup_step_kinds(w);
    const auto at = std::find(run.begin(), run.end(), w.step);
    // The third of nine steps reads "setup 3/9". A step that is not part of this run gets no
    // number.
    header.title = at == run.end() ? std::string("setup")
                                   : "setup " + std::to_string(at - run.begin() + 1) + "/" + std::to_string(run.size());
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);
    if (w.step == st::Microphone && app.meter && app.meter->level) header.level = meter_fraction(*app.meter->level);
    const Rect body = draw_frame(buffer, layout.box, context, header);

    // Holds a screen row and not an offset into the body; draw_line_at_row moves it on after each
    // line.
    std::uint16_t row = body.y;
    const auto fits = [&] { return row < body.bottom(); };
    draw_line_at_row(body, buffer,
                     Line({Span("  "), Span(truncate_to_width(help.title, context.glyphs.ellipsis, tw >= 2 ? tw - 2 : 0),
                                            tuikit::Style{}.add_modifier(tuikit::Modifier::Bold))}),
                     row);
    for (const std::string& line : help_lines) draw_line_at_row(body, buffer, text_line("  " + line, theme.dim), row);
    row = sat_add(row, 1);
    if (r > 0 && fits()) {
        // fits() has just shown that row is above the bottom, so the subtraction stays positive.
        // With 8 rows and room for 5, only 5 are drawn.
        const auto shown = static_cast<std::uint16_t>(std::min<std::size_t>(r, body.bottom() - row));
        const Rect rows_area{body.x, row, body.width, shown};
        const std::string* marked = app.highlight ? &*app.highlight : nullptr;
        draw_config_settings(w.editor, app.env, marked, buffer, rows_area, context, true, true);
        row = sat_add(row, shown);
    }
    if (w.step == st::Review) {
        // The review can be longer than the terminal: it scrolls.
        const std::size_t below = notices.empty() ? 0 : notices.size() + 1;
        // Room for the notices is set aside first, so a long review cannot push them out. With the
        // bottom at 30, row at 8 and 2 notices, 3 rows are kept back and 19 are left. A review of
        // 40 lines can then scroll by 21.
        const std::size_t left = body.bottom() > row + below ? body.bottom() - row - below : 0;
        const std::size_t page = std::max<std::size_t>(left, 1);
        // Written although w is const, because review_key needs the page size and the limit and
        // only the drawing knows them. They hold for the last size drawn.
        w.review_page = page;
        w.review_max_scroll = own.size() > page ? own.size() - page : 0;
        // A scroll position from before a resize may lie past the new limit. It is held back for
        // this draw only, and w.review_scroll keeps its value.
        const std::size_t first = std::min(w.review_scroll, w.review_max_scroll);
        const std::size_t shown = std::min(own.size() - std::min(first, own.size()), page);
        for (std::size_t i = 0; i < shown; ++i) draw_line_at_row(body, buffer, own[first + i], row);
        // Gets the number of lines hidden above and below the part shown.
        draw_scroll_mark(layout.box, first, own.size() - first - shown, buffer, context);
    } else {
        for (const Line& line : own) draw_line_at_row(body, buffer, line, row);
    }
    if (!row_help.empty()) {
        row = sat_add(row, 1);
        for (const std::string& line : row_help) draw_line_at_row(body, buffer, text_line("  " + line, theme.dim), row);
    }
    if (!notices.empty()) {
        row = sat_add(row, 1);
        // Moved in by two columns like the rest of the text. The y stays that of the body because
        // `row` already counts from the top of the screen.
        const Rect notes_area{sat_add(body.x, 2), body.y, sat_sub(body.width, 2), body.height};
        for (const Line& line : notices) draw_line_at_row(notes_area, buffer, line, row);
    }

    // The wizard's own picker takes the keys before the editor does, so the footer follows the
    // same order.
    if (!w.picker && editor_open(w.editor)) {
        draw_config_footer(w.editor, buffer, layout.footer, context);
    } else {
        const Hints hints = setup_footer_hints(w, context.glyphs);
        std::vector<KeyHint> keys;
        keys.reserve(hints.size());
        for (const auto& [key, action] : hints) keys.push_back(KeyHint{key, action});
        draw_frame_footer(buffer, layout.footer, context, keys);
    }

    // Both pickers go over the body under the step's title (and help), as
    // wide as the box's inner area: the step's rows may be one line.
    const auto picker_y = static_cast<std::uint16_t>(std::min<std::size_t>(body.y + picker_top, body.bottom()));
    // Starts one column in and is two narrower, which keeps the box's side borders visible.
    const Rect picker_area{sat_add(layout.box.x, 1), picker_y, sat_sub(layout.box.width, 2),
                           sat_sub(body.bottom(), picker_y)};
    draw_overlays(app, buffer, layout.box, picker_area, context);
    if (w.picker) {
        // Dimmed before the picker is drawn, so that the picker itself keeps its full colours.
        dim_area(buffer, layout.box, theme);
        draw_picker(*w.picker, buffer, picker_area, context);
    }
}

void setup_render(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    draw_setup_screen(app, buffer, area, context);
}

}  // namespace parlox::cli::tui
