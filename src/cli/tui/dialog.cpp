/*
 * Turns a dialog value into the styled lines shown for it, along with the key help pages.
 * dialog_lines visits the dialog variant and builds the text for the type it holds; the answer
 * keys come from choice_line, and the help pages from the constant tables through key_page and
 * key_page_lines. The page number in a Keys dialog is an index into kPages, and dialog_title uses
 * the same lookup, so title and rows belong together. Nothing here reacts to a key: the tables and
 * choices only describe keys, so they must be changed along with the code that handles them.
 */
#include "cli/tui/dialog.hpp"

#include <algorithm>

#include "config/profile_names.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {
namespace {

using tuikit::Line;
using tuikit::Span;

// Each row is a key label and what it does, drawn in this order. Keep labels within nine columns:
// kKeyColumn is 10, so "backspace" still leaves one space before the text, while a longer label
// would run into it.
constexpr KeyPageRow kPage0[] = {
    {"j k", "move, g G first and last"},
      {"h l", "change a value, step a number; else panes"},
      {"H L", "a number by its big step"},
      {"enter", "pick from a list, or type a value"},
      {"space", "flip a toggle, or the next value"},
      {"x", "back to the default"},
      {"a d", "add or delete, in a list"},
      {"/", "filter the rows; esc clears it"},
      {"tab", "the other pane"},
      {"w", "save, then restart the daemon if idle"},
      {"r", "restart the daemon"},
      {"e", "edit config.toml in $EDITOR"},
      {"t", "test a key row: one request, no audio"},
      {"esc", "back one level, or cancel"},
      {"q", "quit, asking first about unsaved edits"},
      {"?", "in a picker or a hotkey dialog: its keys"}};
constexpr KeyPageRow kPage1[] = {
    {"type", "filter: each word starts a word of a value or of what it is"},
      {"up down", "move; ctrl+p ctrl+n, pgup pgdn, home end too"},
      {"enter", "pick; a dimmed value says why it cannot be used"},
      {"use", "a typed value no list has comes last, checked"},
      {"backspace", "erase; ctrl+u clears the filter"},
      {"tab", "complete a typed path, on a path row"},
      {"esc", "leave with nothing changed"}};
// The last row has an empty key: it is a note, drawn in the text column with nothing beside it.
constexpr KeyPageRow kPage2[] = {
    {"tab j k", "the next or the previous part"},
      {"space h l", "flip a modifier, or step the key"},
      {"enter", "on the key: pick it from a list; else save"},
      {"t", "type the hotkey instead"},
      {"x", "unset it"},
      {"esc", "cancel"},
      {"", "Only ScrollLock, Pause and F13 to F24 go without a modifier."}};
constexpr KeyPageRow kPage3[] = {
    {"enter", "the next step; on the review, write config.toml"},
      {"backspace", "the step before"},
      {"space", "open the row's list or input, or flip a toggle"},
      {"h l", "change the row in place"},
      {"j k", "move between the rows"},
      {"t", "test the key: one request, no audio; on read aloud, say a sample"},
      {"s", "skip an optional step, even midway: none of its keys are written"},
      {"esc", "leave setup, asking about unwritten answers"},
      {"q", "quit, asking the same"}};
constexpr KeyPageRow kPage4[] = {
    {"h l", "the next or the previous device"},
      {"enter", "pick the device from a list"},
      {"w", "save it as [audio] device, then restart the daemon if idle"},
      {"esc", "back to Home; the capture stops"},
      {"q", "quit, asking first about unsaved edits"}};
// Case counts in the labels: on this page S starts a summary, and g and G go to opposite ends.
constexpr KeyPageRow kPage5[] = {
    {"j k", "move; in a transcript, scroll it"},
      {"ctrl+d u", "half a page; pgdn pgup a page, g G the ends"},
      {"enter", "open the transcript; esc back to the list"},
      {"r", "transcribe again: a failed one at once, a transcribed one asks first"},
      {"c", "copy the transcript to the clipboard"},
      {"n", "name a speaker: pick it, then type the name"},
      {"S", "summarize it with the [llm]"},
      {"d", "delete it for good, asking first"},
      {"/", "filter by title, id, speaker or date"},
      {"esc", "clear the filter, else back to Home"},
      {"q", "quit, asking first about unsaved edits"},
      {"", "Every action is the daemon's: it says why when it cannot."}};
// The closing note is one row made of two joined string literals; the space at the end of the
// first keeps the words apart. Wrapping happens when the page is drawn, so the break in the source
// does not show.
constexpr KeyPageRow kPage6[] = {
    {"j k", "move, g G first and last"},
      {"enter", "switch to it: parloxd restarts on it"},
      {"l", "open it in Config; on base, plain Config"},
      {"n", "a new profile: type its name"},
      {"d", "delete it, asking first; not base or the active one"},
      {"e", "edit its file in $EDITOR"},
      {"esc", "back to Home"},
      {"q", "quit"},
      {"", "A profile holds only what differs from config.toml. Api keys, hotkeys, [[llm_commands]], [[agents]] "
           "and [recording] dir stay in config.toml."}};
// Much like kPage0, but x, w, e and esc act on the profile here: x takes the key out so that
// config.toml's value applies, where kPage0 goes back to the default. A change to the shared rows
// may be needed in both tables.
constexpr KeyPageRow kPage7[] = {
    {"j k", "move, g G first and last"},
      {"h l", "change a value, step a number; else panes"},
      {"enter", "pick from a list, or type a value"},
      {"space", "flip a toggle, or the next value"},
      {"x", "take it out of the profile: config.toml's value"},
      {"/", "filter the rows; esc clears it"},
      {"tab", "the other pane"},
      {"w", "save the profile; restart the daemon if it is the active one"},
      {"e", "edit the profile's file in $EDITOR"},
      {"t", "test a key row, on this profile's config"},
      {"esc", "back to Profiles, asking first about unsaved edits"},
      {"q", "quit, asking first about unsaved edits"},
      {"", "An edit goes into the profile, even at config.toml's value. A row tagged base only stays in "
           "config.toml."}};
constexpr KeyPageRow kPage8[] = {
    {"j k", "move; in a dictation, scroll it"},
      {"ctrl+d u", "half a page; pgdn pgup a page, g G the ends"},
      {"enter", "the whole text; esc back to the list"},
      {"/", "filter by the text"},
      {"C", "clear the whole history, asking first"},
      {"esc", "clear the filter, else back to Home"},
      {"q", "quit, asking first about unsaved edits"}};

constexpr KeyPageRow kPage9[] = {
    {"j k", "move, g G first and last"},
      {"enter", "open the screen; l and tab too"},
      {"w", "save unsaved Config edits, then restart the daemon if idle"},
      {"r", "restart the daemon"},
      {"e", "edit config.toml in $EDITOR"},
      {"q", "quit, asking first about unsaved edits"}};

// The order is the page number used by dialog::Keys, so a new page goes at the end, or every
// stored number after it shifts. kKeyPageCount must grow with the list: too small a count does not
// compile, too large a one leaves blank pages at the end.
constexpr KeyPage kPages[kKeyPageCount] = {
    {"keys", kPage0},
    {"picker keys", kPage1},
    {"hotkey keys", kPage2},
    {"setup keys", kPage3},
    {"mic keys", kPage4},
    {"recordings keys", kPage5},
    {"profiles keys", kPage6},
    {"profile keys", kPage7},
    {"history keys", kPage8},
    {"home keys", kPage9},
};

// Columns kept for the key label, the gap after it included. Wrapped lines are indented by the
// same amount.
constexpr std::size_t kKeyColumn = 10;

// The text wrapped at the dialog's width, capped at 64 columns.
std::size_t capped(std::uint16_t width) { return std::min<std::size_t>(std::max<std::size_t>(width, 1), 64); }

// Adds one line for each piece wrap_text returns, so a long prompt or name stays within the given
// width.
void add_wrapped(std::vector<Line>& lines, std::string_view text, std::size_t width) {
    for (std::string& line : wrap_text(text, width)) lines.emplace_back(std::move(line));
}

// Lays a page out in two columns. At width 40 the text wraps at 30; at width 10 or less the
// subtraction stops at 0 and the text width becomes 1, so wrap_text is never given zero. Unlike
// the prompts, pages use the full width without the cap of 64.
std::vector<Line> key_page_lines(const KeyPage& page, const DrawContext& context, std::uint16_t width) {
    std::vector<Line> lines;
    const std::size_t text_width = std::max<std::size_t>(tuikit::sat_sub(width, kKeyColumn), 1);
    for (const KeyPageRow& row : page.rows) {
        const std::vector<std::string> wrapped = wrap_text(row.text, text_width);
        std::string key(row.key);
        // Pads by display width, not by bytes, so a label with wide or multi-byte characters still
        // lines up. "esc" gets 7 spaces; the min keeps the count from wrapping below zero for a
        // label wider than the column.
        key.append(kKeyColumn - std::min(kKeyColumn, unitext::display_width(key)), ' ');
        // Runs at least once, so a row whose text wraps to nothing still shows its key.
        for (std::size_t i = 0; i < std::max<std::size_t>(wrapped.size(), 1); ++i) {
            const std::string text = i < wrapped.size() ? wrapped[i] : std::string();
            if (i == 0) {
                // Only the first line carries the key. An empty key is padded to 10 spaces and
                // keeps the plain style, so a note row has no accent.
                lines.push_back(Line({Span(key, row.key.empty() ? tuikit::Style{} : context.theme.accent), Span(text)}));
            } else {
                lines.push_back(Line({Span(std::string(kKeyColumn, ' ')), Span(text)}));
            }
        }
    }
    return lines;
}

}  // namespace

