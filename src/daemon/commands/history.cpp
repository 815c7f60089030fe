#include "daemon/commands/handlers.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::Log&, const CommandEnv& env) {
    co_return refuse_not_built(env, "the transcription history");
}

Reply handle(const ipc::cmd::ClearHistory&, const CommandEnv& env) {
    co_return refuse_not_built(env, "the transcription history");
}

}  // namespace parlox::daemon::commands
