#pragma once

namespace parlox::cli {

// The program: parse, run one subcommand on the runtime, report, exit.
int run_main(int argc, char** argv);

}  // namespace parlox::cli
