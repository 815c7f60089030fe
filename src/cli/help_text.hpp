#pragma once

#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace parlox::cli {

// Help pages and usage lines of the subcommand tree, in the layout users know
// from other command-line tools. `command_path` is what the user typed to reach
// `app` ("parlox", "parlox recording start"); the help's texts are wrapped to
// `width` columns.
std::string render_help(const CLI::App& app, const std::string& command_path, std::size_t width = 80);
std::string render_usage(const CLI::App& app, const std::string& command_path);
// "error: <message>", a tip when there is one, the usage line and a pointer
// to --help.
std::string render_usage_error(const std::string& message, const CLI::App& app, const std::string& command_path,
                               const std::string& tip = {});
// For a word `app` does not take: the listed subcommand, or the long option
// of its own, that was most likely meant (a tip for render_usage_error), or
// nothing.
std::string mistyped_word_tip(const CLI::App& app, const std::string& word);

}  // namespace parlox::cli
