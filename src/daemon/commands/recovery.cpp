#include "daemon/commands/handlers.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::TranscribeRecovery&, const CommandEnv& env) {
    co_return refuse_not_built(env, "transcription recovery");
}

}  // namespace parlox::daemon::commands
