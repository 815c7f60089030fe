#include "cli/entry.hpp"

int main(int argc, char** argv) { return parlox::cli::run_main(argc, argv); }
