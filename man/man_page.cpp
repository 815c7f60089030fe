// Writes a program's manual page out of its own help texts, so the page says
// what --help says:
//   man_page <program> <name> <version> <see-also page> <output> [<sections>]
// where <sections> is roff of more sections, put before SEE ALSO. The page holds the program's help, then, under
// COMMANDS, the help of each subcommand its help lists (and of theirs), each
// as the program prints it. By hand rather than help2man: help2man reads one
// help text, and the subcommands' own options would be left out.
//
// The help texts are read as printed away from a terminal: wrapped to 80
// columns, with rows of two columns. A wrap is told from a line the text
// itself breaks by the width: wrapping is greedy, so a line was wrapped only
// when the next line's first word would not have fitted on it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"

namespace {

constexpr std::size_t kWidth = 80;
// Where a row's text starts when it goes under its term.
constexpr std::size_t kUnderIndent = 10;

// Code points, as the help's wrapping counts them.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string first_word(std::string_view s) { return std::string(s.substr(0, s.find(' '))); }

// The explicit lines of a text wrapped to `width` columns: a line is joined
// to the one before when it was put on a line of its own only for want of
// room. A line that starts with two blanks goes on a list item.
std::vector<std::string> unwrap(const std::vector<std::string>& wrapped, std::size_t width) {
    std::vector<std::string> out;
    std::string last;  // the previous line as printed
    for (const std::string& line : wrapped) {
        const bool hang = line.starts_with("  ");
        const std::string text = hang ? line.substr(line.find_first_not_of(' ')) : line;
        const bool wrap = !out.empty() && (hang || columns(last) + 1 + columns(first_word(text)) > width);
        if (wrap) {
            out.back() += " " + text;
        } else {
            out.push_back(text);
        }
        last = line;
    }
    return out;
}

struct Row {
    std::string term;
    std::vector<std::string> text;  // explicit lines
};

struct Section {
    std::string title;
    std::vector<Row> rows;
};

struct Page {
    std::string command;                          // "parlox recording start"
    std::vector<std::vector<std::string>> about;  // paragraphs of explicit lines
    std::string usage;                            // after "Usage: "
    std::vector<Section> sections;
};

std::size_t indent_of(const std::string& line) {
    const std::size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

Page parse_page(const std::string& command, const std::string& help) {
    Page page{command, {}, {}, {}};
    const std::vector<std::string> lines = lines_of(help);
    std::size_t i = 0;
    std::vector<std::string> paragraph;
    for (; i < lines.size() && !lines[i].starts_with("Usage: "); ++i) {
        if (lines[i].empty()) {
            if (!paragraph.empty()) page.about.push_back(unwrap(paragraph, kWidth));
            paragraph.clear();
        } else {
            paragraph.push_back(lines[i]);
        }
    }
    if (!paragraph.empty()) page.about.push_back(unwrap(paragraph, kWidth));
    if (i < lines.size()) page.usage = lines[i++].substr(7);

    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (!line.starts_with(" ") && line.ends_with(":")) {
            page.sections.push_back({line.substr(0, line.size() - 1), {}});
            continue;
        }
        if (page.sections.empty()) continue;
        // A row: its term (an option without a short name further in), then
        // its text beside it, from the column two blanks after the widest
        // term, or in a narrow layout under it; the text's further lines
        // start at that column.
        const std::size_t start = indent_of(line);
        const std::size_t gap = line.find("  ", start);
        Row row{line.substr(start, gap == std::string::npos ? std::string::npos : gap - start), {}};
        std::vector<std::string> text;
        std::size_t column = kUnderIndent;
        if (gap != std::string::npos) {
            column = line.find_first_not_of(' ', gap);
            text.push_back(line.substr(column));
        }
        while (i + 1 < lines.size() && !lines[i + 1].empty() && indent_of(lines[i + 1]) >= column) {
            text.push_back(lines[++i].substr(column));
        }
        row.text = unwrap(text, column < kWidth ? kWidth - column : 1);
        page.sections.back().rows.push_back(std::move(row));
    }
    return page;
}

// Text as roff prints it back: a hyphen, quote or backquote stays that
// character; others than ASCII are named by their code point.
std::string escaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '\\': out += "\\e"; break;
            case '-': out += "\\-"; break;
            case '\'': out += "\\(aq"; break;
            case '`': out += "\\(ga"; break;
            case '"': out += "\\(dq"; break;
            case '.':
                if (out.empty()) out += "\\&";
                out += '.';
                break;
            default: out += static_cast<char>(c);
            }
            continue;
        }
        // A UTF-8 sequence; the help texts are valid UTF-8.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        unsigned code = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length - 1;
        char name[16];
        std::snprintf(name, sizeof name, "\\[u%04X]", code);
        out += name;
    }
    return out;
}

