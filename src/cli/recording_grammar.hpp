#pragma once

#include <expected>
#include <string>

#include "cli/cli_args.hpp"

namespace CLI {
class App;
}

namespace parlox::cli {

// Adds the nested subcommands of `recording`, in the order of its help listing.
// Their own arguments come with the recording commands; until then each takes
// whatever words follow it.
CLI::App& recording_command(CLI::App& recording);

// The chosen nested subcommand of a parsed `recording` node.
std::expected<cmd::Recording, std::string> decode_recording(const CLI::App& recording);

}  // namespace parlox::cli
