/*
 * Hands the command line to run_main and holds no logic itself.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { parlox::cli::run_main(argc, argv); }
