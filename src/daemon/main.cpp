#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/args.hpp"
#include "log/log.hpp"
#include "parlox/version.hpp"

int main(int argc, char** argv) {
    parlox::daemon::parse_daemon_args(argc, argv);
    // Blocked before anything is logged, so an early SIGTERM still ends us cleanly.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    parlox::daemon::init_logging();
    parlox::log::info("parloxd::startup", "parloxd v{} starting", parlox::kVersion);

    // Until the control socket is served, the daemon only waits for its end.
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    parlox::log::info("parloxd::startup", "received {}, shutting down", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}
