/*
 * Builds help pages, usage lines, usage errors and tips from a CLI::App, all returned as strings;
 * nothing is printed here. render_help turns subcommands, positionals and options into rows of a
 * label and a text, and append_section lays those rows out in two columns. Widths count characters
 * through utf8::char_count, not bytes, so non-ASCII text stays aligned. The usage line comes from
 * render_usage both in help pages and in errors, so the two agree.
 */
#include "cli/help_text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/similar_names.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

// True also for a flag that may take a value after "=", since it still needs none; option_label
// relies on this to choose between " <X>" and "[=<X>]".
bool is_flag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

// CLI11 keeps option groups as nameless subcommands and hides entries whose group is empty;
// neither kind may show up in help, usage or tips.
bool is_listed(const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); }

// A required positional reads "<ID>", an optional one "[ID]", and one that takes several values
// gets "..." at the end, as in "<NAME>...".
std::string positional_label(const CLI::Option* opt) {
    const std::string& name = opt->get_option_text().empty() ? opt->get_name(true) : opt->get_option_text();
    const bool many = opt->get_expected_max() > 1;
    std::string label = opt->get_required() ? "<" + name + ">" : "[" + name + "]";
    if (many) label += "...";
    return label;
}

std::string option_label(const CLI::Option* opt) {
    std::string label;
    const auto& shorts = opt->get_snames();
    const auto& longs = opt->get_lnames();
    // Each form of the short part is four columns wide ("-t, ", "-t  " or blanks), so the long
    // names start in the same column.
    label += shorts.empty() ? "    " : "-" + shorts.front() + (longs.empty() ? "  " : ", ");
    if (!longs.empty()) label += "--" + longs.front();
    if (!is_flag(opt)) {
        label += " <" + opt->get_option_text() + ">";
    } else if (!opt->get_option_text().empty()) {
        label += "[=<" + opt->get_option_text() + ">]";  // a flag that may take a value after "="
    }
    return label;
}

// The default stands at the end of the first line; further lines (a list of
// the values) follow it. A description that gives the default itself says it
// once.
std::string option_help(const CLI::Option* opt) {
    std::string text = opt->get_description();
    if (!opt->get_default_str().empty() && text.find("default: " + opt->get_default_str()) == std::string::npos) {
        // Without a line feed find gives npos, which min turns into the end of the text. "Output
        // format\nPossible values:" becomes "Output format [default: md]\nPossible values:".
        const std::size_t end = std::min(text.find('\n'), text.size());
        text.insert(end, " [default: " + opt->get_default_str() + "]");
    }
    return text;
}

// Below this many columns for the second column, it goes under the first.
constexpr std::size_t kNarrowestColumn = 24;
// Deeper than the two blanks before a label, so that a text placed under its label still stands
// apart from the next one.
constexpr std::size_t kUnderIndent = 10;

// The result has at least one entry: an empty text gives one empty line, and a line feed at the
// end gives an empty last line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
        const std::size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) return lines;
        at = nl + 1;
    }
}

// The words of one line in lines of at most `width` columns; a word longer
// than that keeps a line of its own. A list item ("- md: ...") goes on two
// columns further in.
std::vector<std::string> wrap_help_line(const std::string& line, std::size_t width) {
    const std::string_view hang = line.starts_with("- ") ? "  " : "";
    std::vector<std::string> out;
    std::string current;
    std::size_t at = 0;
    // Runs of blanks count as one separator, so spacing inside a help text is not kept.
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const std::string word = line.substr(start, end - start);
        at = end;
        if (current.empty()) {
            current = word;
        } else if (utf8::char_count(current) + 1 + utf8::char_count(word) > width) {
            out.push_back(std::move(current));
            current = std::string(hang) + word;
        } else {
            current += ' ' + word;
        }
    }
    // Pushed even when no word was found, so that a blank line in a description stays a blank
    // line.
    out.push_back(std::move(current));
    return out;
}

// A text of explicit lines, each wrapped to `width`.
std::vector<std::string> wrap_help(const std::string& text, std::size_t width) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) {
        for (std::string& piece : wrap_help_line(line, width)) out.push_back(std::move(piece));
    }
    return out;
}

