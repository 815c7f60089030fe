#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_args.hpp"

namespace CLI {
class App;
}

namespace parlox::cli {

inline constexpr const char* kProgramName = "parlox";
inline constexpr const char* kAbout = "Linux-first voice-to-text dictation tool";
// Under the tagline in `parlox --help`: what a newcomer does first.
inline constexpr const char* kFirstSteps =
    "Run `parlox setup` first. Most commands talk to parloxd, the daemon, which must\n"
    "be running: the user service that setup installs, or `parloxd &`.";

// The text after "parlox " that -V and --version print: a banner, the tagline
// and the version number.
std::string long_version();

// The whole subcommand tree, ready to parse. `usage_name` is the program name
// shown in usage lines (the file name the program was started under).
std::unique_ptr<CLI::App> cli_command(const std::string& usage_name = kProgramName);

// What a command line comes to: a parsed `Cli`, or a report to print and the
// status to exit with (help and version: stdout, 0; errors: stderr, 2).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
    std::string out;
    std::string err;
};

// The columns a help text is wrapped to, by where it is printed: standard
// output (help asked for) and standard error (help as an error).
struct HelpWidths {
    std::size_t out = 80;
    std::size_t err = 80;
};
// The same through the whole grammar, without the shortcut for a command
// named alone; and the commands that shortcut knows, with what each gives.
ParseOutcome evaluate_with_grammar(const std::vector<std::string>& argv, HelpWidths widths = {});
const std::vector<std::pair<std::string_view, Cli>>& bare_commands();

// `argv` includes the program path as its first element.
ParseOutcome evaluate_cli_args(const std::vector<std::string>& argv, HelpWidths widths = {});

// The process's arguments as evaluate_cli_args sees them, with help wrapped
// to the terminal it goes to (80 columns when it goes elsewhere).
ParseOutcome parse_cli(int argc, char** argv);

}  // namespace parlox::cli
