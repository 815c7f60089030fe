#include "daemon/commands/handlers.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Recording&, const CommandEnv& env) { co_return refuse_not_built(env, "meeting recording"); }

}  // namespace parlox::daemon::commands
