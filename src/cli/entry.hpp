#pragma once

namespace parlox::cli {

// The program: parse, run one subcommand on a runtime driven by this thread,
// report, and end the process once its output is flushed. Never returns.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace parlox::cli
