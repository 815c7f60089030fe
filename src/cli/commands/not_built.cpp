#include "cli/commands/not_built.hpp"

#include <string>

namespace parlox::cli {
namespace {

runtime::Task<int> not_built(std::string command, std::string instead, const CommandEnv& env) {
    co_return env.error("`" + command + "` is not built yet" + (instead.empty() ? "." : "; " + instead));
}

}  // namespace

runtime::Task<int> run_command(cmd::Mcp, const CommandEnv& env) { return not_built("parlox mcp", {}, env); }

}  // namespace parlox::cli
