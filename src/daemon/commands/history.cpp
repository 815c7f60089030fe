#include "daemon/commands/handlers.hpp"

#include "history/history.hpp"
#include "ipc/response.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace parlox::daemon::commands {

namespace {

// The file is read from its end and no further back than the limit, so a
// usual `parlox log` is short file work, done in the request's task; a long
// one is read on the blocking pool.
constexpr std::uint64_t kLogReadInline = 1000;

// A reply is one frame: the newest entries that fit go in it, and the older
// ones asked for are only counted. Asking for many is no error.
Result<ipc::reply::History> read_log_reply(const std::filesystem::path& path, std::uint64_t limit) {
    ipc::reply::History reply;
    const std::size_t room = ipc::history_entries_room();
    std::size_t used = 0;
    auto read = history::visit_history_file(path, limit, [&](ipc::HistoryEntry&& e) {
        if (reply.omitted == 0) {
            const std::size_t bytes = ipc::history_entry_line(e).size() + (reply.entries.empty() ? 0 : 1);
            if (used + bytes <= room) {
                used += bytes;
                reply.entries.push_back(std::move(e));
                return;
            }
        }
        ++reply.omitted;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return reply;
}

}  // namespace

Reply handle(const ipc::cmd::Log& c, const CommandEnv& env) {
    auto path = history::history_path(env.ctx->env);
    if (!path) co_return ipc::reply::History{};
    Result<ipc::reply::History> read;
    if (c.limit <= kLogReadInline) {
        read = read_log_reply(*path, c.limit);
    } else {
        const std::uint64_t limit = c.limit;
        auto reading = runtime::run_blocking(env.ctx->blocking, [&path, limit] { return read_log_reply(*path, limit); });
        read = co_await std::move(reading);
    }
    if (!read) co_return ipc::error_reply("failed to read history: " + read.error().full_text());
    co_return std::move(*read);
}

Reply handle(const ipc::cmd::ClearHistory&, const CommandEnv& env) {
    auto cleared = history::clear_history(env.ctx->env);
    if (!cleared) co_return ipc::error_reply("failed to clear history: " + cleared.error().full_text());
    log::info("parloxd::dispatch", "transcription history cleared");
    auto locked = co_await env.state->lock();
    co_return ipc::ok_reply(locked->state);
}

}  // namespace parlox::daemon::commands
