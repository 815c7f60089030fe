#pragma once

#include "runtime/runtime.hpp"

namespace parlox::cli {

// The command line's runtime: the loop on the calling thread, and blocking
// work (MCP tool bodies, files, processes) on threads started as it comes, at
// least one per processor, so concurrent calls run side by side.
runtime::Runtime::Options cli_runtime_options();

// The program: parse, run one subcommand on a runtime driven by this thread,
// report, and end the process once its output is flushed. Never returns.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace parlox::cli
