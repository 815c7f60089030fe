#include "cli/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "cli/cli_runtime.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"
#include "cli/process_end.hpp"

namespace parlox::cli {

int run_main(int argc, char** argv) {
    std::unique_ptr<CliRuntime> runtime;
    try {
        runtime = std::make_unique<CliRuntime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        end_process(1);
    }

    // Nothing happens before the command line is understood.
    Cli cli = parse_cli(argc, argv);

    std::optional<Status> outcome;
    asio::co_spawn(runtime->io, run_cli(*runtime, std::move(cli)),
                   [&outcome](std::exception_ptr failure, Status status) {
                       if (!failure) {
                           outcome = std::move(status);
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           outcome = std::unexpected(Error(e.what()));
                       } catch (...) {
                           outcome = std::unexpected(Error("unknown failure"));
                       }
                   });
    try {
        runtime->io.run();
    } catch (const std::exception& e) {
        outcome = std::unexpected(Error(e.what()));
    }
    if (!outcome) outcome = std::unexpected(Error("the subcommand did not finish"));
    if (*outcome) end_process(0);
    const std::string report = failure_report(outcome->error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    end_process(1);
}

}  // namespace parlox::cli
