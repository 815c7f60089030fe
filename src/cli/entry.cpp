#include "cli/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "audio/host.hpp"
#include "cli/command_env.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/messages.hpp"
#include "ipc/socket_path.hpp"
#include "runtime/runtime.hpp"
#include "util/process_end.hpp"

namespace parlox::cli {
namespace {

// The one place the program ends. The runtime is never torn down: a pool
// thread still blocked must not hold up the exit.
[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    parlox::end_process(status);
}

int run_parsed(runtime::Runtime& rt, Cli cli) {
    const InputReader input(STDIN_FILENO);
    const EnvLookup vars = process_env_lookup();
    const CommandEnv env{std::cout, std::cerr, stdout_is_terminal(), input, ipc::socket_path(vars), rt.blocking(), vars};
    try {
        return rt.block_on(run_cli(std::move(cli), env));
    } catch (const std::exception& e) {
        return env.failure(Error(e.what()));
    } catch (...) {
        return env.failure(Error("unknown failure"));
    }
}

}  // namespace

runtime::Runtime::Options cli_runtime_options() {
    return runtime::Runtime::Options{.blocking_threads = 16, .blocking_per_processor = true};
}

void run_main(int argc, char** argv) {
    audio::drop_empty_pulse_server();  // before the runtime's threads
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>(cli_runtime_options());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        finish(1);
    }

    // Nothing happens before the command line is understood.
    ParseOutcome parsed = parse_cli(argc, argv);
    if (!parsed.cli) {
        std::cout << parsed.out;
        std::cerr << parsed.err;
        finish(parsed.exit_status);
    }
    finish(run_parsed(*rt, std::move(*parsed.cli)));
}

}  // namespace parlox::cli
