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
// "error: <message>", the usage line and a pointer to --help.
std::string render_usage_error(const std::string& message, const CLI::App& app, const std::string& command_path);

}  // namespace parlox::cli
