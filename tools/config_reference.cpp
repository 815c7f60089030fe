// Prints docs/config-reference.md as the settings schema gives it.
#include <iostream>

#include "cli/tui/reference.hpp"

int main() {
    std::cout << parlox::cli::tui::config_reference_markdown();
    return std::cout.good() ? 0 : 1;
}
