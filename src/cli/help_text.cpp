#include "cli/help_text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace parlox::cli {
namespace {

bool is_flag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

bool is_listed(const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); }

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
// the values) follow it.
std::string option_help(const CLI::Option* opt) {
    std::string text = opt->get_description();
    if (!opt->get_default_str().empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        text.insert(end, " [default: " + opt->get_default_str() + "]");
    }
    return text;
}

// Rows of a section, the second column aligned two blanks after the widest first.
void append_section(std::string& out, const std::string& title,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, utf8::char_count(left));
    out += "\n" + title + ":\n";
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        if (!right.empty()) {
            out += std::string(width - utf8::char_count(left) + 2, ' ');
            // Lines after the first start in the same column.
            const std::string indent = "\n" + std::string(width + 4, ' ');
            for (std::size_t at = 0;;) {
                const std::size_t nl = right.find('\n', at);
                out.append(right, at, nl == std::string::npos ? std::string::npos : nl - at);
                if (nl == std::string::npos) break;
                out += indent;
                at = nl + 1;
            }
        }
        out += '\n';
    }
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); });
}

// The subcommand's own options first, then help and version.
std::vector<const CLI::Option*> named_options(const CLI::App& app) {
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
    const bool has_own_options = std::any_of(named.begin(), named.end(), [&](const CLI::Option* o) {
        return o != app.get_help_ptr() && o != app.get_version_ptr();
    });
    if (has_own_options) usage += " [OPTIONS]";
    for (const CLI::Option* p : positionals(app)) usage += " " + positional_label(p);
    const auto subs = app.get_subcommands([](const CLI::App* s) { return is_listed(s); });
    if (!subs.empty()) usage += app.get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

std::string render_help(const CLI::App& app, const std::string& command_path) {
    std::string out;
    if (!app.get_description().empty()) out += app.get_description() + "\n\n";
    out += render_usage(app, command_path) + "\n";

    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return is_listed(s); })) {
        rows.emplace_back(sub->get_name(), sub->get_description());
    }
    append_section(out, "Commands", rows);

    rows.clear();
    for (const CLI::Option* p : positionals(app)) rows.emplace_back(positional_label(p), option_help(p));
    append_section(out, "Arguments", rows);

    rows.clear();
    for (const CLI::Option* o : named_options(app)) rows.emplace_back(option_label(o), option_help(o));
    append_section(out, "Options", rows);
    return out;
}

std::string render_usage_error(const std::string& message, const CLI::App& app, const std::string& command_path) {
    return "error: " + message + "\n\n" + render_usage(app, command_path) +
           "\n\nFor more information, try '--help'.\n";
}

}  // namespace parlox::cli