// Rows of a section, the second column aligned two blanks after the widest
// first and wrapped to the width; in a narrow terminal it goes under the
// first column instead.
void append_section(std::string& out, const std::string& title,
                    const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
    if (rows.empty()) return;
    std::size_t widest = 0;
    for (const auto& [left, right] : rows) widest = std::max(widest, utf8::char_count(left));
    // Two blanks before the label and two after the widest one. With a widest label of 10 the
    // texts start at column 14 and stand beside the labels from a width of 38 (14 + 24) on.
    const std::size_t column = widest + 4;
    const bool beside = width >= column + kNarrowestColumn;
    out += "\n" + title + ":\n";
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // A row without a text ends right after its label, with no padding behind it.
        if (right.empty()) {
            out += '\n';
            continue;
        }
        const std::size_t indent = beside ? column : kUnderIndent;
        // The comparison keeps the unsigned subtraction from wrapping round to a huge width when
        // the terminal is narrower than the indent; at width 1 each word gets its own line.
        const std::vector<std::string> lines = wrap_help(right, width > indent ? width - indent : 1);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == 0 && beside) {
                // Fills up to `column`: a label of 4 with a widest of 10 gets 8 blanks, and 2 + 4
                // + 8 = 14.
                out += std::string(widest - utf8::char_count(left) + 2, ' ');
            } else {
                out += '\n' + std::string(indent, ' ');
            }
            out += lines[i];
        }
        out += '\n';
    }
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); });
}

// The subcommand's own options first, then help and version.
std::vector<const CLI::Option*> named_options(const CLI::App& app) {
    // Help and version are held back here and appended below, so they come last wherever they were
    // declared; an app without one of them has a null pointer there.
    auto own = app.get_options([&](const CLI::Option* o) {
        return o->nonpositional() && !o->get_group().empty() && o != app.get_help_ptr() && o != app.get_version_ptr();
    });
    if (app.get_help_ptr()) own.push_back(app.get_help_ptr());
    if (app.get_version_ptr()) own.push_back(app.get_version_ptr());
    return own;
}

}  // namespace

std::string render_usage(const CLI::App& app, const std::string& command_path) {
    std::string usage = "Usage: " + command_path;
    const auto named = named_options(app);
    // Help and version alone do not earn an "[OPTIONS]" in the usage line.
    const bool has_own_options = std::any_of(named.begin(), named.end(), [&](const CLI::Option* o) {
        return o != app.get_help_ptr() && o != app.get_version_ptr();
    });
    if (has_own_options) usage += " [OPTIONS]";
    for (const CLI::Option* p : positionals(app)) usage += " " + positional_label(p);
    const auto subs = app.get_subcommands([](const CLI::App* s) { return is_listed(s); });
    // Angle brackets when the app demands a subcommand, square ones when it also runs without.
    if (!subs.empty()) usage += app.get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

std::string render_help(const CLI::App& app, const std::string& command_path, std::size_t width) {
    std::string out;
    if (!app.get_description().empty()) {
        for (const std::string& line : wrap_help(app.get_description(), width)) out += line + "\n";
        out += "\n";
    }
    out += render_usage(app, command_path) + "\n";

    // One vector serves all three sections, so it is cleared between them. append_section writes
    // nothing for empty rows, which is why no title appears without entries.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return is_listed(s); })) {
        rows.emplace_back(sub->get_name(), sub->get_description());
    }
    append_section(out, "Commands", rows, width);

    rows.clear();
    for (const CLI::Option* p : positionals(app)) rows.emplace_back(positional_label(p), option_help(p));
    append_section(out, "Arguments", rows, width);

    rows.clear();
    for (const CLI::Option* o : named_options(app)) rows.emplace_back(option_label(o), option_help(o));
    append_section(out, "Options", rows, width);
    return out;
}

std::string render_usage_error(const std::string& message, const CLI::App& app, const std::string& command_path,
                               const std::string& tip) {
    // render_usage ends without a line feed, so the blank line after it is added here; without a
    // tip no gap is left in its place.
    return "error: " + message + "\n\n" + (tip.empty() ? "" : "  " + tip + "\n\n") + render_usage(app, command_path) +
           "\n\nFor more information, try '--help'.\n";
}

std::string mistyped_word_tip(const CLI::App& app, const std::string& word) {
    if (word.starts_with("--")) {
        // A value attached with "=" is not part of the name: "--titel=x" is looked up as
        // "--titel". Without "=" the npos makes substr take the whole word.
        const std::string name = word.substr(0, word.find('='));
        std::vector<std::string> longs;
        for (const CLI::Option* opt : named_options(app)) {
            // CLI11 stores long names without their dashes; they are put back so that both sides
            // of the comparison have the same form.
            for (const std::string& l : opt->get_lnames()) longs.push_back("--" + l);
        }
        return similar_names_tip("argument", nearest_names(name, longs));
    }
    // A word with a single dash gets no tip, and is not compared with the subcommand names either.
    if (word.starts_with("-")) return {};
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return is_listed(s); })) {
        names.push_back(sub->get_name());
    }
    return similar_names_tip("subcommand", nearest_names(word, names));
}

}  // namespace parlox::cli
