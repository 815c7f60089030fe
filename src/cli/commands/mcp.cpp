/*
 * Runs the MCP server over the recordings folder and turns the session's final status into the
 * command's exit status.
 */
#include "cli/commands/mcp.hpp"

#include "cli/recordings_folder.hpp"
#include "mcp/session.hpp"

namespace parlox::cli {

runtime::Task<int> run_command(cmd::Mcp, const CommandEnv& env) {
    auto served = mcp::run_mcp_server(recording_store_root(env.vars), env.pool);
    const Status status = co_await std::move(served);
    if (!status) co_return env.failure(status.error());
    co_return 0;
}

}  // namespace parlox::cli
