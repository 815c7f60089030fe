#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "daemon/args.hpp"
#include "daemon/self_restart.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/startup.hpp"
#include "runtime/runtime.hpp"
#include "util/process_end.hpp"

int main(int argc, char** argv) {
    using namespace parlox;
    daemon::parse_daemon_args(argc, argv);
    daemon::remember_command_line(argc, argv);  // for a restart with the same command line
    const std::uint64_t started_at = daemon::start_time_ms();
    daemon::init_logging();
    // A client that hangs up, or a closed log pipe, must not kill the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the starter left open must not reach the programs the daemon runs.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        parlox::end_process(1);
    }

    Status outcome;
    try {
        outcome = rt->block_on(daemon::daemon_main(rt->executor(), rt->blocking(), started_at));
    } catch (const std::exception& e) {
        outcome = fail(std::string("unexpected failure: ") + e.what());
    }
    // daemon_main returns only with an error; a clean stop ends the process
    // from the shutdown task.
    if (!outcome) std::fprintf(stderr, "Error: %s\n", outcome.error().full_text().c_str());
    parlox::end_process(1);
}
