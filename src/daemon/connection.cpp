#include "daemon/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "daemon/dispatcher.hpp"
#include "log/log.hpp"
#include "runtime/timeout.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kTarget = "parloxd::server";

void connection_error(const Error& e) { log::error(kTarget, "connection error: {}", e.full_text()); }

// Safety: the socket file is 0600, but a process of another user that was
// handed a descriptor, or root, could still reach us; only our own uid talks
// to the daemon.
bool peer_is_own_user(ipc::UnixSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log::warn(kTarget, "closing a connection whose peer cannot be identified: {}", std::strerror(errno));
        return false;
    }
    if (cred.uid != ::geteuid()) {
        log::warn(kTarget, "closing a connection from uid {} (pid {}): the daemon serves only uid {}", cred.uid,
                  cred.pid, ::geteuid());
        return false;
    }
    return true;
}

bool logs_at_debug(const ipc::Command& command) {
    if (std::holds_alternative<ipc::cmd::Info>(command)) return true;
    const auto* rec = std::get_if<ipc::cmd::Recording>(&command);
    return rec && rec->action == ipc::RecordingAction::Status;
}

}  // namespace

bool republishes_state(const ipc::Command& command) {
    if (std::holds_alternative<ipc::cmd::Status>(command) || std::holds_alternative<ipc::cmd::Info>(command) ||
        std::holds_alternative<ipc::cmd::Log>(command) || std::holds_alternative<ipc::cmd::SwitchProfile>(command)) {
        return false;
    }
    const auto* rec = std::get_if<ipc::cmd::Recording>(&command);
    return !(rec && rec->action == ipc::RecordingAction::Status);
}

runtime::Task<void> handle_client(ipc::UnixSocket socket, SharedState state, SharedContext ctx,
                                  ConnectionOptions options) {
    if (!peer_is_own_user(socket)) co_return;

    // The limit on reading differs from an unlimited read on purpose: a client
    // that connects and sends nothing must not hold its task for ever.
    auto read = co_await runtime::with_timeout(options.io_limit, ipc::async_read_command(socket));
    if (!read) {
        connection_error(Error("reading the request").with_cause(read.error()));
        co_return;
    }
    if (!*read) {
        connection_error(read->error());
        co_return;
    }
    ipc::Command command = std::move(**read);

    if (logs_at_debug(command)) {
        log::debug(kTarget, "received command: {}", ipc::describe_command(command));
    } else {
        log::info(kTarget, "received command: {}", ipc::describe_command(command));
    }
    const bool republish = republishes_state(command);

    ipc::Response response = co_await handle_command(std::move(command), state, ctx);

    if (republish) {
        auto locked = co_await state->lock();
        set_state(ctx->publisher, *locked);
    }

    auto frame = ipc::encode_response(response);
    if (!frame) {
        connection_error(frame.error());
        co_return;
    }
    auto written = co_await runtime::with_timeout(options.io_limit, ipc::async_write_frame(socket, *frame));
    if (!written) {
        connection_error(Error("writing the reply").with_cause(written.error()));
    } else if (!*written) {
        connection_error(written->error());
    }
}

}  // namespace parlox::daemon
