#include "daemon/commands/handlers.hpp"

#include "daemon/transcribe_recovery.hpp"

namespace parlox::daemon::commands {

Reply handle(const ipc::cmd::TranscribeRecovery& c, const CommandEnv& env) {
    auto work = transcribe_recovery(c, env.state, env.ctx);
    co_return co_await std::move(work);
}

}  // namespace parlox::daemon::commands
