/*
 * Turns the command line into an outcome that carries text and exit status, leaving the printing
 * and the exit to the caller. Log start-up is a separate call that takes its options from the
 * environment.
 */
#include "daemon/args.hpp"


#include "log/log.hpp"
#include "parlox/version.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kUsage = "Usage: parloxd";

std::string help_text() {
    return std::string("parlox dictation daemon\n\n") + kUsage +
           "\n\nOptions:\n"
           "  -h, --help     Print help\n"
           "  -V, --version  Print version\n";
}

std::string usage_error(const std::string& what) {
    return "error: " + what + "\n\n" + kUsage + "\n\nFor more information, try '--help'.\n";
}

}  // namespace

// The list must not hold the program name, which would be refused as an argument. An empty list
// reaches Run; {"-V", "x"} gives the version with status 0, {"x", "-V"} an error with status 2.
ArgsOutcome evaluate_daemon_args(const std::vector<std::string>& args) {
    using A = ArgsOutcome::Action;
    // The first flag decides, as long as nothing before it was refused.
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") return {A::Help, help_text(), 0};
        if (a == "-V" || a == "--version") return {A::Version, std::string("parloxd ") + kVersion + "\n", 0};
        if (a.size() > 1 && a[0] == '-') return {A::UsageError, usage_error("unexpected argument '" + a + "' found"), 2};
        return {A::UsageError, usage_error("unexpected argument '" + a + "' found"), 2};
    }
    return {A::Run, {}, 0};
}

void init_logging() {
    const auto options = log::options_from_env(stdout);
    log::init(options);
    log::debug("parloxd::startup", "log filter: {}", log::log_filter(options.filter_value));
}

}  // namespace parlox::daemon
