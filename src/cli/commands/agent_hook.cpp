#include "cli/commands/agent_hook.hpp"

#include "ipc/client.hpp"
#include "ipc/frame_io.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"
#include "util/json_reader.hpp"

namespace parlox::cli {
namespace {

runtime::Task<Status> forward_hook_event(std::filesystem::path socket, const CommandEnv& env) {
    // The agent may keep its end open: the reader gives up when the deadline stops it.
    auto input = co_await runtime::run_blocking(
        env.pool, [&env](std::stop_token stop) { return env.input.read_all(stop, ipc::kMaxFrameBody); });
    if (!input) co_return fail(input.error());
    auto value = json::parse(*input);
    if (!value) co_return fail(value.error().text());
    const ipc::Command command = ipc::cmd::AgentEvent{std::move(*value)};
    auto reply = co_await ipc::request(socket, command, std::nullopt);
    if (!reply) co_return fail(reply.error().text);
    co_return Status{};
}

}  // namespace

runtime::Task<int> run_command(cmd::AgentHook args, const CommandEnv& env) {
    std::filesystem::path socket = args.socket ? std::filesystem::path(*args.socket) : env.socket;
    try {
        // Well or not, in time or not: the agent is not to hear about it.
        (void)co_await runtime::with_timeout(kHookDeadline, forward_hook_event(std::move(socket), env));
    } catch (...) {
    }
    co_return 0;
}

}  // namespace parlox::cli
