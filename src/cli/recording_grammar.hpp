#pragma once

#include <expected>
#include <string>

#include "cli/cli_args.hpp"

namespace CLI {
class App;
}

namespace parlox::cli {

// Adds the nested subcommands of `recording` with their arguments, in the
// order of its help listing. Values are checked while parsing: languages,
// the others label, the participants, the speaker count and the format.
CLI::App& recording_command(CLI::App& recording);

// The chosen nested subcommand of a parsed `recording` node.
std::expected<cmd::Recording, std::string> decode_recording(const CLI::App& recording);

}  // namespace parlox::cli