std::string lines_text(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += ".br\n";
        out += escaped(lines[i]) + "\n";
    }
    return out;
}

// The page as the help prints it: about, usage, sections of rows.
std::string page_roff(const Page& page) {
    std::string out;
    for (const auto& paragraph : page.about) out += ".PP\n" + lines_text(paragraph);
    const std::string& usage = page.usage;
    std::size_t words = 0;
    while (words < usage.size() && usage[words] != '[' && usage[words] != '<') ++words;
    const std::string name = usage.substr(0, words > 0 && usage[words - 1] == ' ' ? words - 1 : words);
    out += ".PP\nUsage: \\fB" + escaped(name) + "\\fR" + escaped(usage.substr(name.size())) + "\n";
    for (const Section& section : page.sections) {
        out += ".PP\n" + escaped(section.title) + ":\n.RS\n.PD 0\n";
        for (const Row& row : section.rows) {
            out += ".TP\n\\fB" + escaped(row.term) + "\\fR\n";
            out += row.text.empty() ? std::string() : lines_text(row.text);
        }
        out += ".PD\n.RE\n";
    }
    return out;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "man_page: %s\n", what.c_str());
    std::exit(1);
}

std::string help_of(const std::string& program, const std::vector<std::string>& words) {
    parlox::ProcessOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.argv.push_back("--help");
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    o.timeout = std::chrono::seconds(60);
    auto r = parlox::run_process(o);
    if (!r) fail("cannot run " + program + ": " + r.error().full_text());
    if (!r->success() || r->out.empty()) fail(program + " --help: " + r->describe() + "\n" + r->err);
    return r->out;
}

// Each listed subcommand's page below `words`, depth first; `help` is the
// help itself.
void subcommand_pages(const std::string& program, const std::string& name, const std::vector<std::string>& words,
                      const Page& page, std::string& out) {
    for (const Section& section : page.sections) {
        if (section.title != "Commands") continue;
        for (const Row& row : section.rows) {
            if (row.term == "help") continue;
            std::vector<std::string> deeper = words;
            deeper.push_back(row.term);
            std::string command = name;
            for (const std::string& w : deeper) command += " " + w;
            const Page sub = parse_page(command, help_of(program, deeper));
            out += ".SS \"" + escaped(command) + "\"\n" + page_roff(sub);
            subcommand_pages(program, name, deeper, sub, out);
        }
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) fail("usage: man_page <program> <name> <version> <see-also page> <output> [<sections>]");
    const std::string program = argv[1];
    const std::string name = argv[2];
    const std::string version = argv[3];
    const std::string see_also = argv[4];
    const std::filesystem::path output = argv[5];

    const Page top = parse_page(name, help_of(program, {}));
    if (top.about.empty() || top.usage.empty()) fail(program + " --help has no description or no usage line");
    std::string out = ".TH " + upper(name) + " 1 \"\" \"" + escaped(name + " " + version) + "\" \"User Commands\"\n";
    // Lines broken only at blanks, as the help is.
    out += ".nh\n.ad l\n";
    out += ".SH NAME\n" + escaped(name) + " \\- " + escaped(top.about.front().front()) + "\n";
    const std::string usage_rest = top.usage.starts_with(name) ? top.usage.substr(name.size()) : " " + top.usage;
    out += ".SH SYNOPSIS\n\\fB" + escaped(name) + "\\fR" + escaped(usage_rest) + "\n";
    out += ".SH DESCRIPTION\n" + page_roff(top);
    std::string commands;
    subcommand_pages(program, name, {}, top, commands);
    if (!commands.empty()) out += ".SH COMMANDS\n" + commands;
    if (argc == 7) {
        std::ifstream more(argv[6], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(more)), std::istreambuf_iterator<char>());
        if (!more.good() && !more.eof()) fail(std::string("cannot read ") + argv[6]);
        out += text;
    }
    out += ".SH \"SEE ALSO\"\n\\fB" + escaped(see_also) + "\\fR(1); the README and docs/ in share/doc/parlox/ where "
           "parlox is installed (/usr/share/doc/parlox/ from the Debian package)\n";

    // Whole or not at all: a build stopped half way must not leave a page
    // that looks up to date.
    const std::filesystem::path partial = output.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << out;
        if (!file.flush()) fail("cannot write " + partial.string());
    }
    std::error_code ec;
    std::filesystem::rename(partial, output, ec);
    if (ec) fail("cannot write " + output.string() + ": " + ec.message());
    return 0;
}
