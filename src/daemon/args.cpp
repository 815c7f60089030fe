#include "daemon/args.hpp"

#include <cstdio>
#include <cstdlib>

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

void parse_daemon_args(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ArgsOutcome outcome = evaluate_daemon_args(args);
    if (outcome.action == ArgsOutcome::Action::Run) return;
    std::FILE* stream = outcome.action == ArgsOutcome::Action::UsageError ? stderr : stdout;
    std::fputs(outcome.text.c_str(), stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_status);
}

void init_logging() {
    const auto options = log::options_from_env(stdout);
    log::init(options);
    log::debug("parloxd::startup", "log filter: {}", log::log_filter(options.filter_value));
}

}  // namespace parlox::daemon
