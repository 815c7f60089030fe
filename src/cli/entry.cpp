#include "cli/entry.hpp"

#include "cli/grammar.hpp"

namespace parlox::cli {

int run_main(int argc, char** argv) {
    Cli cli = parse_cli(argc, argv);
    (void)cli;
    return 0;
}

}  // namespace parlox::cli
