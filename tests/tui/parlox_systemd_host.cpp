// parlox itself in a session it takes for a systemd one, so that the
// interface's restart runs the `systemctl` found first on PATH.
#include "cli/entry.hpp"
#include "cli/tui/mod.hpp"

int main(int argc, char** argv) {
    parlox::cli::tui::assume_init_system(parlox::service::InitSystem::Systemd);
    parlox::cli::run_main(argc, argv);
}