// A number past the end gives the last page instead of reading outside the table, so callers need
// no check of their own.
const KeyPage& key_page(std::uint8_t page) { return kPages[std::min<std::uint8_t>(page, kKeyPageCount - 1)]; }

// Only the key pages have a title; other dialogs get an empty view. The title lives in a constant
// table, so the view stays valid after the dialog is gone.
std::string_view dialog_title(const Dialog& dialog) {
    if (const auto* keys = std::get_if<dialog::Keys>(&dialog)) return key_page(keys->page).title;
    return {};
}

// Joins the choices into one line, each with its key in the accent style and its label dimmed,
// such as "y restart" and "n no" with the theme's separator glyph between them. Texts are copied
// into the spans, so the choices need only live for the call.
tuikit::Line choice_line(const DrawContext& context, std::initializer_list<Choice> choices) {
    Line line;
    const std::string separator = " " + std::string(context.glyphs.separator) + " ";
    bool first = true;
    for (const Choice& choice : choices) {
        // The separator goes before each choice but the first, so none is left hanging at either
        // end.
        if (!first) line.spans.emplace_back(separator, context.theme.faint);
        first = false;
        line.spans.emplace_back(std::string(choice.key), context.theme.accent);
        line.spans.emplace_back(" " + std::string(choice.label), context.theme.dim);
    }
    return line;
}

