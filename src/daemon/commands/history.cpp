#include "daemon/commands/handlers.hpp"

#include "history/history.hpp"
#include "log/log.hpp"

namespace parlox::daemon::commands {

// Short file work, done in the request's task.
Reply handle(const ipc::cmd::Log& c, const CommandEnv& env) {
    auto entries = history::read_history(c.limit, env.ctx->env);
    if (!entries) co_return ipc::error_reply("failed to read history: " + entries.error().full_text());
    co_return ipc::reply::History{std::move(*entries)};
}

Reply handle(const ipc::cmd::ClearHistory&, const CommandEnv& env) {
    auto cleared = history::clear_history(env.ctx->env);
    if (!cleared) co_return ipc::error_reply("failed to clear history: " + cleared.error().full_text());
    log::info("parloxd::dispatch", "transcription history cleared");
    auto locked = co_await env.state->lock();
    co_return ipc::ok_reply(locked->state);
}

}  // namespace parlox::daemon::commands
