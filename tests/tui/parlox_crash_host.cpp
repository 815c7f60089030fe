// parlox itself, with the loop's crash switch armed: F12 makes it crash, so
// that a test can see the terminal given back after a crash.
#include "cli/entry.hpp"
#include "cli/tui/mod.hpp"

int main(int argc, char** argv) {
    parlox::cli::tui::arm_crash_switch();
    parlox::cli::run_main(argc, argv);
}
