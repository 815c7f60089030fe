#include <linux/close_range.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "audio/host.hpp"
#include "daemon/args.hpp"
#include "daemon/self_restart.hpp"
#include "daemon/startup.hpp"
#include "runtime/runtime.hpp"
#include "util/process_end.hpp"

int main(int argc, char** argv) {
    using namespace parlox;
    // Each thread's first allocation would give it an arena of its own, and
    // each arena keeps what it freed: the capture, pool and HTTP threads'
    // arenas held 1.3 MB more after fifty dictations than two arenas do. The
    // daemon's few threads allocate little; two are plenty. Before any thread.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);
    audio::drop_empty_pulse_server();  // before any thread reads the environment
    const daemon::ArgsOutcome args = daemon::evaluate_daemon_args({argv + (argc > 0 ? 1 : 0), argv + argc});
    if (args.action != daemon::ArgsOutcome::Action::Run) {
        std::fputs(args.text.c_str(), args.action == daemon::ArgsOutcome::Action::UsageError ? stderr : stdout);
        end_process(args.exit_status);
    }
    daemon::remember_command_line(argc, argv);  // for a restart with the same command line
    const std::uint64_t started_at = daemon::start_time_ms();
    daemon::init_logging();
    // A client that hangs up, or a closed log pipe, must not kill the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the starter left open must not reach the programs the daemon runs.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    // The loop runs on this thread, inside block_on, for the daemon's life.
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        end_process(1);
    }

    daemon::DaemonExit exit;
    try {
        exit = rt->block_on(daemon::daemon_main(rt->executor(), rt->blocking(), started_at));
    } catch (const std::exception& e) {
        exit = {.status = 1, .error = Error(std::string("unexpected failure: ") + e.what())};
    }
    if (exit.error) std::fprintf(stderr, "Error: %s\n", exit.error->full_text().c_str());
    end_process(exit.status);
}
