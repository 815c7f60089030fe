#include "cli/commands/interface.hpp"

#include <ostream>

#include "cli/messages.hpp"
#include "cli/tui/mod.hpp"
#include "cli/tui_jobs.hpp"
#include "runtime/blocking.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli {
namespace {

runtime::Task<int> run_interface(bool setup, const CommandEnv& env) {
    const Status ran = co_await runtime::run_blocking(env.pool, [setup] { return tui::run_tui(setup, tui_launcher_parts()); });
    if (ran) co_return 0;
    env.err << interface_failure_report(ran.error(), setup, env.styled) << std::flush;
    co_return 1;
}

// Line by line: the text's own line breaks stay (the advice about an
// unusable config.toml puts its commands on lines of their own), and
// whatever else could steer the terminal is replaced.
std::string sanitized_lines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += tuikit::sanitize(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

}  // namespace

std::string interface_failure_report(const Error& error, bool setup, bool styled) {
    // What a failure says may come from outside (a file's text, a cause).
    if (error.detail<tui::PlainRefusal>()) return sanitized_lines(error.message()) + "\n";
    const std::string label = setup ? "setup failed:" : "config failed:";
    return painted(style::red, label, styled) + " " + sanitized_lines(error.full_text()) + "\n";
}

runtime::Task<int> run_command(cmd::Setup, const CommandEnv& env) { return run_interface(true, env); }

runtime::Task<int> run_command(cmd::Config, const CommandEnv& env) { return run_interface(false, env); }

}  // namespace parlox::cli
