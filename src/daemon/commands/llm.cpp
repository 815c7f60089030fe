#include "daemon/commands/handlers.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::CommandMode&, const CommandEnv& env) { co_return refuse_not_built(env, "command mode"); }

Reply handle(const ipc::cmd::LlmCommand&, const CommandEnv& env) { co_return refuse_not_built(env, "llm commands"); }

Reply handle(const ipc::cmd::SetLlmInstruction&, const CommandEnv& env) {
    co_return refuse_not_built(env, "llm commands");
}

}  // namespace parlox::daemon::commands