// The visitor picks its branch at compile time from the type held. A dialog type without a branch
// still compiles and gives no lines, so a new type needs its own branch here. Free text such as
// prompts and names is mostly wrapped, while short fixed sentences are added as single lines.
std::vector<tuikit::Line> dialog_lines(const Dialog& dialog, const DrawContext& context, std::uint16_t width) {
    std::vector<Line> lines;
    // Used for prompts only. Key pages and the text to append take the dialog's own width instead.
    const std::size_t wrap = capped(width);
    const auto blank = [&] { lines.emplace_back(Line()); };
    // The unsaved-changes dialogs for config.toml and for a profile share these choices, so their
    // keys cannot drift apart. The blank line is part of the helper, so a caller must not add its
    // own.
    const auto save_choices = [&] {
        blank();
        lines.push_back(choice_line(context, {{"w", "save"}, {"d", "discard"}, {"esc", "stay"}}));
    };
    // The keys are fixed to y and n; the caller gives only the labels, so the answer can name the
    // action, such as "delete" and "keep".
    const auto yes_no = [&](std::string_view yes, std::string_view no) {
        blank();
        lines.push_back(choice_line(context, {{"y", yes}, {"n", no}}));
    };
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, dialog::UnsavedConfig>) {
                lines.emplace_back("Unsaved changes to config.toml.");
                save_choices();
            } else if constexpr (std::is_same_v<D, dialog::UnsavedProfile>) {
                lines.emplace_back("Unsaved changes to " + config::profile_file_label(d.name) + ".");
                save_choices();
            } else if constexpr (std::is_same_v<D, dialog::Keys>) {
                // Replaces the empty list instead of adding to it, as a key page fills the whole
                // dialog.
                lines = key_page_lines(key_page(d.page), context, width);
            } else if constexpr (std::is_same_v<D, dialog::DeleteEntry>) {
                lines.emplace_back("Delete " + d.label + "? It goes when you save.");
                blank();
                lines.push_back(choice_line(context, {{"d", "delete"}, {"esc", "keep"}}));
            } else if constexpr (std::is_same_v<D, dialog::RestartAnyway>) {
                lines.emplace_back("The daemon is not answering, so it may be busy.");
                lines.emplace_back("Restart it anyway?");
                yes_no("restart", "no");
            } else if constexpr (std::is_same_v<D, dialog::ConfigChangedOnDisk>) {
                lines.emplace_back(d.path + " changed on disk since you opened it.");
                blank();
                lines.push_back(choice_line(
                    context, {{"o", "overwrite"}, {"l", "load it (drops your edits)"}, {"esc", "cancel"}}));
            } else if constexpr (std::is_same_v<D, dialog::DropSetupAnswers>) {
                lines.emplace_back("Your setup answers are not written yet.");
                blank();
                lines.push_back(choice_line(context, {{"d", "drop them"}, {"esc", "stay"}}));
            } else if constexpr (std::is_same_v<D, dialog::AppendToFile>) {
                lines.emplace_back("Append to " + d.file + ":");
                // Two columns are taken off for the indent put before each line, so the indented
                // text still fits: width 50 wraps at 48. At width 2 or less it wraps at 1.
                for (std::string& line : wrap_text(d.text, std::max<std::size_t>(tuikit::sat_sub(width, 2), 1))) {
                    lines.push_back(Line({Span("  " + line, context.theme.accent)}));
                }
                yes_no("append", "no");
            } else if constexpr (std::is_same_v<D, dialog::SetupChangedOnDisk>) {
                lines.emplace_back(d.path + " changed on disk since setup opened.");
                blank();
                lines.push_back(choice_line(context, {{"o", "write over it"}, {"esc", "cancel"}}));
            } else if constexpr (std::is_same_v<D, dialog::DeviceChangedOnDisk>) {
                lines.emplace_back(d.path + " changed on disk since you opened it.");
                blank();
                lines.push_back(choice_line(context, {{"o", "write the device over it"}, {"esc", "cancel"}}));
            } else if constexpr (std::is_same_v<D, dialog::DeleteRecording>) {
                add_wrapped(lines, d.prompt, wrap);
                yes_no("delete", "keep");
            } else if constexpr (std::is_same_v<D, dialog::RetryRecording>) {
                // The prompt comes in parts. A blank line follows the first part only, setting it
                // off from the rest; a prompt of one part gets no extra gap, since yes_no adds its
                // own.
                for (std::size_t i = 0; i < d.prompt.size(); ++i) {
                    if (i == 1) blank();
                    add_wrapped(lines, d.prompt[i], wrap);
                }
                yes_no("retry", "keep");
            } else if constexpr (std::is_same_v<D, dialog::ClearHistory>) {
                std::string question;
                // Without a count the question names the file instead of a number. A count of 1
                // gets the singular sentence, and any other number the plural: 3 gives "All 3
                // dictations go for good."
                if (!d.count) {
                    question = "Clear the history? Everything in history.jsonl goes for good.";
                } else if (*d.count == 1) {
                    question = "Clear the history? Its one dictation goes for good.";
                } else {
                    question = "Clear the history? All " + std::to_string(*d.count) + " dictations go for good.";
                }
                add_wrapped(lines, question, wrap);
                yes_no("clear", "keep");
            } else if constexpr (std::is_same_v<D, dialog::DeleteProfile>) {
                // Names both the profile and its file, so it is clear what is deleted. The
                // sentence is wrapped because the name can be long.
                add_wrapped(lines, "Delete profile " + d.name + "? " + config::profile_file_label(d.name) + " goes for good.",
                            wrap);
                yes_no("delete", "keep");
            }
        },
        dialog);
    return lines;
}

}  // namespace parlox::cli::tui
